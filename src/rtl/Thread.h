// A thread object in the manner of the class library's TThread: created
// suspended or running, with a stop request that Execute polls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelm {

class TThread {
public:
    // Starts the system thread at once; with CreateSuspended it waits for
    // Resume before it runs Execute. Throws std::system_error when the
    // thread cannot be created. Without CreateSuspended, Execute may begin
    // before a descendant's constructor has finished: a descendant creates
    // its thread suspended and calls Resume at the end of its constructor.
    explicit TThread(bool CreateSuspended);
    // Sets the stop request and waits for the thread's end. A descendant
    // must itself stop and wait (Terminate, WaitFor) in its own destructor,
    // before its fields go away.
    virtual ~TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;

    // Lets a suspended thread run Execute. Further calls do nothing.
    void Resume();
    // Sets the stop request; Execute sees it through Terminated.
    void Terminate() noexcept { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
    // Waits until the system thread has ended. A thread that was never
    // resumed ends without running Execute (and a later Resume does
    // nothing). Several threads may wait at once. Must not be called from the
    // thread itself.
    void WaitFor();
    // True when called on this object's own thread.
    bool IsCurrentThread() const noexcept { return std::this_thread::get_id() == FThread.get_id(); }

protected:
    // Runs on the thread. An exception leaving it is swallowed.
    virtual void Execute() = 0;

private:
    void Run() noexcept;

    std::atomic<bool> FTerminated{false};
    std::mutex FStartLock;               // guards FStarted and FAbandoned
    std::condition_variable FStartSignal;
    bool FStarted = false;
    bool FAbandoned = false;
    std::mutex FJoinLock;                // serialises joining FThread
    std::thread FThread;
};

} // namespace kelm
