// The module's unload on Windows, where its unload hook runs under the
// loader lock and, at a process's exit, after every other thread has been
// ended: a host that unloads the module without Finalize_Plugin leaves it
// loaded with its instance running until Finalize_Plugin, and a host that
// exits in the middle of a request ends with its own exit code, neither
// hanging nor crashing.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "WinChildProcess.h"
#include "WithFbServer.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

constexpr DWORD HostExitCode = 7;
constexpr DWORD ExitLimitMs = 60000; // a failure limit, not a measure
const char *const ExitFolderVariable = "KELM_TEST_EXITING_HOST_FOLDER";
const char *const ExitModeVariable = "KELM_TEST_EXITING_HOST_MODE";
// The exiting host's copy, in the folder that the test gives it.
const char *const ExitingCopy = "KELMSetup.dll";

bool ModuleLoaded(const TTestModule &Copy)
{
    return GetModuleHandleA(Copy.Path().c_str()) != nullptr;
}

TEST(ModuleUnload, FreeLibraryWithoutFinalizeLeavesTheInstanceRunningUntilFinalize)
{
    TTestModule Copy;
    Copy.WriteSettings(SettingsFor(Env("KELM_TEST_ROWS_DB")));
    Copy.Start();
    Copy.FreeWithoutFinalize();
    ASSERT_TRUE(ModuleLoaded(Copy)) << "the running instance keeps the module loaded";

    // Loaded again, the module still has its instance: a request is answered
    // to the first Init_Plugin's callback, without a new start.
    Copy.Load();
    Copy.Send(5, Request("Node=3"));
    const std::vector<TReply> Got = Copy.RepliesBeforeMarker(6);
    EXPECT_EQ(Got.size(), 4u);

    Copy.Finalize();
    Copy.FreeWithoutFinalize();
    EXPECT_FALSE(ModuleLoaded(Copy)) << "after Finalize_Plugin the host's FreeLibrary unloads it";
}

// Run as its own process by the test below: starts the module on the slow
// database, sends a request, and exits while the worker waits for the
// server's answer, with or without unloading the module first.
TEST(ExitingHost, ExitsInTheMiddleOfARequest)
{
    const char *Folder = std::getenv(ExitFolderVariable);
    const char *Mode = std::getenv(ExitModeVariable);
    if (Folder == nullptr || Mode == nullptr)
        GTEST_SKIP() << "run by ModuleUnload.AHostExitingInARequestEndsWithItsOwnExitCode";
    // Never destroyed: the process exits.
    auto *Copy = new TTestModule(TCopyPlace{.Folder = Folder, .FileName = ExitingCopy});
    Copy->WriteSettings(SettingsFor(Env("KELM_TEST_SLOW_DB")));
    Copy->Start();
    Copy->Send(1, Request("Node=1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (std::string(Mode) == "unloaded")
        Copy->FreeWithoutFinalize();
    std::fflush(nullptr);
    ExitProcess(HostExitCode);
}

TEST(ModuleUnload, AHostExitingInARequestEndsWithItsOwnExitCode)
{
    for (const char *Mode : {"loaded", "unloaded"}) {
        SCOPED_TRACE(Mode);
        const TTempDir Folder;
        const DWORD Code = RunThisProgram("ExitingHost.ExitsInTheMiddleOfARequest",
                                          {{ExitFolderVariable, Folder.Path()}, {ExitModeVariable, Mode}}, ExitLimitMs);
        RemoveLogFiles(ProgramDir(), ExitingCopy);
        EXPECT_NE(Code, STILL_ACTIVE) << "the host hung at its exit";
        EXPECT_EQ(Code, HostExitCode) << "the host did not end with its own exit code";
    }
}

// The handles of this process by the name of their object type ("Thread",
// "Event", ...), from the system's list of handles (GetProcessHandleCount
// answers 0 under Wine).
struct TSystemHandleEntry {
    PVOID Object;
    ULONG_PTR ProcessId;
    ULONG_PTR Handle;
    ULONG GrantedAccess;
    USHORT CreatorBackTraceIndex;
    USHORT ObjectTypeIndex;
    ULONG HandleAttributes;
    ULONG Reserved;
};
struct TSystemHandles {
    ULONG_PTR Count;
    ULONG_PTR Reserved;
    TSystemHandleEntry Handles[1];
};
constexpr ULONG SystemExtendedHandleInformation = 64;
constexpr ULONG ObjectTypeInformation = 2;
constexpr LONG StatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using THandleCounts = std::map<std::string, long>;

THandleCounts HandlesByType()
{
    using QuerySystem = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    using QueryObject = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    HMODULE Ntdll = GetModuleHandleA("ntdll.dll");
    const auto System = reinterpret_cast<QuerySystem>(
        reinterpret_cast<void *>(GetProcAddress(Ntdll, "NtQuerySystemInformation")));
    const auto Object =
        reinterpret_cast<QueryObject>(reinterpret_cast<void *>(GetProcAddress(Ntdll, "NtQueryObject")));
    if (System == nullptr || Object == nullptr)
        throw std::runtime_error("ntdll lacks NtQuerySystemInformation or NtQueryObject");
    std::vector<char> Buffer(1 << 16);
    LONG Status = 0;
    ULONG Needed = 0;
    while ((Status = System(SystemExtendedHandleInformation, Buffer.data(), static_cast<ULONG>(Buffer.size()),
                            &Needed)) == StatusInfoLengthMismatch)
        Buffer.resize(Buffer.size() * 2);
    if (Status != 0)
        throw std::runtime_error("NtQuerySystemInformation failed: " + std::to_string(Status));
    const auto *List = reinterpret_cast<const TSystemHandles *>(Buffer.data());
    THandleCounts Counts;
    for (ULONG_PTR I = 0; I < List->Count; ++I) {
        const TSystemHandleEntry &Entry = List->Handles[I];
        if (Entry.ProcessId != GetCurrentProcessId())
            continue;
        // The type's name (a UNICODE_STRING) and the rest of its record.
        alignas(8) char Type[1024] = {};
        std::string Name = "type " + std::to_string(Entry.ObjectTypeIndex);
        if (Object(reinterpret_cast<HANDLE>(Entry.Handle), ObjectTypeInformation, Type, sizeof Type, nullptr) == 0) {
            const auto *Text = reinterpret_cast<const UNICODE_STRING *>(Type);
            Name.clear();
            for (USHORT C = 0; C < Text->Length / sizeof(WCHAR); ++C)
                Name += static_cast<char>(Text->Buffer[C]);
        }
        ++Counts[Name];
    }
    return Counts;
}

// After minus Before, type by type, leaving out the types that did not change.
THandleCounts Growth(const THandleCounts &Before, const THandleCounts &After)
{
    THandleCounts Change = After;
    for (const auto &[Type, Count] : Before)
        Change[Type] -= Count;
    std::erase_if(Change, [](const auto &Entry) { return Entry.second == 0; });
    return Change;
}

long Total(const THandleCounts &Counts)
{
    long Sum = 0;
    for (const auto &Entry : Counts)
        Sum += Entry.second;
    return Sum;
}

std::string Text(const THandleCounts &Change)
{
    std::string Result;
    for (const auto &[Type, Count] : Change)
        Result += (Result.empty() ? "" : ", ") + Type + (Count > 0 ? " +" : " ") + std::to_string(Count);
    return Result.empty() ? "none" : Result;
}

// How many TLS indices the process has free: each one that a cycle leaves
// allocated is one less (a process has 1088 in all).
DWORD FreeTlsIndices()
{
    std::vector<DWORD> Taken;
    for (DWORD Index = TlsAlloc(); Index != TLS_OUT_OF_INDEXES; Index = TlsAlloc())
        Taken.push_back(Index);
    for (DWORD Index : Taken)
        TlsFree(Index);
    return static_cast<DWORD>(Taken.size());
}

struct TCycleCase {
    const char *Name;
    bool Start;            // started, one request sent and answered, stopped
    const char *Database;  // the environment variable naming the database
    const char *DBSuffix;  // appended to its name
};

const TCycleCase CycleCases[] = {
    {"loaded and unloaded", false, "KELM_TEST_ROWS_DB", ""},
    {"started, a request answered, stopped", true, "KELM_TEST_ROWS_DB", ""},
    // The server refuses the attachment: the request is echoed after an
    // error of the client library, which the module throws and catches.
    {"started, a request on a missing database echoed, stopped", true, "KELM_TEST_ROWS_DB", ".missing"},
};

// Load and unload cycles of one copy of the module, each with or without a
// start: none leaves a thread handle or a TLS index behind, and the cycles
// without a start no handle at all. With a start a cycle can leave what
// the thread library linked into the module keeps in locks of its own,
// which it never frees and which the module cannot reach: the event of a
// lock that two threads met at (a host's join meeting the end of the
// worker, about every other cycle), and two semaphores of the lock of its
// thread-specific keys once the module has used thread-local storage in
// that load (its first C++ exception does). The figures show them.
TEST(ModuleUnload, LoadAndUnloadCyclesLeaveNoThreadHandleOrTlsIndex)
{
    constexpr int Cycles = 100;
    for (const TCycleCase &Case : CycleCases) {
        SCOPED_TRACE(Case.Name);
        TTestModule Copy;
        Copy.WriteSettings(SettingsFor(Env(Case.Database) + Case.DBSuffix));
        Copy.Unload();
        // The recorded replies outlive each instance, which may still reply.
        auto Cycle = [&] {
            Copy.Load();
            if (Case.Start) {
                Copy.Start();
                Copy.Send(1, Request("Node=3"));
                Copy.RepliesBeforeMarker(2);
                Copy.ClearReplies();
            }
            Copy.Unload();
        };
        // The first cycle makes what the process keeps for good (the client
        // library's first load among it).
        Cycle();
        const THandleCounts Before = HandlesByType();
        const DWORD TlsBefore = FreeTlsIndices();
        for (int I = 0; I < Cycles; ++I)
            Cycle();
        const THandleCounts After = HandlesByType();
        const DWORD TlsAfter = FreeTlsIndices();
        THandleCounts Change = Growth(Before, After);
        std::printf("[ handles  ] %d cycles, %s: %ld handles before, %ld after (%s); free TLS indices %lu "
                    "before, %lu after\n",
                    Cycles, Case.Name, Total(Before), Total(After), Text(Change).c_str(), TlsBefore, TlsAfter);
        EXPECT_EQ(TlsAfter, TlsBefore);
        EXPECT_EQ(Change["Thread"], 0);
        if (Case.Start) {
            Change.erase("Event");
            Change.erase("Semaphore");
        }
        std::erase_if(Change, [](const auto &Entry) { return Entry.second == 0; });
        EXPECT_TRUE(Change.empty()) << Text(Change);
    }
}

} // namespace
