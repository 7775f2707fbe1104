// The INI-file object over the system's private-profile functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm {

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

    // A text is written so that ReadString gives it back exactly (in quotes
    // when it has blanks at either end or quotes around it). Each throws
    // std::runtime_error("Unable to write to <FileName>") when the write
    // fails.
    void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    void WriteInteger(std::string_view Section, std::string_view Key, int32_t Value);
    void WriteBool(std::string_view Section, std::string_view Key, bool Value);

private:
    std::string FFileName;
};

} // namespace kelm
