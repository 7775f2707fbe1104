// The private-profile functions over plain files. Every call reads the whole
// file; a write builds the whole new content and puts it in place by renaming
// a fully written temporary file over the old one.
#include "platform/IniProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/FileDescriptor_posix.h"
#include "platform/FilePrimitives.h"
#include "platform/IniText.h"

namespace kelm {

namespace {

// A file the module creates holds a database password in the clear.
constexpr mode_t NewFileMode = 0600;
constexpr std::string_view TempSuffix = ".tmp-XXXXXX";

int OpenRetrying(const char *Name, int Flags) noexcept
{
    int Fd;
    do
        Fd = ::open(Name, Flags | O_CLOEXEC);
    while (Fd < 0 && errno == EINTR);
    return Fd;
}

// Fd when it is a regular file, -1 (and Fd closed) otherwise: a settings
// file that is a FIFO, a device or a folder reads as a missing one.
// Non-blocking: opening a FIFO for reading would wait for a writer.
int OpenRegularFile(const char *Name, int Flags) noexcept
{
    const int Fd = OpenRetrying(Name, Flags | O_NONBLOCK);
    struct stat Info {};
    if (Fd >= 0 && (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode))) {
        ::close(Fd);
        errno = EINVAL;
        return -1;
    }
    if (Fd >= 0)
        ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    return Fd;
}

std::string CutTo(std::string_view Text, std::size_t BufSize)
{
    if (BufSize == 0)
        return {};
    return std::string(Text.substr(0, BufSize - 1));
}

// The file that a write replaces: the target of a symbolic link, so that the
// link stays a link; FileName itself otherwise.
std::string WriteTarget(const std::string &FileName)
{
    struct stat Info {};
    if (::lstat(FileName.c_str(), &Info) != 0 || !S_ISLNK(Info.st_mode))
        return FileName;
    const std::unique_ptr<char, decltype(&std::free)> Resolved(::realpath(FileName.c_str(), nullptr), &std::free);
    return Resolved ? std::string(Resolved.get()) : FileName;
}

// Puts Content into a new file in Target's folder and renames it over
// Target. With Existing, the new file takes its mode and, where the system
// allows, its owner; otherwise it gets NewFileMode.
bool ReplaceFile(const std::string &Target, const std::string &Content, const struct stat *Existing)
{
    std::string Template = Target;
    Template.append(TempSuffix);
    int Fd;
    do
        Fd = ::mkostemp(Template.data(), O_CLOEXEC);
    while (Fd < 0 && errno == EINTR);
    TFileDescriptor File(Fd);
    if (!File.Valid())
        return false;
    TTempFileName Temp(Template);

    const mode_t Mode = Existing != nullptr ? (Existing->st_mode & 07777) : NewFileMode;
    if (::fchmod(File.Get(), Mode) != 0)
        return false;
    if (Existing != nullptr) {
        // Keeping the owner needs the right to give files away; without it
        // the file belongs to whoever writes it.
        [[maybe_unused]] const int Ignored = ::fchown(File.Get(), Existing->st_uid, Existing->st_gid);
    }
    if (!WriteAll(File.Get(), Content) || ::fsync(File.Get()) != 0 || !File.Close())
        return false;
    if (::rename(Temp.Name().c_str(), Target.c_str()) != 0)
        return false;
    Temp.Keep();

    // Make the rename itself durable; the new content is in place already.
    const std::size_t Slash = Target.rfind('/');
    const std::string Folder = Slash == std::string::npos ? "." : Target.substr(0, Slash + 1);
    const TFileDescriptor Dir(OpenRetrying(Folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (Dir.Valid())
        ::fsync(Dir.Get());
    return true;
}

} // namespace

std::string GetPrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Default,
                                    std::size_t BufSize, const std::string &FileName)
{
    const TFileDescriptor File(OpenRegularFile(FileName.c_str(), O_RDONLY));
    std::string Content;
    if (!File.Valid() || !ReadAll(File.Get(), Content))
        return CutTo(IniDefault(Default), BufSize);

    const std::optional<std::string_view> Value = FindIniValue(Content, Section, Key);
    return CutTo(Value ? *Value : IniDefault(Default), BufSize);
}

bool WritePrivateProfileString(std::string_view Section, std::string_view Key, std::string_view Value,
                               const std::string &FileName)
{
    try {
        const std::string Target = WriteTarget(FileName);
        // Opening for writing tells whether the file may be changed at all
        // (read-only, immutable, on a read-only file system, not a regular
        // file) before the rename, which asks only the folder, replaces it.
        const TFileDescriptor File(OpenRegularFile(Target.c_str(), O_RDWR));
        if (!File.Valid() && errno != ENOENT)
            return false;

        std::string Content;
        struct stat Info {};
        if (File.Valid()) {
            if (::fstat(File.Get(), &Info) != 0 || !ReadAll(File.Get(), Content))
                return false;
        }
        const std::string NewContent = WithIniValue(Content, Section, Key, Value);
        if (File.Valid() && NewContent == Content)
            return true;
        return ReplaceFile(Target, NewContent, File.Valid() ? &Info : nullptr);
    } catch (...) {
        return false;
    }
}

} // namespace kelm
