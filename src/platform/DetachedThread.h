// Threads that nobody joins, for work whose caller may stop waiting for it
// (a connection attempt that a server never answers).
#pragma once

#include <functional>

namespace kelm {

// Runs Job on a new thread that nobody waits for. The thread keeps the
// module that this code is linked into mapped until it has left the
// module's code, so that a host that unloads the module meanwhile does not
// unmap what the thread still runs: on Windows through a reference to the
// module that the thread drops as it ends (FreeLibraryAndExitThread); on
// POSIX through a thread-exit handler of the module's own, which makes the
// dynamic loader leave the module loaded at a dlclose while the handler is
// pending (the module then stays loaded until the process ends). Job must
// not throw. False when no thread can be started; Job is then not run. Any
// thread, but not a load or unload hook.
bool StartDetachedThread(std::function<void()> Job) noexcept;

// The detached threads of this module that have not ended yet. What an
// ended thread did comes before this call (its count is released as it
// ends): the unload hook asks, so that whatever later reuses the module's
// memory comes after the last work of its threads.
int RunningDetachedThreads() noexcept;

} // namespace kelm
