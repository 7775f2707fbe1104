/*
 * Supplies the POSIX side of the folder walk, the whole-file transfers and the appending of
 * blocks. Opens, reads and writes interrupted by a signal are repeated here, so callers see only
 * final results.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor_posix.h"
#include "platform/FilePrimitives.h"
#include "platform/FileSystemPrimitives.h"

namespace kelm {

TPathKind PathKind(const std::string &Path) noexcept
{
    struct stat Info {};
    // stat follows symbolic links, so a link to a folder counts as a folder and a dangling link as
    // missing.
    if (::stat(Path.c_str(), &Info) == 0)
        return S_ISDIR(Info.st_mode) ? TPathKind::Directory : TPathKind::Other;
    // Other errors, such as a denied search or a file used as a parent, become Unknown, which
    // stops the walk instead of trying to create the folder.
    return errno == ENOENT ? TPathKind::Missing : TPathKind::Unknown;
}

bool MakeFolder(const std::string &Path) noexcept
{
    if (::mkdir(Path.c_str(), 0777) == 0)
        return true;
    // EEXIST is also reported when a plain file has the name, so the kind is checked.
    return errno == EEXIST && PathKind(Path) == TPathKind::Directory;
}

bool IsPathDelimiter(char C) noexcept
{
    return C == '/';
}

std::size_t RootLength(const std::string &Path) noexcept
{
    // "/a" gives 1 and "a/b" gives 0, so a relative path is walked from its first name.
    return !Path.empty() && Path[0] == '/' ? 1 : 0;
}

long long ReadSome(TFileBits File, char *Buffer, std::size_t Size) noexcept
{
    ssize_t Count;
    do
        Count = ::read(static_cast<int>(File), Buffer, Size);
    while (Count < 0 && errno == EINTR);
    return Count;
}

long long WriteSome(TFileBits File, const char *Data, std::size_t Size) noexcept
{
    ssize_t Count;
    do
        Count = ::write(static_cast<int>(File), Data, Size);
    while (Count < 0 && errno == EINTR);
    return Count;
}

bool RemoveFile(const std::string &Name) noexcept
{
    return ::unlink(Name.c_str()) == 0;
}

bool AppendToFile(const std::string &FileName, const char *Data, std::size_t Size) noexcept
{
    int Fd;
    do
        Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    while (Fd < 0 && errno == EINTR);
    const TFileDescriptor File(Fd);
    if (!File.Valid())
        return false;

    // With O_APPEND the system moves to the end and writes as one step, so
    // blocks of concurrent appenders neither overlap nor overwrite each other.
    ssize_t Written;
    // EINTR means that nothing was written, so the retry cannot append the block twice.
    do
        Written = ::write(File.Get(), Data, Size);
    while (Written < 0 && errno == EINTR);
    return Written >= 0;
}

} // namespace kelm
