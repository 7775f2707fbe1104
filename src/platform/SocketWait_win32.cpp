// Windows tells no thread's blocking call to another thread: a socket that a
// library's call waits on cannot be found exactly, so nothing is shut down.
#include "platform/SocketWait.h"

#include <windows.h>

namespace kelm {

TWaitingThreadId CurrentWaitingThreadId() noexcept
{
    return static_cast<TWaitingThreadId>(::GetCurrentThreadId());
}

TSocketWaitCut ShutDownSocketWaitOf(TWaitingThreadId /*Thread*/) noexcept
{
    return TSocketWaitCut::Unsupported;
}

} // namespace kelm
