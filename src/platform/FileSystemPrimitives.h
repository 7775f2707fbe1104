// What each system's FileSystem file gives the folder walk of FileSystem.cpp.
// Not for use outside src/platform.
#pragma once

#include <cstddef>
#include <string>

namespace kelm {

enum class TPathKind { Directory, Other, Missing, Unknown };

TPathKind PathKind(const std::string &Path) noexcept;
// Creates the one folder Path whose parent exists. True when Path is a
// folder afterwards, also when another process made it first.
bool MakeFolder(const std::string &Path) noexcept;
// Whether C separates the names of a path.
bool IsPathDelimiter(char C) noexcept;
// Length of the part of Path that names a root and is never created ("/";
// on Windows "C:\", "\\server\share\" and the like).
std::size_t RootLength(const std::string &Path) noexcept;

} // namespace kelm
