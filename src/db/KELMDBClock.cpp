#include "db/KELMDBClock.h"

#include "db/KELMDBTools.h"
#include "platform/Clock.h"

namespace kelm {

namespace {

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

// Counter = Whole * Frequency + Rest, both parts with the counter's sign, so
// Counter * 1000 / Frequency = Whole * 1000 + Rest * 1000 / Frequency, whose
// second term lies between -1000 and 1000 and is worked out on the magnitude
// of Rest by binary long division, which never needs more than 64 bits. The
// sum is formed modulo 2^64, which keeps the low 64 bits of the quotient.
int64_t CounterToMilliseconds(int64_t Counter, int64_t Frequency) noexcept
{
    constexpr uint64_t Factor = 1000;
    const int64_t Whole = Counter / Frequency;
    const int64_t Rest = Counter % Frequency;
    const uint64_t Divisor = static_cast<uint64_t>(Frequency);
    const uint64_t Magnitude = Rest < 0 ? 0 - static_cast<uint64_t>(Rest) : static_cast<uint64_t>(Rest);

    // Magnitude * Factor / Divisor; Magnitude and Remainder stay below
    // Divisor <= 2^63, so neither doubling nor adding leaves 64 bits.
    uint64_t Quotient = 0;
    uint64_t Remainder = 0;
    for (int Bit = 9; Bit >= 0; --Bit) { // Factor < 2^10
        Quotient <<= 1;
        Remainder <<= 1;
        if (Remainder >= Divisor) {
            Remainder -= Divisor;
            ++Quotient;
        }
        if ((Factor >> Bit) & 1u) {
            Remainder += Magnitude;
            if (Remainder >= Divisor) {
                Remainder -= Divisor;
                ++Quotient;
            }
        }
    }
    const uint64_t Fraction = Rest < 0 ? 0 - Quotient : Quotient;
    return static_cast<int64_t>(static_cast<uint64_t>(Whole) * Factor + Fraction);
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
