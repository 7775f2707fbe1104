// Whole-file reads and writes over each system's file handles, and a file
// that a write made removed unless kept: what the profile functions of both
// systems share. Not for use outside src/platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelm {

// An open file of the system's, as its bits: a descriptor on POSIX, a
// HANDLE on Windows. The caller owns it.
using TFileBits = intptr_t;

// Each system's part: at most Size bytes read from File (the count, 0 at its
// end, -1 on failure) or written to it (the count, -1 on failure), an
// interrupted call tried again; and the file Name removed.
long long ReadSome(TFileBits File, char *Buffer, std::size_t Size) noexcept;
long long WriteSome(TFileBits File, const char *Data, std::size_t Size) noexcept;
bool RemoveFile(const std::string &Name) noexcept;

// Appends everything that remains to be read from File to Content.
bool ReadAll(TFileBits File, std::string &Content);
// Writes all of Data to File.
bool WriteAll(TFileBits File, std::string_view Data) noexcept;

// A file that a write made (a copy, a new settings file), removed at
// destruction unless Keep() was called.
class TTempFileName {
public:
    explicit TTempFileName(std::string Name) noexcept : FName(std::move(Name)) {}
    ~TTempFileName()
    {
        if (!FKept)
            RemoveFile(FName);
    }
    TTempFileName(const TTempFileName &) = delete;
    TTempFileName &operator=(const TTempFileName &) = delete;

    const std::string &Name() const noexcept { return FName; }
    void Keep() noexcept { FKept = true; }

private:
    std::string FName;
    bool FKept = false;
};

} // namespace kelm
