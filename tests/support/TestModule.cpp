/*
 * Loads a private copy of the module, sends it commands and gathers what comes back. Construction
 * picks a name, clears old logs of that name and loads the copy; Init then hands the module
 * OnReply and a disguised object address, from which OnReply finds its object again and stores the
 * reply. The marker methods queue a marker and watch for its reply or its log line, which relies
 * on the module handling commands in order.
 */
#include "support/TestModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "support/Process.h"
#include "support/TestData.h"
#include "support/Wait.h"

namespace kelm::test {

namespace {

std::atomic<int> CopyCounter{0};

std::string CopyFileName(int Number)
{
    // The process id keeps test programs running side by side apart, the number the copies within
    // one.
    return "KELMSetup_" + std::to_string(ProcessId()) + "_" + std::to_string(Number) +
           std::filesystem::path(KELM_MODULE_PATH).extension().string();
}

} // namespace

TTestModule::TTestModule(const std::string &ModulePath) : TTestModule(TCopyPlace{}, ModulePath) {}

TTestModule::TTestModule(const TCopyPlace &Place, const std::string &ModulePath)
{
    if (Place.Folder.empty())
        FDir.emplace();
    // The counter moves only for a generated name, which keeps NextFileName's load() + 1 right.
    const std::string FileName = Place.FileName.empty() ? CopyFileName(++CopyCounter) : Place.FileName;
    RemoveLogFiles(ProgramDir(), FileName);
    FModule.emplace(Place.Folder.empty() ? FDir->Path() : Place.Folder, FileName, ModulePath);
}

std::string TTestModule::NextFileName()
{
    return CopyFileName(CopyCounter.load() + 1);
}

TTestModule::~TTestModule()
{
    // Copied, because FileName() reads from FModule, which the next line destroys.
    const std::string File = FModule->FileName();
    FModule.reset(); // finalizes a started plug-in and unloads the module
    RemoveLogFiles(ProgramDir(), File);
}

const char *TTestModule::Init(bool WithCallback)
{
    return FModule->Init(WithCallback ? &TTestModule::OnReply : nullptr, UserValue());
}

void TTestModule::Start()
{
    EXPECT_STREQ(Init(), "KELMSetup");
}

void TTestModule::Send(uintptr_t Sender, std::string_view Data)
{
    EXPECT_EQ(Command(Sender, Data), 0);
}

int32_t KELM_CALL TTestModule::OnReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                       uintptr_t UserValue)
{
    // Only this class passes its own user value (UserValue()) with this callback.
    auto *Self = reinterpret_cast<TTestModule *>(UserValue ^ HighBits);
    TReply Reply = ReplyOf(Sender, Name, Text, Length, UserValue);
    if (Self->OnEachReply)
        Self->OnEachReply(Reply);
    // The hook runs before this, because the move leaves Reply without its contents.
    Self->FReplies.Add(std::move(Reply));
    return 0;
}

std::vector<TReply> TTestModule::RepliesBeforeMarker(uintptr_t Sender)
{
    const std::string Marker = MarkerText(UniqueTag());
    Send(Sender, Request(Marker));
    return FReplies.RepliesBefore(MarkerReply(Marker));
}

bool TTestModule::WaitForLogLine(const std::string &Line, TDuration Timeout) const
{
    return WaitUntil([&] { return CountLines(LogMessages(), Line) > 0; }, Timeout, std::chrono::milliseconds(10));
}

bool TTestModule::WaitForQueue(TDuration Timeout)
{
    // A new number each time ("marker 1", "marker 2") keeps an earlier marker's log line from
    // ending this wait.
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

} // namespace kelm::test
