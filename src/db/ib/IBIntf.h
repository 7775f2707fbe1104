// The client library, loaded at run time into one table of functions.
#pragma once

#include <string>

namespace kelm {

// Loads the client library and resolves every function the components use,
// once per process; later calls return at once. Throws EIBClientError naming
// the library, the function and the system's message when the library or one
// of its functions is missing; the next call tries again. Any thread.
void LoadIBClientLibrary();

// The file name that LoadIBClientLibrary loads (KELM_FBCLIENT_LIBRARY unless
// changed).
std::string IBClientLibraryName();

// Test seam: makes the next LoadIBClientLibrary load FileName and resolve the
// table anew from it. A library loaded before stays in the process. Call only
// while no component object exists.
void SetIBClientLibraryName(const std::string &FileName);

} // namespace kelm
