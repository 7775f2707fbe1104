// The private-profile INI functions and the INI-file object over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelm {

// Reads Key of Section in FileName. A missing file, section or key gives
// Default; a present key with an empty value gives the empty string. The
// result is cut to BufSize-1 bytes (Default too). Section and key names match
// without regard to ASCII case; the first matching section and key win;
// blanks around names and values are trimmed and a value enclosed in matching
// quotes loses them. LF and CRLF line ends are read alike.
std::string GetPrivateProfileString(std::string_view Section, std::string_view Key,
                                    std::string_view Default, std::size_t BufSize,
                                    const std::string &FileName);

// Writes Key=Value into Section of FileName: creates the file (readable and
// writable by its owner only), appends a missing section at the end and a
// missing key at the end of its section, or replaces the value of the
// existing key line, keeping every other byte of the file. New lines take the
// file's own line end. The file is replaced as a whole (a temporary file in
// the same folder renamed over it, the old file's mode kept), so a failure
// never leaves it half-written. A write that would change nothing leaves the
// file untouched; through a symbolic link the link's target is replaced.
// Returns false, with the file as it was, when the file cannot be opened for
// writing or its folder does not allow the replacement.
bool WritePrivateProfileString(std::string_view Section, std::string_view Key,
                               std::string_view Value, const std::string &FileName);

// An INI file named FileName. Creating the object does not touch the file.
class TIniFile {
public:
    explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

    const std::string &FileName() const noexcept { return FFileName; }

    // A text of at most 2047 bytes.
    std::string ReadString(std::string_view Section, std::string_view Key,
                           std::string_view Default) const;
    // A text longer than two characters beginning with "0x" or "0X" gets
    // those two characters replaced by '$'; then TryStrToInt; Default when it
    // does not convert.
    int32_t ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const;
    // ReadInteger with Default as 1 or 0; true when not 0.
    bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

    // Each throws std::runtime_error("Unable to write to <FileName>") when
    // the write fails.
    void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    void WriteInteger(std::string_view Section, std::string_view Key, int32_t Value);
    void WriteBool(std::string_view Section, std::string_view Key, bool Value);

private:
    std::string FFileName;
};

} // namespace kelm
