// This module's own folder and file name.
#pragma once

#include <string>

namespace kelm {

// Folder part of this module's full file name, with its trailing delimiter;
// empty when the system cannot tell.
std::string GetModulePath();
// File-name part of the same name, extension included; empty on failure.
std::string GetModuleName();

} // namespace kelm
