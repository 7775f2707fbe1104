// Whole-file reads and writes for tests, and the files of a folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The names of the files (not the folders) in Folder, sorted; none when it
// cannot be read.
inline std::vector<std::string> FilesIn(const std::string &Folder)
{
    std::vector<std::string> Names;
    std::error_code Error;
    for (const auto &Entry : std::filesystem::directory_iterator(Folder, Error))
        if (!Entry.is_directory(Error))
            Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

} // namespace kelm::test
