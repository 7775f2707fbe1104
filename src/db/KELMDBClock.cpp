#include "db/KELMDBClock.h"

#include "db/KELMDBTools.h"
#include "platform/Clock.h"

namespace kelm {

namespace {

__extension__ typedef __int128 TInt128;

// Read by every clock call; replaced only by tests.
TDBClockSources GSources{&QueryPerformanceCounter, &QueryPerformanceFrequency, &GetTickCount};

} // namespace

TDBClockSources DefaultDBClockSources() noexcept
{
    return TDBClockSources{&QueryPerformanceCounter, &QueryPerformanceFrequency, &GetTickCount};
}

TDBClockSources SetDBClockSources(const TDBClockSources &Sources) noexcept
{
    const TDBClockSources Previous = GSources;
    GSources = Sources;
    return Previous;
}

int64_t CounterToMilliseconds(int64_t Counter, int64_t Frequency) noexcept
{
    const TInt128 Quotient = static_cast<TInt128>(Counter) * 1000 / Frequency;
    return static_cast<int64_t>(static_cast<uint64_t>(Quotient));
}

int64_t GetCounterFrequency() noexcept
{
    int64_t Frequency = 0;
    if (GSources.QueryPerformanceFrequency(Frequency) && Frequency > 0)
        return Frequency;
    return 1;
}

int64_t GetMilliseconds() noexcept
{
    int64_t Counter = 0;
    if (GSources.QueryPerformanceCounter(Counter)) {
        const int64_t Frequency = GetCounterFrequency();
        if (Frequency > 1)
            return CounterToMilliseconds(Counter, Frequency);
    }
    return static_cast<int64_t>(static_cast<uint64_t>(GSources.GetTickCount()));
}

} // namespace kelm
