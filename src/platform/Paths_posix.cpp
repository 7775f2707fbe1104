#include "platform/Paths.h"

#include <climits>

namespace kelm {

std::string_view PathDelimiters() noexcept
{
    return "/";
}

char PathDelimiter() noexcept
{
    return '/';
}

std::size_t MaxPathLength() noexcept
{
    return PATH_MAX - 1; // PATH_MAX counts the terminating zero byte
}

} // namespace kelm
