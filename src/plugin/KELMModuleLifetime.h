// The module's lifetime: load, start, stop, process exit and unload, in one
// place (KELMModuleLifetime.cpp, which reads in that order). The entry
// points start and stop the instance through it; the load and unload hooks
// are its own.
#pragma once

#include "kelm/plugin.h"

namespace kelm {

class TKELMSetupManager;

// The running instance, or none while stopped. Any thread; the host never
// overlaps Command_Plugin with a start or a stop.
TKELMSetupManager *RunningInstance() noexcept;

// Starts the instance, unless one runs already (it is kept: two never exist
// at once). Throws, with nothing left running, when it cannot start. Host
// thread (Init_Plugin).
void StartInstance(PluginCallback Callback, uintptr_t UserValue);

// Stops the running instance, if any: the command in hand is finished, the
// rest dropped, and no callback comes after it returns. Host thread
// (Finalize_Plugin). False, with the instance left running, when called on
// the instance's own worker thread (inside the host's callback), which
// cannot wait for itself. Never throws.
bool StopInstance() noexcept;

} // namespace kelm
