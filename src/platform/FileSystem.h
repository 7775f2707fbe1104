// Folders and appending to files.
#pragma once

#include <cstddef>
#include <string>

namespace kelm {

// Makes sure that the folder Dir exists, creating it and every missing
// folder above it. Returns true when it exists afterwards (an existing folder
// or a root counts), false when it could not be made (a file stands in the
// way, access is denied). Throws std::runtime_error("Unable to create
// directory") for an empty Dir.
bool ForceDirectories(const std::string &Dir);

// True when Dir (with or without a final delimiter) names an existing
// folder; false when it is missing, is not a folder, or cannot be asked about.
bool DirectoryExists(const std::string &Dir) noexcept;

// Appends Size bytes to the file FileName in one write, creating the file
// when it is missing. Concurrent appenders (threads or processes) never mix
// or lose each other's blocks. Returns true when the write call succeeded.
bool AppendToFile(const std::string &FileName, const char *Data, std::size_t Size) noexcept;

} // namespace kelm
