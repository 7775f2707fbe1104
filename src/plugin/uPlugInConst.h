// Constants of the plug-in interface shared with hosts.
#pragma once

#include <cstdint>

#include "kelm/plugin.h"

namespace kelm {

// The plug-in name handed to the host; static storage for the module's life.
inline constexpr char PluginName[] = "KELMSetup";

// The first byte of a command buffer.
inline constexpr uint8_t CommandSetupRequest = KELM_COMMAND_SETUP_REQUEST;
inline constexpr uint8_t CommandIgnored = KELM_COMMAND_IGNORED;

} // namespace kelm
