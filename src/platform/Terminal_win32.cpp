/*
 * Asks the C runtime whether stderr's descriptor is a character device.
 */
#include "platform/Terminal.h"

#include <io.h>
#include <stdio.h>

namespace kelm {

bool StderrIsTerminal() noexcept
{
    return _isatty(_fileno(stderr)) != 0;
}

} // namespace kelm
