// The module log object and the names it is made from.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

class tUniLog;

// The module log; none until CreateModuleLog succeeds.
extern tUniLog *ModuleLog;

// File-name parts of the host executable and of this module, set by
// CreateModuleLog, empty before; passed to the log server with every line.
std::string &HostExeName();
std::string &ModuleFileName();

// The log-server name for this module from the host's INI file, or empty.
std::string ReadLogServerName();
// The date/time pattern of the module log's files,
// "<host folder>Logs/YYYY_MM_DD/HH_<module file>.log", whose expansion gives
// HostFolder and ModuleFile exactly as they stand, whatever they hold.
std::string ModuleLogPattern(std::string_view HostFolder, std::string_view ModuleFile);

} // namespace kelm
