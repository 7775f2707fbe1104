// Requests of a size no host should send, against a loaded module: what
// memory they take, and the replies that a 32-bit length cannot describe.
// Each test needs gigabytes; the program runs alone (RUN_SERIAL), and not
// in the sanitizer builds, whose memory figures are their own.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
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
