#include "platform/Paths.h"

#include <windows.h>

namespace kelm {

std::string_view PathDelimiters() noexcept
{
    return "\\:";
}

char PathDelimiter() noexcept
{
    return '\\';
}

std::size_t MaxPathLength() noexcept
{
    // The ANSI file functions take names of fewer than MAX_PATH characters
    // (the zero byte counts); the module does not use the "\\?\" form.
    return MAX_PATH - 1;
}

} // namespace kelm
