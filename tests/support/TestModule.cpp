#include "support/TestModule.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "support/ModuleLogs.h"
#include "support/TestData.h"
#include "support/Wait.h"

namespace kelm::test {

namespace {

std::atomic<int> CopyCounter{0};

std::string CopyFileName(int Number)
{
    return "KELMSetup_" + std::to_string(getpid()) + "_" + std::to_string(Number) + ".so";
}

} // namespace

TTestModule::TTestModule(const std::string &ModulePath)
{
    FModule.emplace(FDir.Path(), CopyFileName(++CopyCounter), ModulePath);
}

std::string TTestModule::NextFileName()
{
    return CopyFileName(CopyCounter.load() + 1);
}

TTestModule::~TTestModule()
{
    const std::string File = FModule->FileName();
    FModule.reset(); // finalizes a started plug-in and unloads the module
    RemoveLogFiles(ProgramDir(), File);
}

const char *TTestModule::Init(bool WithCallback)
{
    return FModule->Init(WithCallback ? &TTestModule::OnReply : nullptr, UserValue());
}

int32_t KELM_CALL TTestModule::OnReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                       uintptr_t UserValue)
{
    // Only this class passes its own address as the user value.
    auto *Self = reinterpret_cast<TTestModule *>(UserValue);
    TReply Reply{Sender,
                 Name != nullptr ? std::string(Name) : std::string(),
                 std::string(Text, static_cast<std::size_t>(std::max(Length, 0))),
                 Length,
                 Text[Length] == '\0',
                 UserValue,
                 std::this_thread::get_id()};
    if (Self->OnEachReply)
        Self->OnEachReply(Reply);
    std::lock_guard<std::mutex> Guard(Self->FLock);
    Self->FReplies.push_back(std::move(Reply));
    Self->FChanged.notify_all();
    return 0;
}

std::vector<TReply> TTestModule::Replies() const
{
    std::lock_guard<std::mutex> Guard(FLock);
    return FReplies;
}

bool TTestModule::WaitForReplies(std::size_t Count, TDuration Timeout) const
{
    std::unique_lock<std::mutex> Guard(FLock);
    return FChanged.wait_for(Guard, Timeout, [&] { return FReplies.size() >= Count; });
}

bool TTestModule::WaitForLogLine(const std::string &Line, TDuration Timeout) const
{
    return WaitUntil([&] { return CountLines(LogMessages(), Line) > 0; }, Timeout, std::chrono::milliseconds(10));
}

bool TTestModule::WaitForQueue(TDuration Timeout)
{
    const std::string Marker = "marker " + std::to_string(++FMarkers);
    Command(0, CommandBuffer(KELM_COMMAND_IGNORED, Marker));
    return WaitForLogLine("MSG: " + Marker, Timeout);
}

std::vector<std::string> TTestModule::LogMessages() const
{
    return ReadLogMessages(ProgramDir(), FileName());
}

std::string TTestModule::LogBytes() const
{
    return ReadLogBytes(ProgramDir(), FileName());
}

std::vector<TAnswer> Answers(const std::vector<TReply> &Replies)
{
    std::vector<TAnswer> Result;
    for (const TReply &Reply : Replies) {
        if (Result.empty() || Result.back().Sender != Reply.Sender)
            Result.push_back({Reply.Sender, {}});
        Result.back().Texts.push_back(Reply.Text);
    }
    return Result;
}

TAnswerKind KindOf(const TAnswer &Answer, const std::string &Received, int Node)
{
    if (Answer.Texts == DemoReplies(Received, Node))
        return TAnswerKind::Full;
    if (Answer.Texts == std::vector<std::string>{Received})
        return TAnswerKind::Echo;
    return TAnswerKind::Wrong;
}

} // namespace kelm::test
