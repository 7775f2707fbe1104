// The connection watchdog alone, with calls that block until they are
// aborted instead of a client library: which requests it ends, and that its
// thread and the requests' threads hand over cleanly (the thread sanitizer
// build runs this too, with no client library in between).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/ib/IBWatchdog.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;

// Stands in for the client's connections: a blocked call of a connection
// returns when the connection is aborted.
struct TConnections {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<uint32_t> Aborted; // in the order of the aborts
};
TConnections Connections;

void Abort(uint32_t Handle) noexcept
{
    {
        const std::lock_guard<std::mutex> Guard(Connections.Lock);
        Connections.Aborted.push_back(Handle);
    }
    Connections.Changed.notify_all();
}

std::size_t AbortsOfLocked(uint32_t Handle)
{
    std::size_t Count = 0;
    for (uint32_t Aborted : Connections.Aborted)
        Count += Aborted == Handle ? 1 : 0;
    return Count;
}

std::size_t AbortsOf(uint32_t Handle)
{
    const std::lock_guard<std::mutex> Guard(Connections.Lock);
    return AbortsOfLocked(Handle);
}

// A call of Handle that blocks until the connection has been aborted more
// than Before times, or gives up after a minute (a hang guard, not a
// measurement). True when aborted.
bool BlockedCall(uint32_t Handle, std::size_t Before)
{
    std::unique_lock<std::mutex> Guard(Connections.Lock);
    return Connections.Changed.wait_for(Guard, 60s, [&] { return AbortsOfLocked(Handle) > Before; });
}

TEST(IBWatchdog, RequestsThatEndInTimeAreLeftAlone)
{
    TIBWatchdog Watchdog(&Abort, 10s);
    constexpr uint32_t Handle = 11;
    for (int I = 0; I < 1000; ++I) {
        Watchdog.Begin(Handle, "fetch");
        EXPECT_FALSE(Watchdog.End());
    }
    EXPECT_EQ(AbortsOf(Handle), 0u);
}

TEST(IBWatchdog, ABlockedRequestIsAbortedAtItsDeadlineAndTheNextIsWatchedAgain)
{
    TIBWatchdog Watchdog(&Abort, 50ms);
    constexpr uint32_t Handle = 12;
    for (const char *What : {"execute", "commit"}) {
        SCOPED_TRACE(What);
        const std::size_t Before = AbortsOf(Handle);
        Watchdog.Begin(Handle, What);
        ASSERT_TRUE(BlockedCall(Handle, Before)) << "not aborted";
        const char *Abandoned = nullptr;
        TIBWatchdog::TDuration Elapsed{};
        EXPECT_TRUE(Watchdog.End(&Abandoned, &Elapsed));
        EXPECT_STREQ(Abandoned, What);
        EXPECT_GE(Elapsed, 50ms);
        // A request after the abandoned one that ends in time is not.
        Watchdog.Begin(Handle, "dialect request");
        EXPECT_FALSE(Watchdog.End());
    }
    EXPECT_EQ(AbortsOf(Handle), 2u);
}

TEST(IBWatchdog, AShutdownGivesTheRunningRequestOnlyTheGrace)
{
    TIBWatchdog Watchdog(&Abort, 60s);
    constexpr uint32_t Handle = 13;
    std::thread Worker([&] {
        Watchdog.Begin(Handle, "fetch");
        EXPECT_TRUE(BlockedCall(Handle, 0)) << "not aborted";
        EXPECT_TRUE(Watchdog.End());
    });
    std::this_thread::sleep_for(20ms); // the request is (most likely) running
    Watchdog.Shutdown(50ms);
    Worker.join();
    EXPECT_EQ(AbortsOf(Handle), 1u);
}

TEST(IBWatchdog, NoConnectionNoAbort)
{
    // Handle 0 (a connection not made yet) arms nothing; the request ends
    // later than its deadline and is not abandoned.
    TIBWatchdog Watchdog(&Abort, 10ms);
    Watchdog.Begin(0, "attach");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Watchdog.End());
    EXPECT_EQ(AbortsOf(0), 0u);
}

} // namespace
} // namespace kelm
