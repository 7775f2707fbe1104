// The module's entry points, command queue and worker, driven through a
// fresh loaded copy of the built module; checked by its replies and its log.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestServer.h"
#include "support/HostedModule.h"
#include "support/Loopback.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/Shell.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

// A module whose connection attempts fail before any client call (a negative
// idle time), so that setup requests are echoed at once, however loaded the
// machine is.
class PluginLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written before any test calls Init, because the module reads its settings while it
        // initializes. A test that needs other settings writes them again before its own Init.
        Module.WriteSettings(
            SettingsText({.DBFile = Module.Dir() + "missing.fdb", .DBPass = "", .DBLang = "", .DBTime = -5}));
    }

    // Sends one setup request, waits for its reply, stops the plug-in; the
    // log's messages.
    std::vector<std::string> AnswerOneAndStop()
    {
        // Needs a running instance. The reply is awaited before the stop because Finalize drops
        // commands that are still queued, and the log is read last so that it holds the stop's
        // lines too.
        Module.Command(1, Request("Node=1"));
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a vector cannot do.
        EXPECT_TRUE(Module.WaitForReplies(1));
        Module.Finalize();
        return Module.LogMessages();
    }

    // The log's messages from the first one equal to From.
    std::vector<std::string> LinesFrom(const std::string &From)
    {
        // If no message equals From, the result is empty, so a caller must check the size before
        // it takes a part of it.
        std::vector<std::string> Lines = Module.LogMessages();
        auto Start = std::find(Lines.begin(), Lines.end(), From);
        return std::vector<std::string>(Start, Lines.end());
    }

    // Google Test builds a new fixture for each test, so replies and instances do not carry over
    // from one test to the next.
    TTestModule Module;
};

TEST_F(PluginLifecycle, StartAndStopLogTheirLinesInOrder)
{
    const char *Name = Module.Init();
    ASSERT_NE(Name, nullptr);
    EXPECT_STREQ(Name, "KELMSetup");
    Module.Finalize();

    const std::vector<std::string> Expected = {
        "Init_Plugin: KELMSetup",
        "KELMSetupManager initializing...",
        "ReadSettings:: OK",
        "WriteSettings:: OK",
        "CreateDBControls:: OK",
        "KELMSetupManager initialized",
        "KELMSetupManager finalizing...",
        "DestroyDBControls:: OK",
        "KELMSetupManager finalized",
        "Finalize_Plugin",
    };
    // The whole log is compared, so an extra line or a changed order fails as surely as a missing
    // one.
    EXPECT_EQ(Module.LogMessages(), Expected);
}

TEST_F(PluginLifecycle, GetNameWorksWithoutAnInstance)
{
    const char *Before = Module.GetName();
    Module.Init();
    const char *During = Module.GetName();
    Module.Finalize();
    const char *After = Module.GetName();
    EXPECT_STREQ(Before, "KELMSetup");
    // Compares the pointers, not the text: the name lies at one address before, during and after
    // an instance, so it does not belong to the instance.
    EXPECT_EQ(Before, During);
    EXPECT_EQ(Before, After);
    EXPECT_EQ(CountLines(Module.LogMessages(), "GetName_Plugin"), 3u);
}

TEST_F(PluginLifecycle, CommandsWithoutAnInstancePanicAndSizeZeroDoesNothing)
{
    EXPECT_EQ(Module.Command(1, CommandBuffer(1, "Node=1")), 0);
    // Size zero without an instance: this call adds no panic line, which shows that the size is
    // looked at before the instance is.
    EXPECT_EQ(Module.Command(2, nullptr, 0), 0);
    Module.Init();
    EXPECT_EQ(Module.Command(3, nullptr, 0), 0);
    Module.Finalize();
    EXPECT_EQ(Module.Command(4, CommandBuffer(2, "x")), 0);
    Module.Finalize();

    const std::vector<std::string> Lines = Module.LogMessages();
    // The two come from senders 1 (before Init) and 4 (after Finalize); senders 2 and 3 have size
    // zero and leave no line.
    EXPECT_EQ(CountLines(Lines, "PLUGIN PANIC: Plugin is not initialized!"), 2u);
    // The second Finalize finds no instance, yet still logs its own line.
    EXPECT_EQ(CountLines(Lines, "Finalize_Plugin"), 2u);
    for (const std::string &Line : Lines)
        EXPECT_EQ(Line.rfind("MSG:", 0), std::string::npos) << Line;
    EXPECT_TRUE(Module.Replies().empty());
}

TEST_F(PluginLifecycle, EachTypeIsLoggedAndOnlySetupRequestsAreAnswered)
{
    Module.Init();
    Module.Command(1, CommandBuffer(2, "ignored"));
    Module.Command(2, CommandBuffer(7, "abc"));
    Module.Command(3, CommandBuffer(0, "zero"));
    Module.Command(4, CommandBuffer(255, ""));
    Module.Command(5, CommandBuffer(1, ""));
    // One reply is enough to wait for: sender 5 is last in the queue, so the worker has dealt with
    // the other four by then.
    ASSERT_TRUE(Module.WaitForReplies(1));
    Module.Finalize();

    // "MSG: " is expected twice because senders 4 and 5 both have an empty payload. The unknown
    // line shows the type as a number, so the byte 255 must not come out as a negative one.
    const std::vector<std::string> Lines = Module.LogMessages();
    for (const char *Line : {"MSG: ignored", "MSG: abc", "unknown msg: 7 = abc", "MSG: zero", "unknown msg: 0 = zero",
                             "MSG: ", "unknown msg: 255 = "})
        EXPECT_EQ(CountLines(Lines, Line), Line == std::string("MSG: ") ? 2u : 1u) << Line;
    // Type 2 is a known type that gets no answer: unlike 7, 0 and 255, it must leave no unknown
    // line.
    EXPECT_EQ(CountLines(Lines, "unknown msg: 2 = ignored"), 0u);

    // The one-byte setup request is echoed as it came.
    const std::vector<TReply> Replies = Module.Replies();
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Sender, 5u);
    EXPECT_EQ(Replies[0].Text, CommandBuffer(1, ""));
    // The length counts the type byte, so an empty payload gives 1, not 0.
    EXPECT_EQ(Replies[0].Length, 1);
    EXPECT_TRUE(Replies[0].ZeroAfterText);
    EXPECT_EQ(Replies[0].Name, "KELMSetup");
    EXPECT_EQ(Replies[0].UserValue, Module.UserValue());
}

TEST_F(PluginLifecycle, WithoutACallbackEachCommandGivesOnlyItsMessageLine)
{
    Module.Init(false);
    Module.Command(1, CommandBuffer(1, "Node=5"));
    Module.Command(2, CommandBuffer(9, "nine"));
    Module.Command(3, CommandBuffer(2, "last"));
    // With no callback there are no replies to wait for, so the last command's log line shows that
    // the queue has been worked through.
    ASSERT_TRUE(Module.WaitForLogLine("MSG: last"));
    Module.Finalize();

    const std::vector<std::string> Lines = LinesFrom("KELMSetupManager initialized");
    const std::vector<std::string> Expected = {"KELMSetupManager initialized", "MSG: Node=5", "MSG: nine", "MSG: last",
                                               "KELMSetupManager finalizing..."};
    // Fatal, because the next line takes begin() + 5, which would run past the end of a shorter
    // log.
    ASSERT_GE(Lines.size(), Expected.size());
    // The five lines must follow each other directly, so an "unknown msg" line for type 9 between
    // them would fail the test: without a callback that line is left out too.
    EXPECT_EQ(std::vector<std::string>(Lines.begin(), Lines.begin() + 5), Expected);
}

TEST_F(PluginLifecycle, TheCommandIsCopiedAtTheCall)
{
    Module.Init();
    std::string Buffer = CommandBuffer(1, "Node=abc");
    Module.Command(1, Buffer.data(), static_cast<uint32_t>(Buffer.size()));
    // Overwrites the host's buffer as soon as the call returns. A module that had kept the pointer
    // could echo or log X's instead of the request.
    std::memset(Buffer.data(), 'X', Buffer.size());
    ASSERT_TRUE(Module.WaitForReplies(1));
    EXPECT_EQ(Module.Replies()[0].Text, CommandBuffer(1, "Node=abc"));
    EXPECT_EQ(CountLines(Module.LogMessages(), "MSG: Node=abc"), 1u);
}

TEST_F(PluginLifecycle, ZeroBytesInThePayloadAreKept)
{
    Module.Init();
    // The length is given because a string made from the literal alone would end at the zero byte:
    // 6 for "Node=1", 1 for the zero and 4 for "tail" make 11.
    const std::string Command = CommandBuffer(1, std::string("Node=1\0tail", 11));
    Module.Command(1, Command);
    ASSERT_TRUE(Module.WaitForReplies(1));
    EXPECT_EQ(Module.Replies()[0].Text, Command);
    // 11 payload bytes and the type byte. The log line below is 16 long: 5 for "MSG: " and the
    // same 11.
    EXPECT_EQ(Module.Replies()[0].Length, 12);
    EXPECT_EQ(CountLines(Module.LogMessages(), std::string("MSG: Node=1\0tail", 16)), 1u);
}

TEST_F(PluginLifecycle, RepliesComeOnTheWorkerInQueueOrder)
{
    Module.Init();
    constexpr int Count = 50;
    for (int I = 1; I <= Count; ++I)
        Module.Command(static_cast<uintptr_t>(I), CommandBuffer(1, "Node=x" + std::to_string(I)));
    ASSERT_TRUE(Module.WaitForReplies(Count));
    const std::vector<TReply> Replies = Module.Replies();
    ASSERT_EQ(Replies.size(), static_cast<std::size_t>(Count));
    for (int I = 0; I < Count; ++I) {
        EXPECT_EQ(Replies[I].Sender, static_cast<uintptr_t>(I + 1));
        EXPECT_EQ(Replies[I].Text, CommandBuffer(1, "Node=x" + std::to_string(I + 1)));
        // Every reply is compared with the first one's thread, and that thread with the test's own
        // below: one worker makes them all, and it is not the caller.
        EXPECT_EQ(Replies[I].Thread, Replies[0].Thread);
    }
    EXPECT_NE(Replies[0].Thread, std::this_thread::get_id());
}

TEST_F(PluginLifecycle, CommandsFromSeveralThreadsKeepEachThreadsOrder)
{
    Module.Init();
    constexpr int Threads = 8;
    constexpr int PerThread = 40;
    std::vector<std::thread> Hosts;
    for (int T = 0; T < Threads; ++T)
        Hosts.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I) {
                // The sender holds both thread and position: request 12 of thread 3 is 3012, taken
                // apart again below by / 1000 and % 1000. PerThread must therefore not exceed
                // 1000.
                const uintptr_t Sender = static_cast<uintptr_t>(T * 1000 + I);
                // Type 2 commands in between are queued too, and never answered.
                Module.Command(Sender, CommandBuffer(1, "Node=" + std::to_string(Sender)));
                // Sender 0 is also the first request of thread 0, so a wrongly answered type 2
                // command would show up as a sender answered twice.
                Module.Command(0, CommandBuffer(2, "between"));
            }
        });
    for (std::thread &Host : Hosts)
        Host.join();
    // 8 threads with 40 setup requests each: 320 replies. The type 2 commands are not counted.
    ASSERT_TRUE(Module.WaitForReplies(Threads * PerThread));

    // The position expected next from each thread, starting at 0. How the threads mix in the queue
    // is left open; only the order within a thread is checked.
    std::array<int, Threads> Next{};
    std::set<uintptr_t> Seen;
    for (const TReply &Reply : Module.Replies()) {
        const int T = static_cast<int>(Reply.Sender / 1000);
        const int I = static_cast<int>(Reply.Sender % 1000);
        EXPECT_TRUE(Seen.insert(Reply.Sender).second) << "answered twice: " << Reply.Sender;
        EXPECT_EQ(I, Next[T]++) << "thread " << T;
        EXPECT_EQ(Reply.Text, CommandBuffer(1, "Node=" + std::to_string(Reply.Sender)));
    }
    EXPECT_EQ(Seen.size(), static_cast<std::size_t>(Threads * PerThread));
}

TEST_F(PluginLifecycle, FinalizeFinishesTheCommandInHandAndDropsTheRest)
{
    // InCallback tells the test that the worker is inside the callback; Release lets the worker
    // out again. Between the two the worker stands still, so what the queue holds is known.
    std::promise<void> InCallback;
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
    std::atomic<bool> Finalized{false};
    std::atomic<int> CallbacksAfterFinalize{0};
    std::atomic<bool> First{true};
    Module.OnEachReply = [&](const TReply &) {
        if (Finalized)
            ++CallbacksAfterFinalize;
        // Only the first callback blocks. A second one passing here would call set_value again,
        // which throws on a promise already satisfied.
        if (First.exchange(false)) {
            InCallback.set_value();
            Released.wait();
        }
    };
    Module.Init();
    Module.Command(1, CommandBuffer(1, "Node=first"));
    // Commands 2 to 100 are sent only once the worker is held in the first one, so all 99 are
    // still queued when the stop begins.
    InCallback.get_future().wait();
    for (int I = 2; I <= 100; ++I)
        Module.Command(static_cast<uintptr_t>(I), CommandBuffer(1, "Node=queued"));

    // Finalize waits for the worker, and the worker waits for Release. Called on the test's own
    // thread, it would never return, since that thread is the one that sets Release.
    std::thread Stopper([&] {
        Module.Finalize();
        Finalized = true;
    });
    // Finalize_Plugin logs this line before it waits for the worker. (The
    // worker is let go whatever comes, so that the stopper can end.)
    EXPECT_TRUE(Module.WaitForLogLine("KELMSetupManager finalizing..."));
    Release.set_value();
    Stopper.join();

    const std::vector<TReply> Replies = Module.Replies();
    // Sender 1 was in hand and is answered; the 99 queued behind it get neither a reply nor a MSG
    // line.
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Sender, 1u);
    EXPECT_EQ(CallbacksAfterFinalize, 0);
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountLines(Lines, "MSG: Node=first"), 1u);
    EXPECT_EQ(CountLines(Lines, "MSG: Node=queued"), 0u);
    EXPECT_EQ(Lines.back(), "Finalize_Plugin");
}

// A host that calls Finalize_Plugin inside its callback is refused with a
// line, and goes on: the reply is made, the plug-in keeps running and
// answering, and a Finalize_Plugin after the callback has returned stops it.
TEST_F(PluginLifecycle, FinalizeInsideTheCallbackIsRefusedAndTheHostGoesOn)
{
    std::atomic<int> Calls{0};
    Module.OnEachReply = [&](const TReply &) {
        ++Calls;
        // Runs on the worker itself: a stop that waited for the worker here would wait for its own
        // thread.
        Module.Finalize();
    };
    Module.Init();
    Module.Command(1, Request("Node=1"));
    ASSERT_TRUE(Module.WaitForReplies(1));
    Module.Command(2, Request("Node=2"));
    ASSERT_TRUE(Module.WaitForReplies(2)) << "the plug-in still answers";
    // Once the queue is done, both callbacks have returned, so the Finalize below comes from
    // outside a callback and is carried out.
    ASSERT_TRUE(Module.WaitForQueue());
    Module.Finalize();
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(Calls, 2);
    // One refusal for each of the two callbacks; the one "finalized" line below belongs to the
    // last stop.
    EXPECT_EQ(CountContaining(Lines, "Finalize_Plugin refused: called inside the host's callback"), 2u);
    EXPECT_EQ(CountLines(Lines, "KELMSetupManager finalized"), 1u);
    EXPECT_EQ(Lines.back(), "Finalize_Plugin");
}

TEST_F(PluginLifecycle, FinalizeOfAnIdleWorkerIsPrompt)
{
    Module.Init();
    ASSERT_TRUE(Module.WaitForQueue()); // the worker has nothing left and waits
    const auto Start = std::chrono::steady_clock::now();
    Module.Finalize();
    // The worker looks at the stop request at least once a second.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 3s);
}

TEST_F(PluginLifecycle, ASecondInitKeepsTheRunningInstance)
{
    Module.Init();
    Module.Init();
    const std::vector<std::string> Lines = AnswerOneAndStop();
    // Both calls log their entry line, but only the first goes on to initialize, and one Finalize
    // is enough to end it.
    EXPECT_EQ(CountLines(Lines, "Init_Plugin: KELMSetup"), 2u);
    EXPECT_EQ(CountLines(Lines, "KELMSetupManager initializing..."), 1u);
    EXPECT_EQ(CountLines(Lines, "KELMSetupManager finalized"), 1u);
    EXPECT_EQ(Module.Replies().size(), 1u);
}

TEST_F(PluginLifecycle, ARestartReadsTheSettingsAgain)
{
    Module.Init();
    Module.Finalize();
    // An idle time of 0 replaces the fixture's -5, so that this time a connection is attempted and
    // its path logged. The test creates no other.fdb; only the attempt matters.
    Module.WriteSettings(SettingsText({.DBFile = Module.Dir() + "other.fdb", .DBTime = 0}));
    Module.Init();
    const std::vector<std::string> Lines = AnswerOneAndStop();
    EXPECT_EQ(CountLines(Lines, "KELMSetupManager initialized"), 2u);
    EXPECT_EQ(CountLines(Lines, "CreateDBControls:: OK"), 2u);
    bool ConnectedToOther = false;
    for (const std::string &Line : Lines)
        ConnectedToOther |= Line.find("DBOpen:: Connecting to " + Module.Dir() + "other.fdb") != std::string::npos;
    EXPECT_TRUE(ConnectedToOther);
}

TEST(PluginModule, ExportsExactlyTheFourEntryPoints)
{
    // Compares whole sets, so a symbol exported by accident fails the test just as a missing entry
    // point does.
    EXPECT_EQ(DefinedDynamicSymbols(KELM_MODULE_PATH, "TDB"),
              (std::set<std::string>{"Command_Plugin", "Finalize_Plugin", "GetName_Plugin", "Init_Plugin"}));
}

// A host that exits without Finalize_Plugin while the worker is inside a
// request: the module's unload hook stops the instance before the module's
// state goes, without calling back into the host. The host is this test
// program, run again as a child (with KELM_TEST_EXITING_HOST naming the way
// it exits, the database and the module copy's folder): either its main
// thread exits while the request waits for a database server that never
// answers, or its callback calls exit on the module's worker, where the
// stop must not wait for the thread it runs on. The child ends with the
// status it exits with.
std::atomic<bool> HostExiting{false};

int32_t KELM_CALL ReplyWhileExiting(uintptr_t, const char *, const char *, int32_t, uintptr_t)
{
    // The flag alone decides the text. The parent looks for "late reply" in the child's output to
    // find a callback made after the exit began.
    std::printf(HostExiting ? "late reply\n" : "reply\n");
    std::fflush(stdout);
    return 0;
}

int32_t KELM_CALL ExitInReply(uintptr_t, const char *, const char *, int32_t, uintptr_t)
{
    // exchange returns the old value, so the first call prints "exiting" and sets the flag in one
    // step, and another call would print "late reply".
    std::printf(HostExiting.exchange(true) ? "late reply\n" : "exiting\n");
    std::fflush(stdout);
    std::exit(0);
}

TEST(PluginUnload, AHostExitingWithoutFinalizeHasTheInstanceStopped)
{
    // The test plays both parts: with the variable set it is the exiting host, without it the
    // parent that starts that host and checks what it leaves behind.
    if (const char *Child = std::getenv("KELM_TEST_EXITING_HOST")) {
        // "main,PORT,FOLDER" or "callback,DATABASE,FOLDER".
        const std::string Setting = Child;
        // For "main,4001,/tmp/x" the commas are at 4 and 9, which gives "main", "4001" and
        // "/tmp/x". The folder is all that follows the second comma, so it may hold commas itself;
        // the database path may not.
        const std::size_t First = Setting.find(','), Second = Setting.find(',', First + 1);
        const bool InCallback = Setting.substr(0, First) == "callback";
        const std::string Database = Setting.substr(First + 1, Second - First - 1);
        THostedModule Module(Setting.substr(Second + 1), "KELMSetup_exiting.so");
        // The middle field is a file path in the callback case, used as it is, and a port in the
        // other, put into a network address.
        Module.WriteSettings(SettingsText({.DBFile = InCallback ? Database : "inet://127.0.0.1:" + Database + "/kelm.fdb",
                                           .DBPass = "x",
                                           .DBLang = "",
                                           .DBTime = 0}));
        Module.Init(InCallback ? &ExitInReply : &ReplyWhileExiting, 0);
        Module.Command(1, Request("Node=17"));
        if (InCallback) {
            // Keeps the main thread out of the way while the worker exits the process. If no
            // callback comes within the minute, status 3 makes the parent's check fail.
            std::this_thread::sleep_for(std::chrono::minutes(1)); // the callback exits
            std::printf("no callback\n");
            std::exit(3);
        }
        // The exit must find the worker inside the request, so the child first waits for the line
        // that shows the request was taken from the queue.
        ASSERT_TRUE(WaitUntil([&] { return CountLines(ReadLogMessages(ProgramDir(), Module.FileName()), "MSG: Node=17") > 0; }));
        std::printf("exiting\n");
        std::fflush(stdout);
        // Set after "exiting" is printed and before exit runs, so a callback made during the stop
        // is reported as late.
        HostExiting = true;
        std::exit(0); // no Finalize_Plugin, no unload: the process's exit runs the module's unload hook
    }

    struct TCase {
        const char *Title;
        bool InCallback;
    };
    for (const TCase &Case : {TCase{"main thread, request waiting", false}, TCase{"inside the callback", true}}) {
        SCOPED_TRACE(Case.Title);
        TUnansweringServer Nobody(TUnansweringServer::Silent);
        TTempDir Folder;
        const std::string Database = Folder / "demo.fdb";
        if (Case.InCallback)
            CreateEmbeddedDatabase(Database, DemoSql());
        // The child logs under a fixed name in the program's folder, so lines left by the case
        // before or by an earlier run would spoil the counts below.
        RemoveLogFiles(ProgramDir(), "KELMSetup_exiting.so");
        const std::string Setting = Case.InCallback ? "callback," + Database : "main," + std::to_string(Nobody.Port());
        const auto Start = std::chrono::steady_clock::now();
        // The filter limits the child to this one test, and the variable sends it into the host's
        // part, so it does not start a child of its own.
        const TShellRun Run = RunShell("KELM_TEST_EXITING_HOST=" + ShellQuote(Setting + "," + Folder.Path()) + " " +
                                       ShellQuote(ProgramDir() + ProgramName()) +
                                       " --gtest_filter=PluginUnload.AHostExitingWithoutFinalizeHasTheInstanceStopped");
        const auto Took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
        // Both ways out use status 0. A missing callback gives 3, and a failed assertion in the
        // child also ends in a status other than 0.
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        EXPECT_NE(Run.Output.find("exiting"), std::string::npos) << Run.Output;
        EXPECT_EQ(Run.Output.find("late reply"), std::string::npos) << "a callback into the exiting host";
        const std::vector<std::string> Lines = ReadLogMessages(ProgramDir(), "KELMSetup_exiting.so");
        // The stop's two lines are required only when the main thread exits. The callback case is
        // judged by its status, its output and the absence of Finalize_Plugin.
        if (!Case.InCallback) {
            EXPECT_EQ(CountLines(Lines, "KELMSetupManager finalizing..."), 1u);
            EXPECT_EQ(CountLines(Lines, "KELMSetupManager finalized"), 1u);
        }
        // The instance must have been stopped by the unload hook, not through the entry point,
        // which would have logged this line.
        EXPECT_EQ(CountLines(Lines, "Finalize_Plugin"), 0u);
        RemoveLogFiles(ProgramDir(), "KELMSetup_exiting.so");
        std::printf("[ unload   ] host exiting (%s): the child ran %lld ms in all\n", Case.Title,
                    static_cast<long long>(Took.count()));
    }
}

} // namespace
