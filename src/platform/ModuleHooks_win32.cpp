// The module's DllMain: the C runtime calls it before it runs the static
// destructors at DLL_PROCESS_DETACH, so those know whether the process is
// exiting (lpReserved not null) or the module is being unloaded.
#include "platform/ModuleHooks.h"

#include <windows.h>

#include <atomic>

namespace kelm {

namespace {

std::atomic<bool> Exiting{false};

} // namespace

bool ProcessIsExiting() noexcept
{
    return Exiting.load(std::memory_order_acquire);
}

bool LoadLibrariesInLoadHook() noexcept
{
    return false;
}

bool FreeLibrariesInUnloadHook() noexcept
{
    return false;
}

bool TModuleReference::Acquire() noexcept
{
    if (FModule != nullptr)
        return true;
    HMODULE Module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ProcessIsExiting),
                              &Module))
        return false;
    FModule = Module;
    return true;
}

void TModuleReference::Release() noexcept
{
    if (FModule != nullptr)
        ::FreeLibrary(static_cast<HMODULE>(FModule));
    FModule = nullptr;
}

} // namespace kelm

extern "C" BOOL WINAPI DllMain(HINSTANCE /*Module*/, DWORD Reason, LPVOID Reserved)
{
    if (Reason == DLL_PROCESS_DETACH && Reserved != nullptr)
        kelm::Exiting.store(true, std::memory_order_release);
    return TRUE;
}
