// Locks and the counting semaphore.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace kelm {

// A re-entrant lock: the thread that holds it may enter it again and must
// leave it as often as it entered. Usable with std::lock_guard.
class TCriticalSection {
public:
    // Throws std::system_error when the system cannot make the lock.
    TCriticalSection();
    ~TCriticalSection();
    TCriticalSection(const TCriticalSection &) = delete;
    TCriticalSection &operator=(const TCriticalSection &) = delete;

    void Enter() noexcept;
    void Leave() noexcept;

    void lock() noexcept { Enter(); }
    void unlock() noexcept { Leave(); }

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

using TCriticalSectionGuard = std::lock_guard<TCriticalSection>;

enum class TWaitResult { Signaled, Timeout, Failed };

// A counting semaphore with a maximum count and timed waits. Any thread may
// release it or wait on it.
class TSemaphore {
public:
    // Throws std::system_error when the system cannot create the semaphore.
    TSemaphore(int32_t InitialCount, int32_t MaximumCount);
    ~TSemaphore();
    TSemaphore(const TSemaphore &) = delete;
    TSemaphore &operator=(const TSemaphore &) = delete;

    // Adds one count. Returns false, changing nothing, when the count is
    // already at its maximum or the system refuses.
    bool Release() noexcept;
    // Takes one count, waiting at most TimeoutMs milliseconds for one
    // (0: do not wait).
    TWaitResult WaitFor(uint32_t TimeoutMs) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

} // namespace kelm
