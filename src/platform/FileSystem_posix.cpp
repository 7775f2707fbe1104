#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/FileDescriptor_posix.h"

namespace kelm {

namespace {

constexpr const char *UnableToCreateDirectory = "Unable to create directory";

enum class TPathKind { Directory, Other, Missing, Unknown };

TPathKind KindOf(const std::string &Path) noexcept
{
    struct stat Info {};
    if (::stat(Path.c_str(), &Info) == 0)
        return S_ISDIR(Info.st_mode) ? TPathKind::Directory : TPathKind::Other;
    return errno == ENOENT ? TPathKind::Missing : TPathKind::Unknown;
}

// Creates the one folder Path whose parent exists. True when Path is a
// folder afterwards, also when another process made it first.
bool MakeFolder(const std::string &Path) noexcept
{
    if (::mkdir(Path.c_str(), 0777) == 0)
        return true;
    return errno == EEXIST && KindOf(Path) == TPathKind::Directory;
}

} // namespace

bool ForceDirectories(const std::string &Dir)
{
    if (Dir.empty())
        throw std::runtime_error(UnableToCreateDirectory);

    std::string Path = Dir;
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();

    switch (KindOf(Path)) {
    case TPathKind::Directory:
        return true;
    case TPathKind::Other:
        return false;
    case TPathKind::Missing:
    case TPathKind::Unknown:
        break;
    }

    // Walk down from the top, creating each missing folder in turn.
    for (std::size_t End = 1; End <= Path.size(); ++End) {
        if (End < Path.size() && Path[End] != '/')
            continue;
        if (Path[End - 1] == '/')
            continue; // a doubled delimiter names the same folder again
        const std::string Part = Path.substr(0, End);
        switch (KindOf(Part)) {
        case TPathKind::Directory:
            continue;
        case TPathKind::Missing:
            if (!MakeFolder(Part))
                return false;
            continue;
        case TPathKind::Other:
        case TPathKind::Unknown:
            return false;
        }
    }
    return KindOf(Path) == TPathKind::Directory;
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
    do
        Written = ::write(File.Get(), Data, Size);
    while (Written < 0 && errno == EINTR);
    return Written >= 0;
}

} // namespace kelm
