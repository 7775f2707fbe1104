// The built KELMSetup.dll while its database server is killed in the middle
// of a stream of setup requests and then started again on the same port.
// The server runs on the Linux side: the test asks with-fbserver.sh to kill
// and to start it through the folder KELM_TEST_SERVER_CONTROL. This program
// lies in a folder of its own, so that the log beside it holds only the
// lines of its own module.
#include "WinTestModule.h"

#include <cstdio>
#include <thread>

namespace {

using namespace kelm::wintest;
using Clock = std::chrono::steady_clock;

constexpr int StreamNode = 17;
constexpr DWORD ControlLimitMs = 90000; // a failure limit, not a measure

std::string StreamRequest(uintptr_t Sender)
{
    return "Node=" + std::to_string(StreamNode) + ",Seq=" + std::to_string(Sender);
}

// Asks with-fbserver.sh for Action ("kill" or "start") and waits until it
// has been done: the file it creates in the control folder is gone.
::testing::AssertionResult ServerControl(const char *Action)
{
    const std::string File = Env("KELM_TEST_SERVER_CONTROL") + "\\" + Action;
    HANDLE Handle = CreateFileA(File.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE)
        return ::testing::AssertionFailure() << "cannot create " << File << ": " << GetLastError();
    CloseHandle(Handle);
    const DWORD Start = GetTickCount();
    while (GetFileAttributesA(File.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - Start > ControlLimitMs)
            return ::testing::AssertionFailure() << "the server's " << Action << " was not done within the limit";
        Sleep(10);
    }
    return ::testing::AssertionSuccess();
}

size_t CountWith(const std::vector<std::string> &Lines, const std::string &Needle)
{
    return static_cast<size_t>(std::count_if(Lines.begin(), Lines.end(), [&](const std::string &Line) {
        return Line.find(Needle) != std::string::npos;
    }));
}

TEST(ServerFaults, KilledMidStreamThenRestarted)
{
    const std::string Folder = NewRunFolder();
    const TLogSince Log;
    TModuleCopy Copy(Folder);
    WriteFile(Copy.IniFile(), SettingsFor(Env("KELM_TEST_ROWS_DB")));
    Copy.Load();
    TReplies Replies;
    Copy.Start(Replies);

    // A host thread sends a request every two milliseconds; the server is
    // killed once twenty of them have been answered in full, and the stream
    // goes on for thirty more.
    constexpr uintptr_t MaxStream = 5000;
    std::atomic<bool> StopStream{false};
    std::atomic<uintptr_t> Sent{0};
    std::thread Stream([&] {
        for (uintptr_t Sender = 1; Sender <= MaxStream && !StopStream; ++Sender) {
            Copy.Send(Sender, KELM_COMMAND_SETUP_REQUEST, StreamRequest(Sender));
            Sent = Sender;
            Sleep(2);
        }
    });
    const bool AnsweredBeforeKill = Replies.WaitForCount(20 * RowsAppended(StreamNode).size());
    const bool Killed = AnsweredBeforeKill && ServerControl("kill");
    const uintptr_t SentBeforeKill = Sent;
    const auto Deadline = Clock::now() + ReplyLimit;
    while (Killed && Sent < SentBeforeKill + 30 && Sent < MaxStream && Clock::now() < Deadline)
        Sleep(1);
    StopStream = true;
    Stream.join();
    const uintptr_t LastSent = Sent;
    ASSERT_TRUE(AnsweredBeforeKill) << "no answers while the server ran";
    ASSERT_TRUE(Killed);

    const std::string Marker = MarkerText(UniqueTag());
    Copy.Send(MaxStream + 1, KELM_COMMAND_SETUP_REQUEST, Marker);
    const std::vector<TAnswer> Stream1 = Answers(Replies.RepliesBefore(MarkerReply(Marker)));
    Replies.Clear();

    // Every request is answered once, in order: in full while the server
    // ran, echoed once it was gone.
    ASSERT_EQ(Stream1.size(), LastSent);
    size_t Echoes = 0;
    for (uintptr_t Sender = 1; Sender <= LastSent; ++Sender) {
        const TAnswer &Answer = Stream1[Sender - 1];
        ASSERT_EQ(Answer.Sender, Sender);
        const TAnswerKind Kind = RowsAnswerKind(Answer, StreamRequest(Sender), StreamNode);
        EXPECT_NE(Kind, TAnswerKind::Wrong) << "request " << Sender << ": " << testing::PrintToString(Answer.Texts);
        if (Sender <= 20) {
            EXPECT_EQ(Kind, TAnswerKind::Full) << "request " << Sender << ", before the kill";
        }
        if (Sender > SentBeforeKill) {
            EXPECT_EQ(Kind, TAnswerKind::Echo) << "request " << Sender << ", sent after the kill";
        }
        Echoes += Kind == TAnswerKind::Echo ? 1 : 0;
    }
    std::printf("[ faults   ] kill: %zu requests, %zu answered in full, %zu echoed (kill after request %zu)\n",
                static_cast<size_t>(LastSent), static_cast<size_t>(LastSent) - Echoes, Echoes,
                static_cast<size_t>(SentBeforeKill));

    // The first request after the restart connects anew by itself.
    ASSERT_TRUE(ServerControl("start"));
    const uintptr_t After = MaxStream + 2;
    const std::string AfterMarker = MarkerText(UniqueTag());
    Copy.Send(After, KELM_COMMAND_SETUP_REQUEST, StreamRequest(After));
    Copy.Send(After + 1, KELM_COMMAND_SETUP_REQUEST, AfterMarker);
    const std::vector<TAnswer> Restarted = Answers(Replies.RepliesBefore(MarkerReply(AfterMarker)));
    ASSERT_EQ(Restarted.size(), 1u);
    EXPECT_EQ(Restarted[0].Sender, After);
    EXPECT_EQ(RowsAnswerKind(Restarted[0], StreamRequest(After), StreamNode), TAnswerKind::Full)
        << testing::PrintToString(Restarted[0].Texts);
    Copy.Unload();

    const std::string Text = Log.Text();
    const std::vector<std::string> Lines = LinesWith(Text, "> DBOpen:: ");
    EXPECT_EQ(CountWith(Lines, "> DBOpen:: Successfully connected to database"), 2u) << TailOf(Text);
    EXPECT_GE(CountWith(Lines, "> DBOpen:: Cannot connect to database: "), 1u) << TailOf(Text);
    // No interval of failing fast: the killed server refused at once.
    EXPECT_EQ(LinesWith(Text, "no connection is tried for the next").size(), 0u) << TailOf(Text);
    const auto LastFailure = std::find_if(Lines.rbegin(), Lines.rend(), [](const std::string &Line) {
        return Line.find("> DBOpen:: Cannot connect to database: ") != std::string::npos;
    });
    const auto LastConnect = std::find_if(Lines.rbegin(), Lines.rend(), [](const std::string &Line) {
        return Line.find("> DBOpen:: Successfully connected to database") != std::string::npos;
    });
    EXPECT_LT(LastConnect - Lines.rbegin(), LastFailure - Lines.rbegin())
        << "the new connection comes after the failed ones";
    if (!::testing::Test::HasFailure())
        RemoveFolder(Folder);
}

} // namespace
