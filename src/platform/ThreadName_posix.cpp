/*
 * Cuts Name to 15 bytes before setting it, as pthread_setname_np rejects longer names.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace kelm {

void NameCurrentThread(const char *Name) noexcept
{
    char Short[16] = {};
    std::strncpy(Short, Name, sizeof Short - 1);
    ::pthread_setname_np(::pthread_self(), Short);
}

} // namespace kelm
