#include "rtl/Thread.h"

namespace kelm {

TThread::TThread(bool CreateSuspended) : FStarted(!CreateSuspended)
{
    FThread = std::thread(&TThread::Run, this);
}

TThread::~TThread()
{
    Terminate();
    try {
        if (IsCurrentThread()) {
            // Destroyed by its own Execute: nobody is left to join it.
            const std::lock_guard<std::mutex> Guard(FJoinLock);
            if (FThread.joinable())
                FThread.detach();
            return;
        }
        WaitFor();
    } catch (...) {
        // A destructor does not throw; the lock or the join failed, which
        // leaves nothing more to do.
    }
}

void TThread::Resume()
{
    {
        const std::lock_guard<std::mutex> Guard(FStartLock);
        if (FStarted || FAbandoned)
            return;
        FStarted = true;
    }
    FStartSignal.notify_one();
}

void TThread::WaitFor()
{
    {
        const std::lock_guard<std::mutex> Guard(FStartLock);
        if (!FStarted)
            FAbandoned = true;
    }
    FStartSignal.notify_one();

    const std::lock_guard<std::mutex> Guard(FJoinLock);
    if (FThread.joinable())
        FThread.join();
}

void TThread::Run() noexcept
{
    try {
        {
            std::unique_lock<std::mutex> Guard(FStartLock);
            FStartSignal.wait(Guard, [this] { return FStarted || FAbandoned; });
            if (!FStarted)
                return;
        }
        Execute();
    } catch (...) {
        // An exception out of Execute ends the thread quietly.
    }
}

} // namespace kelm
