// ASCII case folding, the one the system's names and INI files use, and
// hexadecimal digits.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm {

// True when A and B are equal with ASCII letters compared without regard to
// case; every other byte must be equal.
inline bool AsciiSameText(std::string_view A, std::string_view B) noexcept
{
    const auto Lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; };
    if (A.size() != B.size())
        return false;
    for (std::size_t I = 0; I < A.size(); ++I) {
        if (Lower(A[I]) != Lower(B[I]))
            return false;
    }
    return true;
}

// The value of the hexadecimal digit C (either case), or -1 when C is none.
constexpr int HexDigitValue(char C) noexcept
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

} // namespace kelm
