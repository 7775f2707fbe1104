// The connection watchdog alone, with calls that block until they are
// interrupted instead of a client library: which requests it cancels and
// aborts, and that its thread and the requests' threads hand over cleanly
// (the thread sanitizer build runs this too, with no client library in
// between).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/ib/IBWatchdog.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using TStop = TIBWatchdog::TStop;
using TEnd = TIBWatchdog::TEnd;

// Stands in for the client's connections: a blocked call of a connection
// returns when the connection is interrupted in the way it heeds.
struct TConnections {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::pair<uint32_t, TStop>> Interrupts; // in their order
};
TConnections Connections;

void Interrupt(uint32_t Handle, TStop How) noexcept
{
    {
        const std::lock_guard<std::mutex> Guard(Connections.Lock);
        Connections.Interrupts.emplace_back(Handle, How);
    }
    Connections.Changed.notify_all();
}

std::size_t InterruptsOfLocked(uint32_t Handle, TStop How)
{
    return static_cast<std::size_t>(std::count(Connections.Interrupts.begin(), Connections.Interrupts.end(),
                                               std::make_pair(Handle, How)));
}

std::size_t InterruptsOf(uint32_t Handle, TStop How)
{
    const std::lock_guard<std::mutex> Guard(Connections.Lock);
    return InterruptsOfLocked(Handle, How);
}

// A call of Handle that blocks until the connection has been interrupted by
// Heeds more than Before times, or gives up after a minute (a hang guard,
// not a measurement). True when interrupted.
bool BlockedCall(uint32_t Handle, TStop Heeds, std::size_t Before)
{
    std::unique_lock<std::mutex> Guard(Connections.Lock);
    return Connections.Changed.wait_for(Guard, 60s, [&] { return InterruptsOfLocked(Handle, Heeds) > Before; });
}

TEST(IBWatchdog, RequestsThatEndInTimeAreLeftAlone)
{
    TIBWatchdog Watchdog(&Interrupt, 10s, 10s);
    constexpr uint32_t Handle = 11;
    for (int I = 0; I < 1000; ++I) {
        Watchdog.Begin(Handle, "fetch");
        EXPECT_EQ(Watchdog.End().End, TEnd::InTime);
    }
    EXPECT_EQ(InterruptsOf(Handle, TStop::Cancel) + InterruptsOf(Handle, TStop::Abort), 0u);
}

// A live server ends a request that is cancelled at its deadline: the
// request is cancelled, never aborted. One that ignores the cancel has its
// connection aborted a grace later. Either way the next request of the
// connection is watched afresh.
TEST(IBWatchdog, ABlockedRequestIsCancelledAtItsDeadlineAndAbortedWhenThatIsIgnored)
{
    struct TCase {
        const char *What;
        TStop Heeds;
        TEnd Expected;
    };
    const TCase Cases[] = {
        {"execute", TStop::Cancel, TEnd::Cancelled},
        {"commit", TStop::Abort, TEnd::Abandoned},
    };
    TIBWatchdog Watchdog(&Interrupt, 50ms, 100ms);
    constexpr uint32_t Handle = 12;
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::size_t Cancels = InterruptsOf(Handle, TStop::Cancel);
        const std::size_t Aborts = InterruptsOf(Handle, TStop::Abort);
        const std::size_t Before = Case.Heeds == TStop::Cancel ? Cancels : Aborts;
        const auto Begun = std::chrono::steady_clock::now();
        Watchdog.Begin(Handle, Case.What);
        ASSERT_TRUE(BlockedCall(Handle, Case.Heeds, Before)) << "not interrupted";
        const auto Returned = std::chrono::steady_clock::now();
        const TIBWatchdog::TOutcome Outcome = Watchdog.End();
        EXPECT_EQ(Outcome.End, Case.Expected);
        EXPECT_STREQ(Outcome.What, Case.What);
        EXPECT_GE(Outcome.Elapsed, 50ms);
        EXPECT_LT(Outcome.Elapsed, Returned - Begun + 1ms) << "the time until the first interruption";
        EXPECT_EQ(InterruptsOf(Handle, TStop::Cancel), Cancels + 1);
        EXPECT_EQ(InterruptsOf(Handle, TStop::Abort), Aborts + (Case.Expected == TEnd::Abandoned ? 1 : 0));
        // A request after the interrupted one that ends in time is not.
        Watchdog.Begin(Handle, "dialect request");
        EXPECT_EQ(Watchdog.End().End, TEnd::InTime);
    }
}

// At a shutdown the running request gets only the grace, and is then
// aborted without a cancel first.
TEST(IBWatchdog, AShutdownGivesTheRunningRequestOnlyTheGrace)
{
    TIBWatchdog Watchdog(&Interrupt, 60s, 60s);
    constexpr uint32_t Handle = 13;
    std::thread Worker([&] {
        Watchdog.Begin(Handle, "fetch");
        EXPECT_TRUE(BlockedCall(Handle, TStop::Abort, 0)) << "not aborted";
        EXPECT_EQ(Watchdog.End().End, TEnd::Abandoned);
    });
    std::this_thread::sleep_for(20ms); // the request is (most likely) running
    Watchdog.Shutdown(50ms);
    Worker.join();
    EXPECT_EQ(InterruptsOf(Handle, TStop::Abort), 1u);
    EXPECT_EQ(InterruptsOf(Handle, TStop::Cancel), 0u);
}

TEST(IBWatchdog, NoConnectionNoInterruption)
{
    // Handle 0 (a connection not made yet) arms nothing; the request ends
    // later than its deadline and is not interrupted.
    TIBWatchdog Watchdog(&Interrupt, 10ms, 10ms);
    Watchdog.Begin(0, "attach");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Watchdog.End().End, TEnd::InTime);
    EXPECT_EQ(InterruptsOf(0, TStop::Cancel) + InterruptsOf(0, TStop::Abort), 0u);
}

} // namespace
} // namespace kelm
