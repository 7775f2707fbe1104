#include "platform/Paths.h"

namespace kelm {

std::string_view PathDelimiters() noexcept
{
    return "\\:";
}

char PathDelimiter() noexcept
{
    return '\\';
}

} // namespace kelm
