// ASCII case folding, the one the system's names and INI files use.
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

} // namespace kelm
