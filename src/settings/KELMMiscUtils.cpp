#include "settings/KELMMiscUtils.h"

#include "platform/ModuleInfo.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

// Made at its first use, which may come before this file's dynamic
// initialization (the load hook).
std::string &RememberedFileName()
{
    static std::string Name;
    return Name;
}

std::string ModuleFullName()
{
    const std::string &Remembered = RememberedFileName();
    return Remembered.empty() ? ModuleFullPath() : Remembered;
}

} // namespace

void RememberModuleFileName() noexcept
{
    try {
        RememberedFileName() = ModuleFullPath();
    } catch (...) {
    }
}

std::string GetModulePath()
{
    const std::string FullName = ModuleFullName();
    return FullName.empty() ? std::string() : ExtractFilePath(FullName);
}

std::string GetModuleName()
{
    const std::string FullName = ModuleFullName();
    return FullName.empty() ? std::string() : ExtractFileName(FullName);
}

} // namespace kelm
