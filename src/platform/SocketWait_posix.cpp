// A thread's blocking call as Linux reports it in /proc/self/task/TID/syscall:
// the call's number, its six arguments, then the stack pointer and the
// program counter ("running" or a negative number while it is in no call).
// The descriptor is an argument of the call, or in the poll or select sets
// that the arguments point to, which are read with process_vm_readv (a
// failed read of a set that is gone is an error, not a fault).
#include "platform/SocketWait.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kelm {

namespace {

// What the syscall file says of a thread blocked in a call.
struct TBlockedCall {
    long Number = -1;
    std::array<unsigned long, 6> Arguments{};
    std::string Text; // the whole line, stack pointer and program counter included
};

// The thread's call, none when it is in no call or the file cannot be read.
std::optional<TBlockedCall> ReadBlockedCall(TWaitingThreadId Thread) noexcept
{
    char Path[64];
    std::snprintf(Path, sizeof Path, "/proc/self/task/%" PRId64 "/syscall", Thread);
    const int File = ::open(Path, O_RDONLY | O_CLOEXEC);
    if (File < 0)
        return std::nullopt;
    char Line[256] = {};
    ssize_t Read = 0;
    do
        Read = ::read(File, Line, sizeof Line - 1);
    while (Read < 0 && errno == EINTR);
    ::close(File);
    if (Read <= 0)
        return std::nullopt;
    TBlockedCall Call;
    unsigned long Sp = 0;
    unsigned long Pc = 0;
    auto &A = Call.Arguments;
    if (std::sscanf(Line, "%ld %lx %lx %lx %lx %lx %lx %lx %lx", &Call.Number, &A[0], &A[1], &A[2], &A[3], &A[4],
                    &A[5], &Sp, &Pc) != 9 ||
        Call.Number < 0)
        return std::nullopt;
    try {
        Call.Text.assign(Line, static_cast<std::size_t>(Read));
    } catch (...) {
        return std::nullopt;
    }
    return Call;
}

// Copies Size bytes at Address of this process's memory into Into.
bool ReadOwnMemory(unsigned long Address, void *Into, std::size_t Size) noexcept
{
    iovec Local{Into, Size};
    iovec Remote{reinterpret_cast<void *>(Address), Size};
    return ::process_vm_readv(::getpid(), &Local, 1, &Remote, 1, 0) == static_cast<ssize_t>(Size);
}

constexpr int NoDescriptor = -1;
constexpr unsigned long MostDescriptorsWatched = 1UL << 16;

// The one descriptor of a poll set; NoDescriptor when it holds none or
// several (entries with a negative descriptor are ignored, as the kernel does).
int OnlyPolled(unsigned long Set, unsigned long Count) noexcept
{
    if (Count == 0 || Count > MostDescriptorsWatched)
        return NoDescriptor;
    try {
        std::vector<pollfd> Polls(Count);
        if (!ReadOwnMemory(Set, Polls.data(), Count * sizeof(pollfd)))
            return NoDescriptor;
        int Found = NoDescriptor;
        for (const pollfd &Poll : Polls) {
            if (Poll.fd < 0 || Poll.fd == Found)
                continue;
            if (Found != NoDescriptor)
                return NoDescriptor;
            Found = Poll.fd;
        }
        return Found;
    } catch (...) {
        return NoDescriptor;
    }
}

// The one descriptor set in the select sets at Sets (null pointers are
// empty sets) below Count; NoDescriptor when they hold none or several.
int OnlySelected(unsigned long Count, const unsigned long *Sets) noexcept
{
    constexpr unsigned long WordBits = sizeof(unsigned long) * CHAR_BIT;
    if (Count == 0 || Count > MostDescriptorsWatched)
        return NoDescriptor;
    try {
        std::vector<unsigned long> Words((Count + WordBits - 1) / WordBits);
        int Found = NoDescriptor;
        for (int I = 0; I < 3; ++I) {
            if (Sets[I] == 0)
                continue;
            if (!ReadOwnMemory(Sets[I], Words.data(), Words.size() * sizeof(unsigned long)))
                return NoDescriptor;
            for (unsigned long Descriptor = 0; Descriptor < Count; ++Descriptor) {
                if ((Words[Descriptor / WordBits] >> (Descriptor % WordBits) & 1UL) == 0 ||
                    static_cast<int>(Descriptor) == Found)
                    continue;
                if (Found != NoDescriptor)
                    return NoDescriptor;
                Found = static_cast<int>(Descriptor);
            }
        }
        return Found;
    } catch (...) {
        return NoDescriptor;
    }
}

// The descriptor that Call waits on, NoDescriptor for a call that waits on
// none or on several.
int WaitedDescriptor(const TBlockedCall &Call) noexcept
{
    const auto &A = Call.Arguments;
    switch (Call.Number) {
    case SYS_connect:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_read:
    case SYS_readv:
    case SYS_write:
    case SYS_writev:
        return A[0] <= INT_MAX ? static_cast<int>(A[0]) : NoDescriptor;
#ifdef SYS_poll
    case SYS_poll:
#endif
    case SYS_ppoll:
        return OnlyPolled(A[0], A[1]);
#ifdef SYS_select
    case SYS_select:
#endif
    case SYS_pselect6:
        return OnlySelected(A[0], &A[1]);
    default:
        return NoDescriptor;
    }
}

bool SameFile(const struct stat &One, const struct stat &Other) noexcept
{
    return One.st_dev == Other.st_dev && One.st_ino == Other.st_ino;
}

} // namespace

TWaitingThreadId CurrentWaitingThreadId() noexcept
{
    return static_cast<TWaitingThreadId>(::gettid());
}

TSocketWaitCut ShutDownSocketWaitOf(TWaitingThreadId Thread) noexcept
{
    if (Thread <= 0 || Thread == CurrentWaitingThreadId())
        return TSocketWaitCut::NotWaiting;
    const std::optional<TBlockedCall> Before = ReadBlockedCall(Thread);
    if (!Before) // a kernel without the file tells nothing; a thread that runs waits on nothing
        return ::access("/proc/self/syscall", R_OK) != 0 ? TSocketWaitCut::Unsupported : TSocketWaitCut::NotWaiting;
    const int Descriptor = WaitedDescriptor(*Before);
    if (Descriptor == NoDescriptor)
        return TSocketWaitCut::NotWaiting;
    // Held by a descriptor of this code's own, the socket stays the same
    // whatever happens to the thread's descriptor number from here on.
    const int Held = ::fcntl(Descriptor, F_DUPFD_CLOEXEC, 0);
    if (Held < 0)
        return TSocketWaitCut::NotWaiting;
    struct stat HeldFile {};
    struct stat ThreadsFile {};
    bool Same = ::fstat(Held, &HeldFile) == 0 && S_ISSOCK(HeldFile.st_mode);
    if (Same) {
        // Still in the very same call (the same arguments, stack and program
        // counter), on the same descriptor, which still names the held socket.
        const std::optional<TBlockedCall> After = ReadBlockedCall(Thread);
        Same = After && After->Text == Before->Text && WaitedDescriptor(*After) == Descriptor &&
               ::fstat(Descriptor, &ThreadsFile) == 0 && SameFile(HeldFile, ThreadsFile);
    }
    const bool Cut = Same && ::shutdown(Held, SHUT_RDWR) == 0;
    ::close(Held);
    return Cut ? TSocketWaitCut::Cut : TSocketWaitCut::NotWaiting;
}

} // namespace kelm
