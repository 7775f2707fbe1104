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
    // The file functions take names of fewer than MAX_PATH characters (the
    // zero byte counts) unless a name has the "\\?\" form, which only the
    // settings file's read and write use. A name here is UTF-8, whose bytes
    // are at least as many as its characters: held to this length, it fits.
    return MAX_PATH - 1;
}

} // namespace kelm
