// The text of an INI file: finding one key's value and setting it, by the
// rules of the Windows profile functions, for the systems that have no such
// functions of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// The rules, those of the Windows profile functions:
// - A line ends at CR LF, LF or a lone CR; a UTF-8 byte-order mark before
//   the first line is no part of its text (the first section stays readable).
// - "[name]" heads a section; "name=value" is a key; blanks (space, tab)
//   around names and values are left out, and a value enclosed in a matching
//   pair of quotes (double or single) loses them. A line of a name alone is
//   no key to read, but a write of that key puts its value there. Lines
//   starting with ';' are comments.
// - Section and key names match without regard to ASCII case, and the
//   caller's names are taken without blanks around them; the first matching
//   section and the first matching key in it win.

// The value of Key in the first section named Section of Content; nullopt
// when the section or the key is missing.
std::optional<std::string_view> FindIniValue(std::string_view Content, std::string_view Section,
                                             std::string_view Key);

// Content with Key of Section set to Value, which is written as it stands:
// the value of the existing key line replaced, or a missing key appended
// after the last key line of its section, or a missing section appended at
// the end (no blank line before it), keeping every other byte. New lines
// take the line end of the text's first line (LF when it has none).
std::string WithIniValue(std::string_view Content, std::string_view Section, std::string_view Key,
                         std::string_view Value);

// The default value as a read returns it: without trailing blanks.
std::string_view IniDefault(std::string_view Default) noexcept;

// Value as it is to be written so that a read gives it back exactly: in
// double quotes when it has blanks at either end or is enclosed in a
// matching pair of quotes itself, as it stands otherwise.
std::string IniValueText(std::string_view Value);

} // namespace kelm
