#include "platform/FileSystem.h"

#include <stdexcept>

#include "platform/FilePrimitives.h"
#include "platform/FileSystemPrimitives.h"

namespace kelm {

namespace {

constexpr const char *UnableToCreateDirectory = "Unable to create directory";

} // namespace

bool ForceDirectories(const std::string &Dir)
{
    if (Dir.empty())
        throw std::runtime_error(UnableToCreateDirectory);

    std::string Path = Dir;
    const std::size_t Root = RootLength(Path);
    // Trailing delimiters go, but never part of the root: "/a//" becomes "/a", while "/" stays
    // whole.
    while (Path.size() > Root && Path.size() > 1 && IsPathDelimiter(Path.back()))
        Path.pop_back();
    if (Path.size() <= Root)
        return PathKind(Path) == TPathKind::Directory;

    switch (PathKind(Path)) {
    case TPathKind::Directory:
        return true;
    case TPathKind::Other:
        return false;
    // Unknown does not fail yet: the walk checks each ancestor and stops at the first it cannot
    // identify or create.
    case TPathKind::Missing:
    case TPathKind::Unknown:
        break;
    }

    // Walk down from the root, creating each missing folder in turn.
    for (std::size_t End = Root + 1; End <= Path.size(); ++End) {
        // For "/a/b" Root is 1 and End stops at 2 and 4, giving "/a", then "/a/b"; the last name
        // ends at the string's end, not at a delimiter.
        if (End < Path.size() && !IsPathDelimiter(Path[End]))
            continue;
        if (IsPathDelimiter(Path[End - 1]))
            continue; // a doubled delimiter names the same folder again
        const std::string Part = Path.substr(0, End);
        switch (PathKind(Part)) {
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
    return PathKind(Path) == TPathKind::Directory;
}

bool DirectoryExists(const std::string &Dir) noexcept
{
    try {
        std::string Path = Dir;
        const std::size_t Root = RootLength(Path);
        while (Path.size() > Root && Path.size() > 1 && IsPathDelimiter(Path.back()))
            Path.pop_back();
        return !Path.empty() && PathKind(Path) == TPathKind::Directory;
    } catch (...) {
        return false;
    }
}

bool ReadAll(TFileBits File, std::string &Content)
{
    char Buffer[8192];
    for (;;) {
        const long long Count = ReadSome(File, Buffer, sizeof Buffer);
        // Blocks read before a failure stay in Content.
        if (Count < 0)
            return false;
        if (Count == 0)
            return true;
        Content.append(Buffer, static_cast<std::size_t>(Count));
    }
}

bool WriteAll(TFileBits File, std::string_view Data) noexcept
{
    while (!Data.empty()) {
        const long long Count = WriteSome(File, Data.data(), Data.size());
        // A count of zero is a failure too, since repeating a write that makes no progress could
        // loop forever.
        if (Count <= 0)
            return false;
        Data.remove_prefix(static_cast<std::size_t>(Count));
    }
    return true;
}

} // namespace kelm
