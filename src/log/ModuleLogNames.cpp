#include "log/ModuleLogNames.h"

#include "platform/IniProfile.h"
#include "platform/ModuleInfo.h"
#include "platform/Paths.h"
#include "rtl/SysUtils.h"

namespace kelm {

// The module's load hook fills these in, and it may run before this file's
// dynamic initialization: the pointer is constant-initialized, and the names
// are made at their first use.
constinit tUniLog *ModuleLog = nullptr;

std::string &HostExeName()
{
    static std::string Name;
    return Name;
}

std::string &ModuleFileName()
{
    static std::string Name;
    return Name;
}

namespace {

constexpr std::string_view DebugSection = "Debug";
constexpr std::size_t LogServerNameBufSize = 2048;

// Text as a date/time pattern that expands to exactly Text: a double-quoted
// run, with any double quote in Text given in a run of apostrophes.
std::string QuotedLiteral(std::string_view Text)
{
    std::string Result = "\"";
    for (char C : Text) {
        if (C == '"')
            Result += "\"'\"'\"";
        else
            Result.push_back(C);
    }
    Result.push_back('"');
    return Result;
}

} // namespace

std::string ModuleLogPattern(std::string_view HostFolder, std::string_view ModuleFile)
{
    std::string Folder(HostFolder);
    Folder += "Logs";
    Folder.push_back(PathDelimiter());
    std::string File = "_";
    File.append(ModuleFile);
    File += ".log";
    return QuotedLiteral(Folder) + "YYYY\"_\"MM\"_\"DD\"" + PathDelimiter() + "\"HH" + QuotedLiteral(File);
}

std::string ReadLogServerName()
{
    const std::string HostIniFile = ChangeFileExt(HostExeFullPath(), ".ini");
    return GetPrivateProfileString(DebugSection, ModuleFileName(), "", LogServerNameBufSize, HostIniFile);
}

} // namespace kelm
