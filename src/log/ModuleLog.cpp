// The module log: created at module load, freed at unload, written by
// LogMessage from any thread in between.
#include "log/ModuleLog.h"

#include <string>

#include "log/EscapeLineBreaks.h"
#include "log/ModuleLogNames.h"
#include "log/UniLog.h"
#include "platform/ModuleInfo.h"
#include "rtl/SysUtils.h"

namespace kelm {

void CreateModuleLog(TLogServerBinding Binding) noexcept
{
    if (ModuleLog != nullptr)
        return;
    try {
        const std::string HostExeFile = HostExeFullPath();
        HostExeName() = ExtractFileName(HostExeFile);
        ModuleFileName() = ExtractFileName(ModuleFullPath());
        if (ModuleFileName().empty())
            return;
        ModuleLog = new tUniLog(ModuleLogPattern(ExtractFilePath(HostExeFile), ModuleFileName()),
                                ReadLogServerName(), Binding);
    } catch (...) {
        ModuleLog = nullptr;
    }
}

void FreeModuleLog() noexcept
{
    try {
        delete ModuleLog;
    } catch (...) {
    }
    ModuleLog = nullptr;
}

bool LogMessage(std::string_view Text) noexcept
{
    tUniLog *Log = ModuleLog;
    if (Log == nullptr)
        return false;
    try {
        if (Text.find_first_of("\r\n") == std::string_view::npos)
            Log->Write(Text);
        else
            Log->Write(EscapeLineBreaks(Text));
        return true;
    } catch (...) {
        return false;
    }
}

bool LogFormat(std::string_view Pattern, std::initializer_list<TFormatArg> Args) noexcept
{
    try {
        return LogMessage(Format(Pattern, Args));
    } catch (...) {
        return false;
    }
}

} // namespace kelm
