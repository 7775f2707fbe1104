// The sources behind GetMilliseconds and GetCounterFrequency, replaceable so
// that unit tests can drive both of GetMilliseconds' branches.
#pragma once

#include <cstdint>

namespace kelm {

struct TDBClockSources {
    bool (*QueryPerformanceCounter)(int64_t &Counter) noexcept;
    bool (*QueryPerformanceFrequency)(int64_t &Frequency) noexcept;
    uint32_t (*GetTickCount)() noexcept;
};

// The platform's counter, frequency and tick count.
TDBClockSources DefaultDBClockSources() noexcept;
// Makes the clock read Sources from now on and returns the ones it read
// before. For tests, while no other thread reads the clock.
TDBClockSources SetDBClockSources(const TDBClockSources &Sources) noexcept;

// Counter times 1000 divided by Frequency (> 0), truncated toward zero,
// computed without overflow for every counter value. A quotient outside the
// signed 64-bit range keeps its low 64 bits, so that differences of two
// readings stay right.
int64_t CounterToMilliseconds(int64_t Counter, int64_t Frequency) noexcept;

} // namespace kelm
