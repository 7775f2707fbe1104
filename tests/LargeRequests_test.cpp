// Requests of a size no host should send, against a loaded module: what
// memory they take, and the replies that a 32-bit length cannot describe.
// Each test needs gigabytes; the program runs alone (RUN_SERIAL), and not
// in the sanitizer builds, whose memory figures are their own.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/FbTestServer.h"
#include "support/ModuleLogs.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace kelm::test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizerBuild = true;
#else
constexpr bool SanitizerBuild = false;
#endif

// A value of /proc/self/status in KiB ("VmHWM", "MemAvailable" of
// /proc/meminfo with File), -1 when absent.
long long KibOf(const std::string &File, const std::string &Name)
{
    std::ifstream In(File);
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind(Name + ":", 0) == 0)
            return std::atoll(Line.c_str() + Name.size() + 1);
    return -1;
}

bool EnoughMemory(long long GiB)
{
    return KibOf("/proc/meminfo", "MemAvailable") >= GiB * 1024 * 1024;
}

// "Node=17," and 64 MiB of commas: as many empty items. Under an address
// space limit far below what one heap object per item would take, the
// request is still answered (echoed: the database is not reached). Run in a
// child (this program again), which sets its own limit.
TEST(LargeRequests, SixtyFourMebibytesOfEmptyItemsFitASmallMultiple)
{
    if (SanitizerBuild)
        GTEST_SKIP() << "an address space limit does not go with a sanitizer";
    constexpr std::size_t Commas = std::size_t{64} << 20;
    if (std::getenv("KELM_TEST_LIMITED_HOST") == nullptr) {
        const TShellRun Run = RunShell("KELM_TEST_LIMITED_HOST=1 " + ShellQuote(ProgramDir() + ProgramName()) +
                                       " --gtest_filter=LargeRequests.SixtyFourMebibytesOfEmptyItemsFitASmallMultiple");
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        const std::size_t Figures = Run.Output.find("[ memory");
        if (Figures != std::string::npos)
            std::printf("%s", Run.Output.substr(Figures, Run.Output.find('\n', Figures) + 1 - Figures).c_str());
        return;
    }
    // A gibibyte and a half of address space: threads' stacks and heaps, the
    // client library, and the request's copies. One string object per empty
    // item would take 2 GiB by itself.
    const rlimit Limit{rlim_t{3} << 29, rlim_t{3} << 29};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &Limit), 0);

    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = "inet://127.0.0.1:1/kelm.fdb", .DBPass = "x", .DBTime = 0}));
    Module.Init();
    const long long Before = KibOf("/proc/self/status", "VmHWM");
    std::string Text = "Node=17,";
    Text.append(Commas, ',');
    const std::string Command = Request(Text);
    Text.clear();
    Text.shrink_to_fit();
    Module.Command(1, Command);
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<TReply> Replies = Module.Replies();
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Length, static_cast<int32_t>(Command.size()));
    EXPECT_TRUE(Replies[0].Text == Command) << "the echo";
    const long long After = KibOf("/proc/self/status", "VmHWM");
    std::printf("[ memory   ] a request of %zu MiB of empty items: peak resident %lld MiB before, %lld MiB after "
                "(%.1f times the request)\n",
                Command.size() >> 20, Before / 1024, After / 1024,
                static_cast<double>(After - Before) * 1024.0 / static_cast<double>(Command.size()));
}

// A request of 64 MiB whose query succeeds, under an address space limit
// that leaves no room for its reply: the host gets its request back (the
// echo takes no memory of its own), and the log says why. Run in a child,
// which sets its own limit once the database is connected.
TEST(LargeRequests, AReplyWithoutMemoryLeavesTheEcho)
{
    if (SanitizerBuild)
        GTEST_SKIP() << "an address space limit does not go with a sanitizer";
    constexpr std::size_t Blanks = std::size_t{64} << 20;
    if (std::getenv("KELM_TEST_LIMITED_HOST") == nullptr) {
        TTempDir Dir;
        const std::string Database = Dir / "demo.fdb";
        CreateEmbeddedDatabase(Database, DemoSql());
        const TShellRun Run = RunShell("KELM_TEST_LIMITED_HOST=" + ShellQuote(Database) + " " +
                                       ShellQuote(ProgramDir() + ProgramName()) +
                                       " --gtest_filter=LargeRequests.AReplyWithoutMemoryLeavesTheEcho");
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        return;
    }
    // The host keeps no copy of a reply: it only compares it.
    struct TSeen {
        std::atomic<int> Replies{0};
        std::atomic<bool> Echoed{false};
        const std::string *Command = nullptr;
    } Seen;
    const auto Record = [](uintptr_t, const char *, const char *Reply, int32_t Length, uintptr_t User) -> int32_t {
        auto &Into = *reinterpret_cast<TSeen *>(User);
        if (Into.Command != nullptr && std::string_view(Reply, static_cast<std::size_t>(Length)) == *Into.Command)
            Into.Echoed = true;
        ++Into.Replies;
        return 0;
    };
    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = std::getenv("KELM_TEST_LIMITED_HOST"), .DBLang = "", .DBTime = 0}));
    Module.Init(Record, reinterpret_cast<uintptr_t>(&Seen));
    Module.Command(1, Request("Node=18")); // connects
    ASSERT_TRUE(Module.WaitForQueue());
    std::string Text = "Node=18";
    Text.append(Blanks, ' '); // separators: no items of their own
    const std::string Command = Request(Text);
    Text.clear();
    Text.shrink_to_fit();
    Seen.Command = &Command;
    // Room for the module's copy of the request and its reading, not for a
    // reply of that size as well.
    const long long Size = KibOf("/proc/self/status", "VmSize") * 1024;
    const rlim_t Room = static_cast<rlim_t>(Size) + rlim_t{Blanks} * 5;
    const rlimit Limit{Room, Room};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &Limit), 0);
    Module.Command(2, Command);
    ASSERT_TRUE(Module.WaitForQueue());
    EXPECT_EQ(Seen.Replies, 2) << "one reply to each request";
    EXPECT_TRUE(Seen.Echoed) << "the echo";
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, "DBGetKELMListByCallNode(Node=18):: Count=1"), 2u);
    EXPECT_EQ(CountLines(Lines, "Reply of at least " + std::to_string(Command.size() + 46) +
                                    " bytes not built: out of memory"),
              1u);
}

// A request whose replies would be 2 GiB or longer: a reply length cannot
// say so, so no reply is made, and the log says why. The echo of a request
// that long would be no better.
TEST(LargeRequests, RepliesBeyondTwoGibibytesAreLoggedNotSent)
{
    if (SanitizerBuild)
        GTEST_SKIP() << "gigabytes twice over in a sanitizer build";
    if (!EnoughMemory(10))
        GTEST_SKIP() << "needs about 7 GiB of memory";
    TTempDir Dir;
    const std::string Database = Dir / "demo.fdb";
    CreateEmbeddedDatabase(Database, DemoSql());
    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = Database, .DBLang = "", .DBTime = 0}));
    Module.Init();

    constexpr std::size_t MaxLength = std::numeric_limits<int32_t>::max();
    struct TCase {
        const char *Node; // 17 has three rows, 99 none
        std::size_t Size; // of the whole command
        std::vector<std::string> Logged;
    };
    const std::string NotSent = " bytes not sent: longer than a reply can be";
    const TCase Cases[] = {
        // The echo would fit exactly; the replies with their values do not.
        {"Node=17", MaxLength,
         {"Reply of 2147483698" + NotSent, "Reply of 2147483698" + NotSent, "Reply of 2147483698" + NotSent}},
        // Not even the echo fits.
        {"Node=99", MaxLength + 1, {"Reply of 2147483648" + NotSent}},
    };
    std::string Command;
    Command.reserve(MaxLength + 2);
    uintptr_t Sender = 0;
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Node);
        Command = Request(C.Node);
        Command.resize(C.Size, ' '); // blanks: separators, no items of their own
        Module.Command(++Sender, Command);
        ASSERT_TRUE(Module.WaitForQueue());
        EXPECT_TRUE(Module.Replies().empty()) << "no reply of a wrong length";
        std::vector<std::string> Logged;
        for (const std::string &Line : Module.LogMessages())
            if (Line.rfind("Reply of ", 0) == 0)
                Logged.push_back(Line);
        EXPECT_EQ(Logged, C.Logged);
        RemoveLogFiles(ProgramDir(), Module.FileName());
    }
}

} // namespace
