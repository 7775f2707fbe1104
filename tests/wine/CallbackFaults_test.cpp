// The host's callback ending with an exception of its own, as the hosts
// that this module runs in raise them: a language exception raised as a
// structured exception (RaiseException with Object Pascal's code or with
// Visual C++'s), and, on 64-bit Windows where MinGW-w64's C++ exceptions
// are structured exceptions too, a C++ exception of this program's own
// runtime. Each ends the handling of its message only ("Message not
// handled" in the log), and the next request is answered in full. An
// exception that the callback handles inside itself changes nothing. An
// access violation is not contained: it reaches the host's own
// unhandled-exception filter (this program run again as that host). The
// program lies in a folder of its own, so that the log beside it holds its
// own module's lines only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "WinChildProcess.h"
#include "WithFbServer.h"
#include "support/ModuleLogs.h"
#include "support/Replies.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

// What the callback does with the first reply that it gets to the request
// "Node=3,Raise=1" (a reply to any other request is taken as it is).
enum class TFault {
    ObjectPascal,     // RaiseException(0x0EEDFADE)
    VisualCpp,        // RaiseException(0xE06D7363)
    CppOfItsOwn,      // throws a std::runtime_error, which it does not catch
    HandledInside,    // throws and catches a std::runtime_error inside itself
    AccessViolation,  // writes to address 0
};

const std::string FaultRequest = "Node=3,Raise=1";

struct THost {
    TReplies Replies;
    TFault Fault;
};

int32_t KELM_CALL FaultyCallback(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                 uintptr_t UserValue)
{
    auto *Host = reinterpret_cast<THost *>(UserValue);
    TReply Reply = ReplyOf(Sender, Name, Text, Length, UserValue);
    const bool Faulty = Reply.Text.rfind(Request(FaultRequest) + ",", 0) == 0;
    Host->Replies.Add(std::move(Reply));
    if (!Faulty)
        return 0;
    switch (Host->Fault) {
    case TFault::ObjectPascal:
        RaiseException(0x0EEDFADE, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        break;
    case TFault::VisualCpp:
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        break;
    case TFault::CppOfItsOwn:
        throw std::runtime_error("the host's own error");
    case TFault::HandledInside:
        try {
            throw std::runtime_error("handled by the host");
        } catch (const std::runtime_error &) {
        }
        break;
    case TFault::AccessViolation: {
        volatile int *volatile Nowhere = nullptr;
        *Nowhere = 1;
        break;
    }
    }
    return 0;
}

// A module copy in Place started with FaultyCallback, on the rows database.
class TFaultyHost {
public:
    TFaultyHost(const TCopyPlace &Place, TFault Fault) : FCopy(Place)
    {
        FHost.Fault = Fault;
        FCopy.WriteSettings(SettingsFor(Env("KELM_TEST_ROWS_DB")));
        EXPECT_STREQ(FCopy.Init(&FaultyCallback, reinterpret_cast<uintptr_t>(&FHost)), "KELMSetup");
    }

    TTestModule &Copy() { return FCopy; }
    TReplies &Replies() { return FHost.Replies; }

private:
    THost FHost;
    TTestModule FCopy; // unloaded before FHost goes, which its callbacks use
};

struct TFaultCase {
    const char *Name;
    TFault Fault;
    size_t FaultRequestReplies; // replies that the faulty request got
    const char *Logged;         // the log line of its end; nullptr: none
};

const TFaultCase FaultCases[] = {
    {"Object Pascal's exception", TFault::ObjectPascal, 1,
     "Message not handled: the host's callback raised exception 0x0EEDFADE"},
    {"Visual C++'s exception", TFault::VisualCpp, 1,
     "Message not handled: the host's callback raised exception 0xE06D7363"},
#if defined(KELM_TEST_SEH_CPP_EXCEPTIONS)
    // 64-bit only: there MinGW-w64's C++ exceptions are structured
    // exceptions (GCC's code 0x20474343), which the module's C++ runtime
    // takes as its own, with their text, as on Linux. The 32-bit runtime's
    // unwinder walks DWARF tables, which know this program's frames and
    // not the module's, so it ends the program with std::terminate before
    // any handler could see it.
    {"a C++ exception of the host's own runtime", TFault::CppOfItsOwn, 1,
     "Message not handled: the host's own error"},
#endif
    {"an exception handled inside the callback", TFault::HandledInside, 4, nullptr},
};

TEST(CallbackFaults, AnExceptionOutOfTheCallbackEndsItsMessageOnly)
{
    for (const TFaultCase &Case : FaultCases) {
        SCOPED_TRACE(Case.Name);
        TFaultyHost Host(TCopyPlace{}, Case.Fault);
        const std::string Marker = MarkerText(UniqueTag());
        Host.Copy().Send(1, Request(FaultRequest));
        Host.Copy().Send(2, Request("Node=3"));
        Host.Copy().Send(3, Request(Marker));
        const std::vector<TAnswer> Got = Answers(Host.Replies().RepliesBefore(MarkerReply(Marker)));
        Host.Copy().Unload();

        ASSERT_EQ(Got.size(), 2u);
        EXPECT_EQ(Got[0].Sender, 1u);
        EXPECT_EQ(Got[0].Texts.size(), Case.FaultRequestReplies);
        EXPECT_EQ(Got[1].Sender, 2u);
        EXPECT_EQ(KindOf(Got[1], Request("Node=3"), 3, TFixture::Rows), TAnswerKind::Full);
        const std::vector<std::string> Messages = Host.Copy().LogMessages();
        const std::size_t NotHandled = CountContaining(Messages, "Message not handled");
        if (Case.Logged == nullptr) {
            EXPECT_EQ(NotHandled, 0u) << TailOf(Messages);
        } else {
            ASSERT_EQ(NotHandled, 1u) << TailOf(Messages);
            EXPECT_EQ(CountContaining(Messages, Case.Logged), 1u) << TailOf(Messages);
        }
    }
}

constexpr UINT FilterExitCode = 41; // the host's filter saw an access violation
constexpr UINT OtherExitCode = 42;  // it saw another exception
constexpr UINT ReturnedExitCode = 43; // the request was answered after all
constexpr DWORD ChildLimitMs = 60000; // a failure limit, not a measure
const char *const HostFolderVariable = "KELM_TEST_FAULTY_HOST_FOLDER";
// The faulty host's copy, in the folder that the test gives it.
const char *const FaultyCopy = "KELMSetup.dll";

LONG WINAPI HostFilter(EXCEPTION_POINTERS *Exception)
{
    std::fflush(nullptr);
    ExitProcess(Exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? FilterExitCode
                                                                                       : OtherExitCode);
}

// Run as its own process by the test below: a host with its own
// unhandled-exception filter whose callback makes an access violation.
TEST(FaultyHost, MakesAnAccessViolationInTheCallback)
{
    const char *Folder = std::getenv(HostFolderVariable);
    if (Folder == nullptr)
        GTEST_SKIP() << "run by CallbackFaults.AnAccessViolationInTheCallbackReachesTheHostsFilter";
    SetUnhandledExceptionFilter(&HostFilter);
    // Never destroyed: the process ends.
    auto *Host = new TFaultyHost(TCopyPlace{.Folder = Folder, .FileName = FaultyCopy}, TFault::AccessViolation);
    const std::string Marker = MarkerText(UniqueTag());
    Host->Copy().Send(1, Request(FaultRequest));
    Host->Copy().Send(2, Request(Marker));
    Host->Replies().RepliesBefore(MarkerReply(Marker));
    std::fflush(nullptr);
    ExitProcess(ReturnedExitCode);
}

TEST(CallbackFaults, AnAccessViolationInTheCallbackReachesTheHostsFilter)
{
    const TTempDir Folder;
    const DWORD Code = RunThisProgram("FaultyHost.MakesAnAccessViolationInTheCallback",
                                      {{HostFolderVariable, Folder.Path()}}, ChildLimitMs);
    RemoveLogFiles(ProgramDir(), FaultyCopy);
    EXPECT_EQ(Code, FilterExitCode) << "the host's filter did not get the access violation ("
                                    << (Code == ReturnedExitCode ? "the module contained it" : "another end")
                                    << ")";
}

} // namespace
