// The text of an INI file: finding one key's value and setting it, by the
// rules of the Windows profile functions, for the systems that have no such
// functions of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// The value of Key in the first section named Section of Content; nullopt
// when the section or the key is missing. Section and key names match
// without regard to ASCII case; the first matching key of the section wins;
// blanks around names and values are left out, and a value enclosed in
// matching quotes loses them. LF and CR LF line ends are read alike; a
// carriage return that ends the text ends its last line.
std::optional<std::string_view> FindIniValue(std::string_view Content, std::string_view Section,
                                             std::string_view Key);

// Content with Key of Section set to Value: the value of the existing key
// line replaced, or a missing key appended after the last key line of its
// section, or a missing section appended at the end, keeping every other
// byte. New lines take the line end of the text's first line (LF when it has
// none).
std::string WithIniValue(std::string_view Content, std::string_view Section, std::string_view Key,
                         std::string_view Value);

} // namespace kelm
