// The millisecond clock of the database unit: the counter branch with its
// exact arithmetic, and the tick-count fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "db/KELMDBClock.h"
#include "db/KELMDBTools.h"

namespace {

using kelm::GetCounterFrequency;
using kelm::GetMilliseconds;

constexpr int64_t Int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t Int64Min = std::numeric_limits<int64_t>::min();

// What the fake sources report.
struct TFakeClock {
    bool CounterWorks = true;
    int64_t Counter = 0;
    bool FrequencyWorks = true;
    int64_t Frequency = 0;
    uint32_t Ticks = 0;
};
// The fake sources are plain functions with no object of their own, so what they report lives here
// at namespace scope. A test fills it in before it calls the clock.
TFakeClock Fake;

bool FakeCounter(int64_t &Counter) noexcept
{
    // On failure the argument stays as it was, so the clock has to go by the returned result and
    // not by the number.
    if (Fake.CounterWorks)
        Counter = Fake.Counter;
    return Fake.CounterWorks;
}
bool FakeFrequency(int64_t &Frequency) noexcept
{
    if (Fake.FrequencyWorks)
        Frequency = Fake.Frequency;
    return Fake.FrequencyWorks;
}
uint32_t FakeTicks() noexcept
{
    return Fake.Ticks;
}

class DBClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fake = TFakeClock{};
        // The call hands back the sources used until now, and TearDown puts them back. Otherwise
        // DBClockPlatform, which runs in the same process, could measure the fakes.
        FSaved = kelm::SetDBClockSources({&FakeCounter, &FakeFrequency, &FakeTicks});
    }
    void TearDown() override { kelm::SetDBClockSources(FSaved); }

private:
    kelm::TDBClockSources FSaved{};
};

TEST_F(DBClock, CounterTimesThousandOverFrequencyExactly)
{
    struct TCase {
        int64_t Counter;
        int64_t Frequency;
        int64_t Expected;
    };
    // Int64Max / 1000 is 9'223'372'036'854'775: times 1000 it still fits, one more does not. The
    // wrapped results follow from arithmetic modulo 2^64. Int64Max * 1000 / 2 is 500 * 2^63 - 500,
    // and since 500 * 2^63 is a multiple of 2^64, -500 remains.
    const TCase Cases[] = {
        {10'000'000, 10'000'000, 1000},
        {2, 3, 666},   // truncated
        {-1, 3, -333}, // toward zero
        {3, 2, 1500},
        {0, 1'000'000'000, 0},
        // The product of counter and 1000 fits just below this boundary and
        // not above it; the quotient must be right on both sides.
        {Int64Max / 1000, 1000, Int64Max / 1000},
        {Int64Max / 1000 + 1, 1000, Int64Max / 1000 + 1},
        {Int64Max / 1000 + 1, 1'000'000'000, 9'223'372'036},
        {Int64Max, 1'000'000'000, 9'223'372'036'854},
        // Frequencies so large that the remainder times 1000 overflows too.
        {Int64Max, Int64Max, 1000},
        {Int64Max - 1, Int64Max, 999},
        {3'999'999'999'999'999'999, 4'000'000'000'000'000'000, 999},
        // Quotients outside the signed 64-bit range keep their low 64 bits.
        {Int64Max, 2, -500},
        {Int64Max - 5, 999, -9'214'139'432'213'279'542},
        {Int64Min, 3, 6'148'914'691'236'517'206},
        {-Int64Max, 7, -7'905'747'460'161'236'264},
        {Int64Min, 2, 0},
        {Int64Min, 1000, Int64Min},
    };
    for (const TCase &Case : Cases) {
        Fake.Counter = Case.Counter;
        Fake.Frequency = Case.Frequency;
        EXPECT_EQ(GetMilliseconds(), Case.Expected) << Case.Counter << " / " << Case.Frequency;
    }
}

TEST_F(DBClock, FallsBackToTheTickCountWithoutAUsableCounter)
{
    struct TCase {
        const char *Title;
        bool CounterWorks;
        bool FrequencyWorks;
        int64_t Frequency;
    };
    const TCase Cases[] = {
        {"counter fails", false, true, 1'000'000'000},
        {"frequency fails", true, false, 0},
        {"frequency 0", true, true, 0},
        {"frequency 1", true, true, 1},
        {"negative frequency", true, true, -1'000'000},
    };
    for (const TCase &Case : Cases) {
        Fake.CounterWorks = Case.CounterWorks;
        // With a frequency of 1 this counter would give 123'456'789'000, which cannot be mistaken
        // for the tick count.
        Fake.Counter = 123'456'789;
        Fake.FrequencyWorks = Case.FrequencyWorks;
        Fake.Frequency = Case.Frequency;
        // As an unsigned number this is 4'294'967'280; widened with its sign it would become -16.
        Fake.Ticks = 0xFFFFFFF0u; // widened without sign
        EXPECT_EQ(GetMilliseconds(), int64_t{0xFFFFFFF0}) << Case.Title;
    }
    // A frequency of 2 is a usable counter again.
    Fake = TFakeClock{};
    // 7 * 1000 / 2 is 3500, whereas 99 would mean that the tick count had been taken.
    Fake.Counter = 7;
    Fake.Frequency = 2;
    Fake.Ticks = 99;
    EXPECT_EQ(GetMilliseconds(), 3500);
}

TEST_F(DBClock, FrequencyIsOneWhenThereIsNone)
{
    struct TCase {
        bool Works;
        int64_t Frequency;
        int64_t Expected;
    };
    // A caller cannot tell a real frequency of 1 from the 1 that replaces a failed, zero or
    // negative one. This agrees with GetMilliseconds, which uses the tick count for a frequency of
    // 1 as well.
    const TCase Cases[] = {{true, 3'579'545, 3'579'545}, {true, 1, 1}, {true, 0, 1}, {true, -5, 1}, {false, 10, 1}};
    for (const TCase &Case : Cases) {
        Fake.FrequencyWorks = Case.Works;
        Fake.Frequency = Case.Frequency;
        EXPECT_EQ(GetCounterFrequency(), Case.Expected) << Case.Frequency;
    }
}

// Stands outside the fixture, so the real sources are measured.
TEST(DBClockPlatform, MeasuresElapsedTimeWithTheSystemCounter)
{
    EXPECT_GT(GetCounterFrequency(), 1);
    const int64_t Start = GetMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t Elapsed = GetMilliseconds() - Start;
    // The sleep may last longer than asked but not shorter, hence no upper limit. Truncation to
    // whole milliseconds does no harm: from 5.9 to 35.9 the readings are 5 and 35, still 30 apart.
    EXPECT_GE(Elapsed, 30);
}

} // namespace
