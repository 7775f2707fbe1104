// The module's unload on Windows, where its unload hook runs under the
// loader lock and, at a process's exit, after every other thread has been
// ended: a host that unloads the module without Finalize_Plugin leaves it
// loaded with its instance running until Finalize_Plugin, and a host that
// exits in the middle of a request ends with its own exit code, neither
// hanging nor crashing.
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "WinChildProcess.h"
#include "WinLoopback.h"
#include "WithFbServer.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"
#include "support/Wait.h"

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

// The process's private bytes (the committed memory of its own, summed
// over its address space: the system's counter answers 0 under Wine) and
// the bytes of the blocks in use in all its heaps: what a cycle leaves of
// the memory that the module or its runtimes took.
struct TMemory {
    long long Private = 0;
    long long InHeaps = 0;
};

TMemory MemoryInUse()
{
    TMemory Memory;
    SYSTEM_INFO System{};
    GetSystemInfo(&System);
    const char *Address = static_cast<const char *>(System.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION Region{};
    while (Address < System.lpMaximumApplicationAddress && VirtualQuery(Address, &Region, sizeof Region) != 0) {
        if (Region.State == MEM_COMMIT && Region.Type == MEM_PRIVATE)
            Memory.Private += static_cast<long long>(Region.RegionSize);
        Address = static_cast<const char *>(Region.BaseAddress) + Region.RegionSize;
    }
    std::vector<HANDLE> Heaps(GetProcessHeaps(0, nullptr) + 16);
    Heaps.resize(GetProcessHeaps(static_cast<DWORD>(Heaps.size()), Heaps.data()));
    for (HANDLE Heap : Heaps) {
        if (!HeapLock(Heap))
            continue;
        PROCESS_HEAP_ENTRY Entry{};
        while (HeapWalk(Heap, &Entry)) {
            if ((Entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
                Memory.InHeaps += static_cast<long long>(Entry.cbData);
        }
        HeapUnlock(Heap);
    }
    return Memory;
}

// A server that takes connections and never answers them, until Release
// closes every connection it took: a connection attempt to it stalls in
// the attach, with the client waiting for the server's first answer.
class TSilentServer {
public:
    TSilentServer() : FListener(BindLoopback(SOCK_STREAM, 64))
    {
        u_long NonBlocking = 1;
        ioctlsocket(FListener.Socket, FIONBIO, &NonBlocking);
    }
    ~TSilentServer()
    {
        Release();
        closesocket(FListener.Socket);
    }
    TSilentServer(const TSilentServer &) = delete;
    TSilentServer &operator=(const TSilentServer &) = delete;

    uint16_t Port() const { return FListener.Port; }

    // Waits until a client has connected and sent its first request (the
    // attach is waiting for the answer then); false after Limit.
    bool WaitForARequest(std::chrono::milliseconds Limit)
    {
        return WaitUntil(
            [&] {
                TakeWaiting(50);
                for (SOCKET Connection : FTaken) {
                    char Byte = 0;
                    if (recv(Connection, &Byte, 1, MSG_PEEK) > 0)
                        return true;
                }
                return false;
            },
            Limit);
    }

    // Closes every connection taken so far, and those waiting to be taken.
    void Release()
    {
        TakeWaiting(0);
        for (SOCKET Connection : FTaken)
            closesocket(Connection);
        FTaken.clear();
    }

private:
    // Takes the connections waiting on the listener, waiting at most
    // WaitMs for the first one.
    void TakeWaiting(long WaitMs)
    {
        fd_set Readable;
        FD_ZERO(&Readable);
        FD_SET(FListener.Socket, &Readable);
        timeval Wait{0, WaitMs * 1000};
        if (select(0, &Readable, nullptr, nullptr, &Wait) <= 0)
            return;
        for (SOCKET Taken = accept(FListener.Socket, nullptr, nullptr); Taken != INVALID_SOCKET;
             Taken = accept(FListener.Socket, nullptr, nullptr))
            FTaken.push_back(Taken); // non-blocking, as the listener
    }

    TLoopbackSocket FListener;
    std::vector<SOCKET> FTaken;
};

enum class TCycleKind {
    Loaded,  // loaded and unloaded
    Started, // started, one request sent and answered, stopped
    // Started, a request's attach stalled on a server that never answers,
    // stopped during it (the attempt given up), the module freed by the host
    // meanwhile; the server then lets the attempt end, and the attempt's
    // thread unloads the module (FreeLibraryAndExitThread).
    StalledThenUnloadedByTheAttempt,
};

struct TCycleCase {
    const char *Name;
    TCycleKind Kind;
    const char *Database; // the environment variable naming the database
    const char *DBSuffix; // appended to its name
};

const TCycleCase CycleCases[] = {
    {"loaded and unloaded", TCycleKind::Loaded, "KELM_TEST_ROWS_DB", ""},
    {"started, a request answered, stopped", TCycleKind::Started, "KELM_TEST_ROWS_DB", ""},
    // The server refuses the attachment: the request is echoed after an
    // error of the client library, which the module throws and catches.
    {"started, a request on a missing database echoed, stopped", TCycleKind::Started, "KELM_TEST_ROWS_DB",
     ".missing"},
    {"started, the attach stalled, stopped, unloaded by the attempt's thread",
     TCycleKind::StalledThenUnloadedByTheAttempt, "KELM_TEST_ROWS_DB", ""},
};

double KBPerCycle(long long Bytes, int Cycles)
{
    return static_cast<double>(Bytes) / 1024.0 / Cycles;
}

// The number of cycles: KELM_TEST_UNLOAD_CYCLES when set (the long run of
// the README's figures), 100 otherwise.
int CycleCount()
{
    const char *Set = std::getenv("KELM_TEST_UNLOAD_CYCLES");
    return Set != nullptr && std::atoi(Set) > 0 ? std::atoi(Set) : 100;
}

// Load and unload cycles of one copy of the module, each in one of the
// shapes above: none leaves a handle or a TLS index behind (the module
// gives back at its unload what its own code made, the thread library's
// among it, on whichever thread unloads it), and the memory that a cycle
// keeps is far below what the C++ runtime's buffer for exceptions alone
// took at each load before the module released it (about 19 KB on 32 bits,
// 73 KB on 64). The figures show what stays.
TEST(ModuleUnload, LoadAndUnloadCyclesLeaveNoHandleTlsIndexOrRuntimeMemory)
{
    const int Cycles = CycleCount();
    // A generous bound on the heap blocks that a cycle keeps: the records
    // and locks that the thread library took from the C runtime's heap are
    // what stays (a few KB at most); the private bytes, which move by whole
    // pages with every thread's stack, are shown only.
    constexpr long long MemoryBoundPerCycle = 8192;
    WSADATA Data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &Data), 0);
    for (const TCycleCase &Case : CycleCases) {
        SCOPED_TRACE(Case.Name);
        std::optional<TSilentServer> Silent;
        std::string Database = Env(Case.Database) + Case.DBSuffix;
        if (Case.Kind == TCycleKind::StalledThenUnloadedByTheAttempt)
            Database = WithPort(Database, Silent.emplace().Port());
        TTestModule Copy;
        Copy.WriteSettings(SettingsFor(Database));
        Copy.Unload();
        // The recorded replies outlive each instance, which may still reply.
        auto Cycle = [&] {
            Copy.Load();
            switch (Case.Kind) {
            case TCycleKind::Loaded:
                break;
            case TCycleKind::Started:
                Copy.Start();
                Copy.Send(1, Request("Node=3"));
                Copy.RepliesBeforeMarker(2);
                Copy.ClearReplies();
                break;
            case TCycleKind::StalledThenUnloadedByTheAttempt:
                Copy.Start();
                Copy.Send(1, Request("Node=3"));
                ASSERT_TRUE(Silent->WaitForARequest(std::chrono::seconds(60))) << "no attach came";
                Copy.Finalize();
                Copy.FreeWithoutFinalize();
                ASSERT_TRUE(ModuleLoaded(Copy)) << "unloaded under its connection attempt's thread";
                Silent->Release();
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        Silent->Release();
                        return !ModuleLoaded(Copy);
                    },
                    std::chrono::seconds(60)))
                    << "the given-up attempt did not unload the module";
                Copy.ClearReplies();
                return;
            }
            Copy.Unload();
        };
        // The first cycle makes what the process keeps for good (the client
        // library's first load among it).
        Cycle();
        const THandleCounts Before = HandlesByType();
        const DWORD TlsBefore = FreeTlsIndices();
        const TMemory MemoryBefore = MemoryInUse();
        for (int I = 0; I < Cycles && !HasFatalFailure(); ++I)
            Cycle();
        ASSERT_FALSE(HasFatalFailure());
        const TMemory MemoryAfter = MemoryInUse();
        const THandleCounts After = HandlesByType();
        const DWORD TlsAfter = FreeTlsIndices();
        const THandleCounts Change = Growth(Before, After);
        const long long PrivateGrowth = MemoryAfter.Private - MemoryBefore.Private;
        const long long HeapGrowth = MemoryAfter.InHeaps - MemoryBefore.InHeaps;
        std::printf("[ handles  ] %d cycles, %s: %ld handles before, %ld after (%s); free TLS indices %lu "
                    "before, %lu after\n",
                    Cycles, Case.Name, Total(Before), Total(After), Text(Change).c_str(), TlsBefore, TlsAfter);
        std::printf("[ memory   ] %d cycles, %s: private bytes %+lld (%+.1f KB a cycle), heap blocks in use "
                    "%+lld bytes (%+.2f KB a cycle)\n",
                    Cycles, Case.Name, PrivateGrowth, KBPerCycle(PrivateGrowth, Cycles), HeapGrowth,
                    KBPerCycle(HeapGrowth, Cycles));
        EXPECT_EQ(TlsAfter, TlsBefore);
        // Whatever the module made is closed at its unload, so nothing grows
        // with the cycles. The one lock of this program's own that lives
        // through a case's cycles, that of the recorded replies, can add one
        // event: this program's thread library makes a lock's event at the
        // lock's first contention and keeps it.
        THandleCounts Grown = Change;
        if (Grown["Event"] == 1)
            Grown.erase("Event");
        std::erase_if(Grown, [](const auto &Entry) { return Entry.second == 0; });
        EXPECT_TRUE(Grown.empty()) << Text(Change);
        EXPECT_LT(HeapGrowth, MemoryBoundPerCycle * Cycles);
    }
}

} // namespace
