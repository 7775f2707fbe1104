#include "platform/DetachedThread.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace kelm {

namespace {

std::atomic<int> Running{0};

struct TDetachedJob {
    std::function<void()> Run;
    HMODULE Library = nullptr; // the thread's reference, or none in a program
};

DWORD WINAPI RunDetached(void *Argument)
{
    std::unique_ptr<TDetachedJob> Job(static_cast<TDetachedJob *>(Argument));
    const HMODULE Library = Job->Library;
    Job->Run();
    Job.reset();
    Running.fetch_sub(1, std::memory_order_release);
    if (Library != nullptr)
        ::FreeLibraryAndExitThread(Library, 0);
    return 0;
}

// A reference to the library this code is linked into; none when it is the
// program itself, which is never unloaded.
bool ReferenceThisLibrary(HMODULE &Library) noexcept
{
    const auto Address = reinterpret_cast<LPCWSTR>(&RunDetached);
    HMODULE Module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              Address, &Module))
        return false;
    if (Module == ::GetModuleHandleW(nullptr)) {
        Library = nullptr;
        return true;
    }
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, Address, &Library) != 0;
}

} // namespace

bool StartDetachedThread(std::function<void()> Job) noexcept
{
    auto *Made = new (std::nothrow) TDetachedJob;
    if (Made == nullptr)
        return false;
    std::unique_ptr<TDetachedJob> Detached(Made);
    Detached->Run = std::move(Job);
    if (!ReferenceThisLibrary(Detached->Library))
        return false;
    Running.fetch_add(1, std::memory_order_relaxed);
    // The program's default stack: the client library and the system's
    // resolver run on it.
    const HANDLE Thread = ::CreateThread(nullptr, 0, &RunDetached, Detached.get(), 0, nullptr);
    if (Thread == nullptr) {
        Running.fetch_sub(1, std::memory_order_relaxed);
        if (Detached->Library != nullptr)
            ::FreeLibrary(Detached->Library);
        return false;
    }
    Detached.release();
    ::CloseHandle(Thread);
    return true;
}

int RunningDetachedThreads() noexcept
{
    return Running.load(std::memory_order_acquire);
}

} // namespace kelm
