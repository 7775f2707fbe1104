#include "settings/KELMMiscUtils.h"

#include "platform/ModuleInfo.h"
#include "rtl/SysUtils.h"

namespace kelm {

std::string GetModulePath()
{
    const std::string FullName = GetModuleFileName();
    return FullName.empty() ? std::string() : ExtractFilePath(FullName);
}

std::string GetModuleName()
{
    const std::string FullName = GetModuleFileName();
    return FullName.empty() ? std::string() : ExtractFileName(FullName);
}

} // namespace kelm
