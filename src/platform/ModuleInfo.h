// Full file names of this module and of the host executable. On Windows
// they are UTF-8, as every file name of the platform layer there (see
// FileSystemNames_win32.h).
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
