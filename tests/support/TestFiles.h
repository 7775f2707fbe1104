// Whole-file reads and writes for tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelm::test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string &Name)
{
    std::ifstream In(Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Replaces the file's content by Bytes; throws when it cannot be written.
inline void WriteFile(const std::string &Name, std::string_view Bytes)
{
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out)
        throw std::runtime_error("cannot write " + Name);
}

// Copies the file From to To, replacing it, with From's permissions.
inline void CopyFile(const std::string &From, const std::string &To)
{
    std::filesystem::copy_file(From, To, std::filesystem::copy_options::overwrite_existing);
}

// The permission bits of the file, 0 when it does not exist.
inline mode_t ModeOf(const std::string &Name)
{
    struct stat Info {};
    return ::stat(Name.c_str(), &Info) == 0 ? (Info.st_mode & 07777) : 0;
}

} // namespace kelm::test
