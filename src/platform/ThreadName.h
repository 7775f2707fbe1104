// A name for a thread of the module's own, as the system's tools show it
// (top -H, ps -T, a debugger), so that an operator tells it from the host's.
#pragma once

namespace kelm {

// Names the calling thread; the system keeps at most 15 characters of Name.
// Nothing where the system has no thread names. Any thread of the module's.
void NameCurrentThread(const char *Name) noexcept;

} // namespace kelm
