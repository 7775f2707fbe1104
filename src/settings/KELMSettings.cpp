#include "settings/KELMSettings.h"

#include <stdexcept>
#include <string_view>

#include "log/ModuleLog.h"
#include "platform/FileSystem.h"
#include "rtl/IniFiles.h"
#include "rtl/SysUtils.h"
#include "settings/KELMMiscUtils.h"

namespace kelm {

namespace {

constexpr std::string_view SettingsExt = ".ini";
constexpr std::string_view SectionDB = "DB";
constexpr std::string_view KeyDBFile = "DBFile";
constexpr std::string_view KeyDBUser = "DBUser";
constexpr std::string_view KeyDBPass = "DBPass";
constexpr std::string_view KeyDBLang = "DBLang";
constexpr std::string_view KeyDBTime = "DBTime";
constexpr std::string_view KeyProtocol = "Protocol";

constexpr std::string_view ReadSettingsOK = "ReadSettings:: OK";
constexpr std::string_view WriteSettingsOK = "WriteSettings:: OK";
constexpr const char *SNoModuleName = "The module's own file name is not known: it has no settings file";
constexpr std::string_view SUnableToWriteTo = "Unable to write to ";

} // namespace

std::string GetSettingsFileName()
{
    const std::string Folder = GetModulePath();
    const std::string Name = GetModuleName();
    // Never a file named relative to the current folder.
    if (Folder.empty() || Name.empty())
        throw std::runtime_error(SNoModuleName);
    return Folder + ChangeFileExt(Name, SettingsExt);
}

// A settings file whose folder is gone (moved while the module was loaded)
// can be neither read nor written back: the start fails before a read of
// defaults could say OK.
void TKELMSettings::LoadSettings()
{
    SettingsFileName = GetSettingsFileName();
    if (!DirectoryExists(GetModulePath()))
        throw std::runtime_error(std::string(SUnableToWriteTo) + SettingsFileName);
    ReadSettings();
    WriteSettings();
}

// Each key is read with the variable's current value as its default, and the
// variable takes the result before the next key is read. An error passes on
// with the variables read so far already assigned.
void TKELMSettings::ReadSettings()
{
    const TIniFile Ini(SettingsFileName);
    DBFile = Ini.ReadString(SectionDB, KeyDBFile, DBFile);
    DBUser = Ini.ReadString(SectionDB, KeyDBUser, DBUser);
    DBPass = Ini.ReadString(SectionDB, KeyDBPass, DBPass);
    DBLang = Ini.ReadString(SectionDB, KeyDBLang, DBLang);
    DBTime = Ini.ReadInteger(SectionDB, KeyDBTime, DBTime);
    Protocol = Ini.ReadBool(SectionDB, KeyProtocol, Protocol);
    LogMessage(ReadSettingsOK);
}

void TKELMSettings::WriteSettings()
{
    TIniFile Ini(SettingsFileName);
    Ini.WriteString(SectionDB, KeyDBFile, DBFile);
    Ini.WriteString(SectionDB, KeyDBUser, DBUser);
    Ini.WriteString(SectionDB, KeyDBPass, DBPass);
    Ini.WriteString(SectionDB, KeyDBLang, DBLang);
    Ini.WriteInteger(SectionDB, KeyDBTime, DBTime);
    Ini.WriteBool(SectionDB, KeyProtocol, Protocol);
    LogMessage(WriteSettingsOK);
}

} // namespace kelm
