// File names on Windows. Every name that the platform layer takes or gives
// is UTF-8 (WTF-8 for the lone surrogates that Windows allows in a name), so
// that a folder whose name lies outside the ANSI code page names the same
// folder on the way in and out; the system is asked through its wide-character
// functions. Not for use outside src/platform.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

// Name, UTF-8, as the system's wide characters. A byte that begins no valid
// sequence is taken as a character of the ANSI code page, so that a name
// that a caller made from ANSI text still names its file.
std::wstring WideName(std::string_view Name);
// A name the system gave, as UTF-8 (lone surrogates kept as WTF-8).
std::string Utf8Name(std::wstring_view Name);
// Name made absolute, in the "\\?\" form that the wide functions take past
// MAX_PATH (for a copy beside a file whose own name is near that limit).
// Names already in that form, or in the "\\.\" device form, are kept; empty
// when the system cannot make the name absolute.
std::wstring LongWideName(std::string_view Name);

} // namespace kelm
