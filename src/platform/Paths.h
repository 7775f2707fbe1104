// File-name parts, with this system's path delimiters.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

// The characters that end a folder part: '/' here.
std::string_view PathDelimiters() noexcept;

// Everything up to and including the last path delimiter; empty when there is none.
std::string ExtractFilePath(std::string_view FileName);
// Everything after the last path delimiter.
std::string ExtractFileName(std::string_view FileName);
// FileName with the extension of its file-name part (what follows the last
// full stop there) replaced by Extension, or Extension appended when the
// file-name part has no full stop. Extension includes its full stop.
std::string ChangeFileExt(std::string_view FileName, std::string_view Extension);

} // namespace kelm
