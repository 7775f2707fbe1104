// Full file names of this module and of the host executable.
#pragma once

#include <string>

namespace kelm {

// The absolute file name of the shared library (or program) this code is
// linked into, also when the host loaded it by a relative name. Empty when
// the system cannot tell.
std::string ModuleFullPath();
// The absolute file name of the process's main executable. Empty when the
// system cannot tell.
std::string HostExeFullPath();
// The current process's id.
long CurrentProcessId() noexcept;

} // namespace kelm
