// This system's path delimiters.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm {

// The characters that end a folder part of a file name: "/" here, "\\:" on
// Windows (a backslash or a drive colon).
std::string_view PathDelimiters() noexcept;
// The delimiter put between a folder and a name.
char PathDelimiter() noexcept;
// The longest full file name the system takes, in bytes.
std::size_t MaxPathLength() noexcept;

} // namespace kelm
