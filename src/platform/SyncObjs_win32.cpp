#include "platform/SyncObjs.h"

#include <windows.h>

#include <system_error>

namespace kelm {

struct TCriticalSection::Impl {
    CRITICAL_SECTION Section;
};

TCriticalSection::TCriticalSection() : FImpl(std::make_unique<Impl>())
{
    // Fails only when the system has no memory for the section's event.
    if (!::InitializeCriticalSectionAndSpinCount(&FImpl->Section, 0))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "InitializeCriticalSection");
}

TCriticalSection::~TCriticalSection()
{
    ::DeleteCriticalSection(&FImpl->Section);
}

void TCriticalSection::Enter() noexcept
{
    ::EnterCriticalSection(&FImpl->Section);
}

void TCriticalSection::Leave() noexcept
{
    ::LeaveCriticalSection(&FImpl->Section);
}

struct TSemaphore::Impl {
    HANDLE Handle = nullptr;
};

TSemaphore::TSemaphore(int32_t InitialCount, int32_t MaximumCount) : FImpl(std::make_unique<Impl>())
{
    if (MaximumCount <= 0 || InitialCount < 0 || InitialCount > MaximumCount)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "CreateSemaphore");
    FImpl->Handle = ::CreateSemaphoreA(nullptr, InitialCount, MaximumCount, nullptr);
    if (FImpl->Handle == nullptr)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateSemaphore");
}

TSemaphore::~TSemaphore()
{
    ::CloseHandle(FImpl->Handle);
}

// The system checks the maximum and adds the count as one step: at the
// maximum the release fails (ERROR_TOO_MANY_POSTS) and the count stays.
bool TSemaphore::Release() noexcept
{
    return ::ReleaseSemaphore(FImpl->Handle, 1, nullptr) != FALSE;
}

// A TimeoutMs of INFINITE (0xFFFFFFFF) waits without a time limit.
TWaitResult TSemaphore::WaitFor(uint32_t TimeoutMs) noexcept
{
    switch (::WaitForSingleObject(FImpl->Handle, TimeoutMs)) {
    case WAIT_OBJECT_0:
        return TWaitResult::Signaled;
    case WAIT_TIMEOUT:
        return TWaitResult::Timeout;
    default:
        return TWaitResult::Failed;
    }
}

} // namespace kelm
