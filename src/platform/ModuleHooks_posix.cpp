#include "platform/ModuleHooks.h"

namespace kelm {

TModuleHookRules ModuleHookRules() noexcept
{
    return {.LoadHookLoadsLibraries = true, .UnloadHookWaits = true};
}

bool ProcessIsExiting() noexcept
{
    return false; // the unload hook stops a running instance in either case
}

bool TModuleReference::Acquire() noexcept
{
    return true; // dlclose runs the unload hook, which stops the instance
}

void TModuleReference::Release() noexcept {}

} // namespace kelm
