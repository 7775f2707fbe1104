// The module's record of the TLS indices and handles that its own code makes
// (ModuleLedger_win32.h). The link sends each call of the module's code to
// one of the imports below (TlsAlloc, TlsFree, CreateEventA,
// CreateSemaphoreA, DuplicateHandle, CloseHandle) through the functions
// here, which call the system's and note what it gave or took. Only values
// that the module's own calls received are ever noted, so the release at
// unload frees nothing of the host's, of another module's or of a library
// loaded beside the module, and it needs no knowledge of which part of the
// module made what. No handle that the module's code makes leaves the
// module: every one is closed by the module's code (through CloseHandle
// here) or still held by it at unload.
#include "platform/ModuleLedger_win32.h"

#include <windows.h>

#include <cstddef>

namespace kelm {

namespace {

// What the module holds at once stays far below these: a few handles per
// lock, condition variable and thread record, one TLS index. A value made
// while its list is full is not noted: it is left as the module leaves it.
constexpr std::size_t HandleCapacity = 4096;
constexpr std::size_t TlsIndexCapacity = 64;

// Zero-initialised, so usable by the first call of the module's code
// (thread-library callbacks run before any constructor). An SRW lock needs
// no system object of its own.
struct TLedger {
    SRWLOCK Lock;       // guards every field below
    bool Released;      // after the release: nothing more is noted
    std::size_t HandleCount;
    HANDLE Handles[HandleCapacity];
    std::size_t TlsIndexCount;
    DWORD TlsIndices[TlsIndexCapacity];
};
constinit TLedger Ledger{};

class TLedgerGuard {
public:
    TLedgerGuard() noexcept { ::AcquireSRWLockExclusive(&Ledger.Lock); }
    ~TLedgerGuard() { ::ReleaseSRWLockExclusive(&Ledger.Lock); }
    TLedgerGuard(const TLedgerGuard &) = delete;
    TLedgerGuard &operator=(const TLedgerGuard &) = delete;
};

template <typename T, std::size_t N>
void Note(T (&List)[N], std::size_t &Count, T Value) noexcept
{
    const TLedgerGuard Guard;
    if (!Ledger.Released && Count < N)
        List[Count++] = Value;
}

// Takes one Value off the list (the last one noted of that value).
template <typename T, std::size_t N>
void Forget(T (&List)[N], std::size_t &Count, T Value) noexcept
{
    const TLedgerGuard Guard;
    for (std::size_t I = Count; I > 0; --I) {
        if (List[I - 1] == Value) {
            List[I - 1] = List[--Count];
            return;
        }
    }
}

void NoteHandle(HANDLE Handle) noexcept
{
    if (Handle != nullptr && Handle != INVALID_HANDLE_VALUE)
        Note(Ledger.Handles, Ledger.HandleCount, Handle);
}

void ForgetHandle(HANDLE Handle) noexcept
{
    Forget(Ledger.Handles, Ledger.HandleCount, Handle);
}

bool IsThisProcess(HANDLE Process) noexcept
{
    return Process == ::GetCurrentProcess() || ::GetProcessId(Process) == ::GetCurrentProcessId();
}

} // namespace

} // namespace kelm

// The import pointers: ld's --wrap gives the module's references to
// __imp_X the pointer __wrap___imp_X below, and __real___imp_X is the
// import itself. The 32-bit names carry the C prefix and the stdcall
// argument bytes.
#if defined(_WIN64)
#define KELM_IMPORT(Kind, Name, Bytes) "__" #Kind "___imp_" #Name
#else
#define KELM_IMPORT(Kind, Name, Bytes) "___" #Kind "__imp__" #Name "@" #Bytes
#endif
#define KELM_WRAPPED_IMPORT(Name, Bytes)                                                                             \
    extern "C" decltype(&::Name) Real##Name asm(KELM_IMPORT(real, Name, Bytes));                                   \
    extern "C" decltype(&::Name) Wrapped##Name asm(KELM_IMPORT(wrap, Name, Bytes));                                \
    decltype(&::Name) Wrapped##Name = &kelm::Noted##Name

namespace kelm {
namespace {

DWORD WINAPI NotedTlsAlloc();
BOOL WINAPI NotedTlsFree(DWORD Index);
HANDLE WINAPI NotedCreateEventA(LPSECURITY_ATTRIBUTES Attributes, BOOL ManualReset, BOOL InitialState, LPCSTR Name);
HANDLE WINAPI NotedCreateSemaphoreA(LPSECURITY_ATTRIBUTES Attributes, LONG InitialCount, LONG MaximumCount,
                                    LPCSTR Name);
BOOL WINAPI NotedDuplicateHandle(HANDLE SourceProcess, HANDLE Source, HANDLE TargetProcess, LPHANDLE Target,
                                 DWORD Access, BOOL Inherit, DWORD Options);
BOOL WINAPI NotedCloseHandle(HANDLE Handle);

} // namespace
} // namespace kelm

KELM_WRAPPED_IMPORT(TlsAlloc, 0);
KELM_WRAPPED_IMPORT(TlsFree, 4);
KELM_WRAPPED_IMPORT(CreateEventA, 16);
KELM_WRAPPED_IMPORT(CreateSemaphoreA, 16);
KELM_WRAPPED_IMPORT(DuplicateHandle, 28);
KELM_WRAPPED_IMPORT(CloseHandle, 4);

namespace kelm {

namespace {

// Each keeps the system's last error as the system's call left it.

DWORD WINAPI NotedTlsAlloc()
{
    const DWORD Index = RealTlsAlloc();
    if (Index != TLS_OUT_OF_INDEXES) {
        const DWORD LastError = ::GetLastError();
        Note(Ledger.TlsIndices, Ledger.TlsIndexCount, Index);
        ::SetLastError(LastError);
    }
    return Index;
}

// Forgotten first: once the system has it back, another module may get the
// same index.
BOOL WINAPI NotedTlsFree(DWORD Index)
{
    Forget(Ledger.TlsIndices, Ledger.TlsIndexCount, Index);
    return RealTlsFree(Index);
}

HANDLE WINAPI NotedCreateEventA(LPSECURITY_ATTRIBUTES Attributes, BOOL ManualReset, BOOL InitialState, LPCSTR Name)
{
    const HANDLE Event = RealCreateEventA(Attributes, ManualReset, InitialState, Name);
    const DWORD LastError = ::GetLastError();
    NoteHandle(Event);
    ::SetLastError(LastError);
    return Event;
}

HANDLE WINAPI NotedCreateSemaphoreA(LPSECURITY_ATTRIBUTES Attributes, LONG InitialCount, LONG MaximumCount,
                                    LPCSTR Name)
{
    const HANDLE Semaphore = RealCreateSemaphoreA(Attributes, InitialCount, MaximumCount, Name);
    const DWORD LastError = ::GetLastError();
    NoteHandle(Semaphore);
    ::SetLastError(LastError);
    return Semaphore;
}

// A source closed by the duplication (DUPLICATE_CLOSE_SOURCE, closed even
// when the call fails) is forgotten first; a handle made in this process is
// noted.
BOOL WINAPI NotedDuplicateHandle(HANDLE SourceProcess, HANDLE Source, HANDLE TargetProcess, LPHANDLE Target,
                                 DWORD Access, BOOL Inherit, DWORD Options)
{
    if ((Options & DUPLICATE_CLOSE_SOURCE) != 0 && IsThisProcess(SourceProcess))
        ForgetHandle(Source);
    const BOOL Made = RealDuplicateHandle(SourceProcess, Source, TargetProcess, Target, Access, Inherit, Options);
    const DWORD LastError = ::GetLastError();
    if (Made && Target != nullptr && IsThisProcess(TargetProcess))
        NoteHandle(*Target);
    ::SetLastError(LastError);
    return Made;
}

BOOL WINAPI NotedCloseHandle(HANDLE Handle)
{
    ForgetHandle(Handle);
    return RealCloseHandle(Handle);
}

} // namespace

void ReleaseModuleLedger() noexcept
{
    const DWORD LastError = ::GetLastError();
    std::size_t HandleCount = 0;
    std::size_t TlsIndexCount = 0;
    {
        const TLedgerGuard Guard;
        Ledger.Released = true;
        HandleCount = Ledger.HandleCount;
        TlsIndexCount = Ledger.TlsIndexCount;
        Ledger.HandleCount = 0;
        Ledger.TlsIndexCount = 0;
    }
    // Nothing is noted after the release: the lists are read outside the
    // lock.
    for (std::size_t I = 0; I < HandleCount; ++I)
        RealCloseHandle(Ledger.Handles[I]);
    for (std::size_t I = 0; I < TlsIndexCount; ++I)
        RealTlsFree(Ledger.TlsIndices[I]);
    ::SetLastError(LastError);
}

} // namespace kelm
