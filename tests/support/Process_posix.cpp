/*
 * Reads the process's number and memory figures from Linux and the GNU C library.
 */
#include "support/Process.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kelm::test {

unsigned long ProcessId()
{
    return static_cast<unsigned long>(::getpid());
}

long long ResidentBytes()
{
    std::ifstream Status("/proc/self/status");
    std::string Line;
    // The figure is in kB after the 6 characters of "VmRSS:", and atoll skips the blanks between:
    // 1234 kB gives 1263616 bytes.
    while (std::getline(Status, Line))
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::atoll(Line.c_str() + 6) * 1024;
    return -1;
}

long long HeapBytesInUse()
{
    return static_cast<long long>(::mallinfo2().uordblks);
}

const char *MemoryFiguresCaveat()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "sanitizer build";
#else
    return nullptr;
#endif
}

} // namespace kelm::test
