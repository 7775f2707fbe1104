#include "support/Process.h"

#include <windows.h>
#include <psapi.h>

namespace kelm::test {

unsigned long ProcessId()
{
    return ::GetCurrentProcessId();
}

long long ResidentBytes()
{
    PROCESS_MEMORY_COUNTERS Counters{};
    Counters.cb = sizeof Counters;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &Counters, sizeof Counters))
        return -1;
    return static_cast<long long>(Counters.WorkingSetSize);
}

long long HeapBytesInUse()
{
    return -1;
}

const char *MemoryFiguresCaveat()
{
    // The working set under Wine is the emulator's figure, and the C
    // library's allocator gives none of its own.
    return "Windows build";
}

} // namespace kelm::test
