// The permission bits of a file (POSIX).
#pragma once

#include <sys/stat.h>

#include <string>

namespace kelm::test {

// The permission bits of the file, 0 when it does not exist.
inline mode_t ModeOf(const std::string &Name)
{
    struct stat Info {};
    return ::stat(Name.c_str(), &Info) == 0 ? (Info.st_mode & 07777) : 0;
}

} // namespace kelm::test
