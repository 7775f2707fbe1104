/*
 * Reads and writes typed values of one INI file, with numbers and flags built on the string calls,
 * so that the read limit and the write failure are each handled in one place. Nothing read is
 * kept, so each call goes back to the profile functions.
 */
#include "rtl/IniFiles.h"

#include <stdexcept>

#include "platform/IniProfile.h"
#include "platform/IniText.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr std::size_t ReadBufSize = 2048;
constexpr std::string_view UnableToWriteTo = "Unable to write to %s";

} // namespace

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const
{
    return GetPrivateProfileString(Section, Key, Default, ReadBufSize, FFileName);
}

int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const
{
    std::string Text = ReadString(Section, Key, "");
    // "0x1F" becomes "$1F", the Pascal form of a hexadecimal number; a bare "0x" or a signed
    // "-0x1F" is passed on unchanged.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X'))
        Text.replace(0, 2, "$");
    return StrToIntDef(Text, Default);
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const
{
    // A text that is no number, such as "yes", comes out as Default.
    return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value)
{
    if (!WritePrivateProfileString(Section, Key, IniValueText(Value), FFileName))
        throw std::runtime_error(Format(UnableToWriteTo, {FFileName}));
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Key, int32_t Value)
{
    WriteString(Section, Key, Format("%d", {int64_t{Value}}));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value)
{
    WriteString(Section, Key, Value ? "1" : "0");
}

} // namespace kelm
