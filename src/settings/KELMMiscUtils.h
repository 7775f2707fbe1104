// This module's own folder and file name.
#pragma once

#include <string>

namespace kelm {

// Keeps this module's full file name as it is now for GetModulePath and
// GetModuleName: the load hook calls it, so that a module whose folder is
// renamed or moved while it is loaded keeps the names it was loaded under.
// Without it (a program that links the code), the names are asked each
// time.
void RememberModuleFileName() noexcept;

// Folder part of this module's full file name, with its trailing delimiter;
// empty when the system cannot tell.
std::string GetModulePath();
// File-name part of the same name, extension included; empty on failure.
std::string GetModuleName();

} // namespace kelm
