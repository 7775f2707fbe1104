/*
 * Asks isatty about the standard error descriptor; a redirected stream gives false.
 */
#include "platform/Terminal.h"

#include <unistd.h>

namespace kelm {

bool StderrIsTerminal() noexcept
{
    return isatty(STDERR_FILENO) == 1;
}

} // namespace kelm
