// Text helpers of the class library: Format, text-to-integer conversion, case
// folding and file-name parts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace kelm {

// One argument of Format: a text (all of its bytes, zero bytes included) or
// a signed integer.
using TFormatArg = std::variant<std::string_view, int64_t>;

// printf-style formatting with the directives the module uses: %s (a text
// argument), %d (an integer argument, in signed decimal) with an optional
// width ("%8d": right-aligned with blanks, wider when needed; a width on %s
// pads alike) and "%%".
// Arguments beyond the directives are ignored. Throws std::invalid_argument
// for any other directive and when a directive has no argument or one of the
// other kind.
std::string Format(std::string_view Pattern, std::initializer_list<TFormatArg> Args);
// The same, appended to Out. On a throw, Out may hold part of the text.
void AppendFormat(std::string &Out, std::string_view Pattern, std::initializer_list<TFormatArg> Args);

// Converts Text to a signed 32-bit integer. Leading blanks are skipped, then
// one optional sign, then either decimal digits or a hexadecimal number
// introduced by '$', 'x', 'X', "0x" or "0X". The digits must run to the end
// of the text. Decimal values must lie in the signed 32-bit range;
// hexadecimal ones may be at most FFFFFFFF (leading zeros allowed) and are
// taken as a 32-bit pattern, negated by a leading '-'. Returns false, leaving
// Value unchanged, when the text does not convert.
bool TryStrToInt(std::string_view Text, int32_t &Value) noexcept;
int32_t StrToIntDef(std::string_view Text, int32_t Default) noexcept;

// True when A and B are equal without regard to ASCII letter case; other
// bytes compare as they are.
bool SameText(std::string_view A, std::string_view B) noexcept;

// File-name parts, with the system's path delimiters (PathDelimiters).
// Everything up to and including the last delimiter; empty when there is none.
std::string ExtractFilePath(std::string_view FileName);
// Everything after the last delimiter.
std::string ExtractFileName(std::string_view FileName);
// FileName with the extension of its file-name part (what follows the last
// full stop there) replaced by Extension, or Extension appended when the
// file-name part has no full stop. Extension includes its full stop.
std::string ChangeFileExt(std::string_view FileName, std::string_view Extension);

} // namespace kelm
