#include "platform/DetachedThread.h"

#include <atomic>
#include <future>
#include <thread>

namespace kelm {

namespace {

std::atomic<int> Running{0};

// Made on the first use in a thread, destroyed when the thread ends; its
// destructor is a thread-exit handler registered with this module's handle,
// and glibc's dlclose does not unload a module while one of those is
// pending.
struct TModulePin {
    void Hold() noexcept { Running.fetch_add(1, std::memory_order_relaxed); }
    ~TModulePin() { Running.fetch_sub(1, std::memory_order_release); }
};
thread_local TModulePin Pin;

} // namespace

bool StartDetachedThread(std::function<void()> Job) noexcept
{
    try {
        // The caller waits until the thread holds the module: an unload
        // right after the return must find it held.
        std::promise<void> Held;
        std::future<void> HeldNow = Held.get_future();
        std::thread([Job = std::move(Job), Held = std::move(Held)]() mutable {
            Pin.Hold();
            Held.set_value();
            Job();
            Job = nullptr; // its captures go while the module is still held
        }).detach();
        HeldNow.wait();
        return true;
    } catch (...) {
        return false;
    }
}

int RunningDetachedThreads() noexcept
{
    return Running.load(std::memory_order_acquire);
}

} // namespace kelm
