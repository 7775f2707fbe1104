// The module's DllMain, linked into the module alone (a library of the
// module's, such as the log-server library, keeps its runtime's own): the C
// runtime calls it before it runs the static destructors at
// DLL_PROCESS_DETACH, so those know whether the process is exiting
// (lpReserved not null) or the module is being unloaded. After the last of
// them, an unload gives back what the module's own code still holds.
#include "platform/ModuleHooks.h"
#include "platform/ModuleLedger_win32.h"

#include <windows.h>

#include <atomic>

namespace __gnu_cxx {
// The C++ runtime's release of the memory it keeps for the process's
// lifetime (the emergency buffer for exceptions thrown without memory),
// made for a program's last moment; public, but declared in no header.
void __freeres() noexcept;
} // namespace __gnu_cxx

namespace kelm {

namespace {

std::atomic<bool> Exiting{false};

// Made before every other static object of the module (101 is the first
// priority a program may give), so destroyed after all of them: at an
// unload (not at the process's exit, which takes everything with it)
// nothing of the module runs any more on any thread then, and nothing will:
// a thread of the module that could outlive a host's FreeLibrary holds a
// reference to the module until it has left the module's code.
//
// What the runtimes linked into the module keep until the process ends is
// given back here. The C++ runtime's memory through its own release. The
// TLS index and the handles through the module's record of what its own
// code made (ModuleLedger_win32.cpp): the thread library (winpthreads)
// keeps a TLS index and a record of each thread that used it, with a
// duplicate of that thread's handle and an event, and the locks of its own
// static objects, none of which it gives back at an unload. The memory that
// the thread library took from the C runtime's heap for those records and
// locks is not reachable from here and stays (the figures in the README).
struct TModuleRelease {
    TModuleRelease() = default;
    ~TModuleRelease()
    {
        if (Exiting.load(std::memory_order_acquire))
            return;
        __gnu_cxx::__freeres();
        ReleaseModuleLedger();
    }
    TModuleRelease(const TModuleRelease &) = delete;
    TModuleRelease &operator=(const TModuleRelease &) = delete;
};
__attribute__((init_priority(101))) TModuleRelease ModuleRelease;

} // namespace

bool ProcessIsExiting() noexcept
{
    return Exiting.load(std::memory_order_acquire);
}

} // namespace kelm

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID Reserved)
{
    if (Reason == DLL_PROCESS_DETACH && Reserved != nullptr)
        kelm::Exiting.store(true, std::memory_order_release);
    return TRUE;
}
