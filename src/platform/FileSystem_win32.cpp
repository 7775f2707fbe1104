#include "platform/FileSystem.h"
#include "platform/FilePrimitives.h"
#include "platform/FileSystemPrimitives.h"

#include <windows.h>

namespace kelm {

bool IsPathDelimiter(char C) noexcept
{
    return C == '\\' || C == '/';
}

TPathKind PathKind(const std::string &Path) noexcept
{
    const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
    if (Attributes != INVALID_FILE_ATTRIBUTES)
        return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TPathKind::Directory : TPathKind::Other;
    const DWORD Error = ::GetLastError();
    return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ? TPathKind::Missing : TPathKind::Unknown;
}

bool MakeFolder(const std::string &Path) noexcept
{
    if (::CreateDirectoryA(Path.c_str(), nullptr))
        return true;
    return ::GetLastError() == ERROR_ALREADY_EXISTS && PathKind(Path) == TPathKind::Directory;
}

// "C:", "C:\", "\" (the current drive's root), "\\server\share\" and the
// "\\?\" and "\\.\" prefixes with what they lead in.
std::size_t RootLength(const std::string &Path) noexcept
{
    if (Path.size() >= 2 && Path[1] == ':')
        return Path.size() >= 3 && IsPathDelimiter(Path[2]) ? 3 : 2;
    if (Path.size() >= 2 && IsPathDelimiter(Path[0]) && IsPathDelimiter(Path[1])) {
        std::size_t Start = 2;
        if (Path.size() >= 4 && (Path[2] == '?' || Path[2] == '.') && IsPathDelimiter(Path[3])) {
            Start = 4;
            if (Path.size() >= Start + 2 && Path[Start + 1] == ':') // \\?\C:\...
                return Path.size() >= Start + 3 && IsPathDelimiter(Path[Start + 2]) ? Start + 3 : Start + 2;
        }
        // Server and share, or the device name after \\.\ or \\?\UNC\...
        std::size_t Parts = Path.compare(Start, 4, "UNC\\") == 0 ? 3 : 2;
        std::size_t I = Start;
        while (I < Path.size() && Parts > 0) {
            if (IsPathDelimiter(Path[I]))
                --Parts;
            ++I;
        }
        return I;
    }
    return IsPathDelimiter(Path[0]) ? 1 : 0;
}

long long ReadSome(TFileBits File, char *Buffer, std::size_t Size) noexcept
{
    DWORD Count = 0;
    const DWORD Length = Size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(Size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(File), Buffer, Length, &Count, nullptr))
        return -1;
    return Count;
}

long long WriteSome(TFileBits File, const char *Data, std::size_t Size) noexcept
{
    DWORD Count = 0;
    const DWORD Length = Size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(Size);
    if (!::WriteFile(reinterpret_cast<HANDLE>(File), Data, Length, &Count, nullptr))
        return -1;
    return Count;
}

bool RemoveFile(const std::string &Name) noexcept
{
    return ::DeleteFileA(Name.c_str()) != FALSE;
}

bool AppendToFile(const std::string &FileName, const char *Data, std::size_t Size) noexcept
{
    // With FILE_SHARE_WRITE another appender (a thread, or a second process
    // with the same log) opens the file at the same time instead of failing
    // and losing its line. A handle with FILE_APPEND_DATA and without
    // FILE_WRITE_DATA writes at the end of the file whatever its position,
    // and Windows moves to the end and writes as one step; Wine does not (it
    // asks for the size, then writes there, so two appenders can write at the
    // same offset). The appenders therefore also take turns: each holds an
    // exclusive lock on one byte far beyond any end of file (where nothing is
    // ever read or written) from moving to the end until its write is done.
    // The system drops the lock when the handle is closed, also when its
    // process ends. Readers may open the file at any time.
    HANDLE File = ::CreateFileA(FileName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED TurnByte{};
    TurnByte.Offset = 0xFFFFFFF0u;
    TurnByte.OffsetHigh = 0x7FFFFFFFu;
    const bool HasTurn = ::LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &TurnByte) != FALSE;

    bool Written = false;
    // With a high part given, a failure is told by the last error, whatever
    // the size of the file.
    LONG High = 0;
    ::SetLastError(NO_ERROR);
    if (::SetFilePointer(File, 0, &High, FILE_END) != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR) {
        DWORD Count = 0;
        const DWORD Length = Size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(Size);
        Written = ::WriteFile(File, Data, Length, &Count, nullptr) != FALSE;
    }
    if (HasTurn)
        ::UnlockFileEx(File, 0, 1, 0, &TurnByte);
    ::CloseHandle(File);
    return Written;
}

} // namespace kelm
