// Constants of the plug-in interface shared with hosts.
#pragma once

#include <cstdint>

namespace kelm {

// The plug-in name handed to the host; static storage for the module's life.
inline constexpr char PluginName[] = "KELMSetup";

// The first byte of a command buffer.
inline constexpr uint8_t CommandSetupRequest = 1;
inline constexpr uint8_t CommandIgnored = 2;

} // namespace kelm
