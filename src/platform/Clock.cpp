/*
 * A function-local static keeps the first answer; its initialisation is thread-safe.
 */
#include "platform/Clock.h"

namespace kelm {

char TimeSeparator() noexcept
{
    static const char Separator = LocaleTimeSeparator();
    return Separator;
}

} // namespace kelm
