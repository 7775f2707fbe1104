#include "platform/ModuleHooks.h"

namespace kelm {

bool ProcessIsExiting() noexcept
{
    return false; // the unload hook stops a running instance in either case
}

bool LoadLibrariesInLoadHook() noexcept
{
    return true;
}

bool FreeLibrariesInUnloadHook() noexcept
{
    return true;
}

bool TModuleReference::Acquire() noexcept
{
    return true; // dlclose runs the unload hook, which stops the instance
}

void TModuleReference::Release() noexcept {}

} // namespace kelm
