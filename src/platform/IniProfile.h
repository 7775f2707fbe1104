// The system's private-profile functions: one key of one section of an INI
// file, read or written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

// Reads Key of Section in FileName. A missing file, section or key gives
// Default; a present key with an empty value gives the empty string. The
// result is cut to BufSize-1 bytes (Default too). How the file's text is read
// is the system's rule (IniText.h states it for the systems without profile
// functions of their own).
std::string GetPrivateProfileString(std::string_view Section, std::string_view Key,
                                    std::string_view Default, std::size_t BufSize,
                                    const std::string &FileName);

// Writes Key=Value into Section of FileName, creating the file, the section
// or the key when missing and otherwise replacing the key's value. A new
// file is readable and writable by its owner only. Returns false when the
// file cannot be written. A failure leaves the file as it was, never
// half-written, except where the system cannot replace the file in one
// step (Windows: another program holds it open; see IniProfile_win32.cpp,
// which also says how readers and writers of one file in several processes
// take turns).
bool WritePrivateProfileString(std::string_view Section, std::string_view Key,
                               std::string_view Value, const std::string &FileName);

} // namespace kelm
