// The module's DllMain, linked into the module alone (a library of the
// module's, such as the log-server library, keeps its runtime's own): the C
// runtime calls it before it runs the static destructors at
// DLL_PROCESS_DETACH, so those know whether the process is exiting
// (lpReserved not null) or the module is being unloaded. After the last of
// them, an unload gives back what the thread library linked into the module
// holds for the unloading thread.
#include "platform/ModuleHooks.h"

#include <windows.h>

#include <pthread.h>

#include <array>
#include <atomic>

extern "C" {
// The TLS callback of the thread library linked into the module
// (MinGW-w64's winpthreads): what the loader calls, among others, for each
// thread that ends while the module is loaded.
extern PIMAGE_TLS_CALLBACK __xl_f;
}

namespace kelm {

namespace {

std::atomic<bool> Exiting{false};
// This module, set by DllMain at DLL_PROCESS_ATTACH.
HINSTANCE ThisModule = nullptr;

// Every index that TlsAlloc can give: TLS_MINIMUM_AVAILABLE slots in the
// thread's block, 1024 more in its expansion block.
constexpr DWORD TlsIndexCount = TLS_MINIMUM_AVAILABLE + 1024;

// The thread library gives a thread that it did not start a record of its
// own when the thread first calls one of the functions that need it
// (pthread_self; pthread_once, which the first pass through a guarded
// static takes; pthread_join; a condition variable's wait): a duplicate of
// the thread's handle, an event and some memory, kept in a TLS index that
// the library allocates at its first use. It gives a record back when its
// thread ends while the module is loaded (the DLL_THREAD_DETACH call of its
// TLS callback), but an unload gives back nothing: neither the records of
// the threads still running nor the TLS index, of which a process has
// TlsIndexCount in all (the library aborts the process when TlsAlloc finds
// none left, after about a thousand loads).
//
// Called on the thread that unloads the module, after every other static
// destructor of the module, when nothing of the module runs on any other
// thread: gives back that thread's record, as at the thread's end, and then
// the library's TLS index, found as the one slot of this thread that the
// release emptied. Records of other threads that are still running (a host
// that started or stopped the module on another thread than the one that
// unloads it) keep their thread handle and event until the process ends.
// So do the library's own static locks, which it never destroys and this
// cannot reach: an event for a lock that two threads met at, two
// semaphores for the lock of its thread-specific keys once the module used
// thread-local storage (a C++ exception does), at most once each a load.
void ReleaseThreadLibrary() noexcept
{
    const DWORD LastError = ::GetLastError();
    // The record is made here if the thread had none, so that the slot
    // holding it can be found.
    (void)::pthread_self();
    std::array<void *, TlsIndexCount> Before{};
    for (DWORD Index = 0; Index < TlsIndexCount; ++Index)
        Before[Index] = ::TlsGetValue(Index);
    __xl_f(ThisModule, DLL_THREAD_DETACH, nullptr);
    DWORD Emptied = TLS_OUT_OF_INDEXES;
    int EmptiedCount = 0;
    for (DWORD Index = 0; Index < TlsIndexCount; ++Index) {
        if (Before[Index] != nullptr && ::TlsGetValue(Index) == nullptr) {
            Emptied = Index;
            ++EmptiedCount;
        }
    }
    // Anything but exactly one is not the library's slot: it is left alone.
    if (EmptiedCount == 1)
        ::TlsFree(Emptied);
    ::SetLastError(LastError);
}

// Made before every other static object of the module (101 is the first
// priority a program may give), so destroyed after all of them.
struct TThreadLibraryRelease {
    TThreadLibraryRelease() = default;
    ~TThreadLibraryRelease()
    {
        if (ThisModule != nullptr && !Exiting.load(std::memory_order_acquire))
            ReleaseThreadLibrary();
    }
    TThreadLibraryRelease(const TThreadLibraryRelease &) = delete;
    TThreadLibraryRelease &operator=(const TThreadLibraryRelease &) = delete;
};
__attribute__((init_priority(101))) TThreadLibraryRelease ThreadLibraryRelease;

} // namespace

bool ProcessIsExiting() noexcept
{
    return Exiting.load(std::memory_order_acquire);
}

} // namespace kelm

extern "C" BOOL WINAPI DllMain(HINSTANCE Module, DWORD Reason, LPVOID Reserved)
{
    if (Reason == DLL_PROCESS_ATTACH)
        kelm::ThisModule = Module;
    if (Reason == DLL_PROCESS_DETACH && Reserved != nullptr)
        kelm::Exiting.store(true, std::memory_order_release);
    return TRUE;
}
