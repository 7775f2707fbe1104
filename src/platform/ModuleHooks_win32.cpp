// The module reference of the Windows build: a running instance keeps the
// module loaded through it.
#include "platform/ModuleHooks.h"

#include <windows.h>

namespace kelm {

TModuleHookRules ModuleHookRules() noexcept
{
    return {.LoadHookLoadsLibraries = false, .UnloadHookWaits = false};
}

bool TModuleReference::Acquire() noexcept
{
    if (FModule != nullptr)
        return true;
    HMODULE Module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ModuleHookRules),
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

