#include "platform/SyncObjs.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace kelm {

struct TCriticalSection::Impl {
    pthread_mutex_t Mutex;
};

TCriticalSection::TCriticalSection() : FImpl(std::make_unique<Impl>())
{
    pthread_mutexattr_t Attributes;
    int Error = ::pthread_mutexattr_init(&Attributes);
    if (Error == 0) {
        Error = ::pthread_mutexattr_settype(&Attributes, PTHREAD_MUTEX_RECURSIVE);
        if (Error == 0)
            Error = ::pthread_mutex_init(&FImpl->Mutex, &Attributes);
        ::pthread_mutexattr_destroy(&Attributes);
    }
    if (Error != 0)
        throw std::system_error(Error, std::generic_category(), "InitializeCriticalSection");
}

TCriticalSection::~TCriticalSection()
{
    ::pthread_mutex_destroy(&FImpl->Mutex);
}

// A recursive mutex that this thread may take fails only for a count beyond
// the system's limit, which no code path here reaches.
void TCriticalSection::Enter() noexcept
{
    ::pthread_mutex_lock(&FImpl->Mutex);
}

void TCriticalSection::Leave() noexcept
{
    ::pthread_mutex_unlock(&FImpl->Mutex);
}

struct TSemaphore::Impl {
    sem_t Semaphore;
    int32_t MaximumCount;
    // Serialises Release, so that the check against MaximumCount and the post
    // are one step; waits only lower the count and need no lock. Not taken
    // when MaximumCount is the system's own limit, which sem_post enforces.
    std::mutex ReleaseLock;
};

TSemaphore::TSemaphore(int32_t InitialCount, int32_t MaximumCount) : FImpl(std::make_unique<Impl>())
{
    if (MaximumCount <= 0 || InitialCount < 0 || InitialCount > MaximumCount)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "CreateSemaphore");
    if (::sem_init(&FImpl->Semaphore, 0, static_cast<unsigned>(InitialCount)) != 0)
        throw std::system_error(errno, std::generic_category(), "CreateSemaphore");
    FImpl->MaximumCount = MaximumCount;
}

TSemaphore::~TSemaphore()
{
    ::sem_destroy(&FImpl->Semaphore);
}

bool TSemaphore::Release() noexcept
{
    // At SEM_VALUE_MAX sem_post itself refuses (EOVERFLOW), atomically.
    if (FImpl->MaximumCount >= SEM_VALUE_MAX)
        return ::sem_post(&FImpl->Semaphore) == 0;
    try {
        const std::lock_guard<std::mutex> Guard(FImpl->ReleaseLock);
        int Value = 0;
        if (::sem_getvalue(&FImpl->Semaphore, &Value) != 0 || Value >= FImpl->MaximumCount)
            return false;
        return ::sem_post(&FImpl->Semaphore) == 0;
    } catch (...) {
        return false; // the lock could not be taken
    }
}

TWaitResult TSemaphore::WaitFor(uint32_t TimeoutMs) noexcept
{
    sem_t *Semaphore = &FImpl->Semaphore;
    if (TimeoutMs == 0) {
        for (;;) {
            if (::sem_trywait(Semaphore) == 0)
                return TWaitResult::Signaled;
            if (errno == EAGAIN)
                return TWaitResult::Timeout;
            if (errno != EINTR)
                return TWaitResult::Failed;
        }
    }

    // An absolute deadline on the monotonic clock: a wait interrupted by a
    // signal goes on for the time that remains, and setting the wall clock
    // changes nothing.
    timespec Deadline{};
    if (::clock_gettime(CLOCK_MONOTONIC, &Deadline) != 0)
        return TWaitResult::Failed;
    Deadline.tv_sec += static_cast<time_t>(TimeoutMs / 1000);
    Deadline.tv_nsec += static_cast<long>(TimeoutMs % 1000) * 1000000L;
    if (Deadline.tv_nsec >= 1000000000L) {
        Deadline.tv_sec += 1;
        Deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (::sem_clockwait(Semaphore, CLOCK_MONOTONIC, &Deadline) == 0)
            return TWaitResult::Signaled;
        if (errno == ETIMEDOUT)
            return TWaitResult::Timeout;
        if (errno != EINTR)
            return TWaitResult::Failed;
    }
}

} // namespace kelm
