// The socket that one of this process's threads is blocked on, found exactly
// and shut down, so that a library's call that waits on a peer that stopped
// answering returns. Nothing else of the process is looked at or changed.
#pragma once

#include <cstdint>

namespace kelm {

// A thread of this process as the system names it (POSIX: its kernel thread
// id), for ShutDownSocketWaitOf; 0 for none.
using TWaitingThreadId = int64_t;

// The calling thread. Any thread.
TWaitingThreadId CurrentWaitingThreadId() noexcept;

enum class TSocketWaitCut {
    Cut,         // the socket that the thread was blocked on is shut down
    NotWaiting,  // the thread is not blocked in a call on exactly one socket
    Unsupported, // the system does not tell what a thread is blocked on
};

// When Thread is blocked in a system call on one socket (a connect, a
// receive or send, or a poll or select on that one descriptor), shuts that
// socket down in both directions, so that the call returns with an error;
// the descriptor stays open for its owner to close. The socket is read off
// the thread's own call, as the kernel reports it, and the call is read again
// after the socket has been taken hold of: a thread that moved on in between,
// or a descriptor closed and reused meanwhile, is left alone (NotWaiting).
// A thread blocked on anything else (a lock, a pipe, a file, several
// descriptors at once) is never acted on. Any thread but Thread itself.
TSocketWaitCut ShutDownSocketWaitOf(TWaitingThreadId Thread) noexcept;

} // namespace kelm
