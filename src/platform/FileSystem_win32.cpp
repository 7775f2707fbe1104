#include "platform/FileSystem.h"
#include "platform/FilePrimitives.h"
#include "platform/FileSystemNames_win32.h"
#include "platform/FileSystemPrimitives.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace kelm {

namespace {

// Appends the code point Code to Out as UTF-8 (a surrogate's three bytes
// where it stands alone).
void PutUtf8(std::string &Out, unsigned long Code)
{
    if (Code < 0x80) {
        Out.push_back(static_cast<char>(Code));
    } else if (Code < 0x800) {
        Out.push_back(static_cast<char>(0xC0 | (Code >> 6)));
        Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
        Out.push_back(static_cast<char>(0xE0 | (Code >> 12)));
        Out.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else {
        Out.push_back(static_cast<char>(0xF0 | (Code >> 18)));
        Out.push_back(static_cast<char>(0x80 | ((Code >> 12) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    }
}

// The code point of the UTF-8 sequence at the start of Text and its length
// in bytes; a length of 0 where no valid sequence begins there (an
// overlong form, a stray continuation byte, a cut sequence).
std::size_t TakeUtf8(std::string_view Text, unsigned long &Code)
{
    const auto Byte = [&Text](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
    const unsigned char Lead = Byte(0);
    std::size_t Length;
    unsigned long Min;
    if (Lead < 0x80) {
        Code = Lead;
        return 1;
    } else if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2, Code = Lead & 0x1F, Min = 0x80;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3, Code = Lead & 0x0F, Min = 0x800;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4, Code = Lead & 0x07, Min = 0x10000;
    } else {
        return 0;
    }
    if (Text.size() < Length)
        return 0;
    for (std::size_t I = 1; I < Length; ++I) {
        if ((Byte(I) & 0xC0) != 0x80)
            return 0;
        Code = (Code << 6) | (Byte(I) & 0x3F);
    }
    return Code >= Min && Code <= 0x10FFFF ? Length : 0;
}

// How long an append waits for its turn or for the file, and how long a
// line waits while the lines before it were lost to another process's lock
// (a log that stayed locked for the whole wait is still locked, most
// likely; the first line that gets through says how many were lost).
constexpr ULONGLONG AppendWaitMs = 1000;
constexpr ULONGLONG AppendWaitWhileLosingMs = 10;

// Lines of this module that no append could write because another process
// held the log file's lock: said by the next line that gets through, to any
// of the module's log files.
std::atomic<unsigned long> LostLines{0};

// The last line counted as lost, by its bytes: the log writer tries a line
// once more where its first try fails (the file's name may be out of date),
// and that second try is the same line, not another one lost.
std::atomic<unsigned long long> LastLostLine{0};

unsigned long long HashOf(const char *Data, std::size_t Size) noexcept
{
    unsigned long long Hash = 14695981039346656037ull;
    for (std::size_t I = 0; I < Size; ++I)
        Hash = (Hash ^ static_cast<unsigned char>(Data[I])) * 1099511628211ull;
    return Hash | 1; // never 0, which stands for no line
}

constexpr const char *LostLinesText = "%lu log lines lost: another process held the log file locked for more than %lu ms";

// Whether Data begins with a log line's time stamp ("HH:NN:SS.ZZZ ", the
// separators those of the locale): the notice of lost lines gets the same.
std::size_t TimeStampLength(const char *Data, std::size_t Size) noexcept
{
    constexpr std::size_t Length = 13;
    if (Size < Length)
        return 0;
    for (std::size_t I : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u})
        if (Data[I] < '0' || Data[I] > '9')
            return 0;
    return Data[8] == '.' && Data[12] == ' ' ? Length : 0;
}

// One try to write Data at the end of File under the appenders' turn: true
// when written; Busy tells whether the turn or the file was locked by
// another (the try may come again), as against a failure of its own.
bool TryAppend(HANDLE File, const char *Data, DWORD Length, bool &Busy) noexcept
{
    Busy = false;
    OVERLAPPED TurnByte{};
    TurnByte.Offset = 0xFFFFFFF0u;
    TurnByte.OffsetHigh = 0x7FFFFFFFu;
    if (!::LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &TurnByte)) {
        const DWORD Error = ::GetLastError();
        Busy = Error == ERROR_LOCK_VIOLATION || Error == ERROR_IO_PENDING;
        return false;
    }
    bool Written = false;
    // With a high part given, a failure is told by the last error, whatever
    // the size of the file.
    LONG High = 0;
    ::SetLastError(NO_ERROR);
    if (::SetFilePointer(File, 0, &High, FILE_END) != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR) {
        DWORD Count = 0;
        Written = ::WriteFile(File, Data, Length, &Count, nullptr) != FALSE;
        // Another process's lock on the file's bytes refuses the write.
        Busy = !Written && ::GetLastError() == ERROR_LOCK_VIOLATION;
    }
    ::UnlockFileEx(File, 0, 1, 0, &TurnByte);
    return Written;
}

} // namespace

std::wstring WideName(std::string_view Name)
{
    std::wstring Wide;
    Wide.reserve(Name.size());
    while (!Name.empty()) {
        unsigned long Code = 0;
        std::size_t Length = TakeUtf8(Name, Code);
        if (Length == 0) {
            wchar_t Converted = 0;
            if (::MultiByteToWideChar(CP_ACP, 0, Name.data(), 1, &Converted, 1) != 1)
                Converted = 0xFFFD;
            Wide.push_back(Converted);
            Length = 1;
        } else if (Code >= 0x10000) {
            Code -= 0x10000;
            Wide.push_back(static_cast<wchar_t>(0xD800 + (Code >> 10)));
            Wide.push_back(static_cast<wchar_t>(0xDC00 + (Code & 0x3FF)));
        } else {
            Wide.push_back(static_cast<wchar_t>(Code));
        }
        Name.remove_prefix(Length);
    }
    return Wide;
}

std::string Utf8Name(std::wstring_view Name)
{
    std::string Result;
    Result.reserve(Name.size());
    for (std::size_t I = 0; I < Name.size(); ++I) {
        unsigned long Code = static_cast<unsigned short>(Name[I]);
        if (Code >= 0xD800 && Code <= 0xDBFF && I + 1 < Name.size()) {
            const unsigned long Low = static_cast<unsigned short>(Name[I + 1]);
            if (Low >= 0xDC00 && Low <= 0xDFFF) {
                Code = 0x10000 + ((Code - 0xD800) << 10) + (Low - 0xDC00);
                ++I;
            }
        }
        PutUtf8(Result, Code);
    }
    return Result;
}

std::wstring LongWideName(std::string_view Name)
{
    const std::wstring Wide = WideName(Name);
    if (Wide.rfind(L"\\\\?\\", 0) == 0 || Wide.rfind(L"\\\\.\\", 0) == 0)
        return Wide;
    std::wstring Full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD Length = ::GetFullPathNameW(Wide.c_str(), static_cast<DWORD>(Full.size()), Full.data(), nullptr);
        if (Length == 0)
            return {};
        if (Length < Full.size()) {
            Full.resize(Length);
            break;
        }
        Full.resize(Length);
    }
    if (Full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + Full.substr(2);
    return L"\\\\?\\" + Full;
}

bool IsPathDelimiter(char C) noexcept
{
    return C == '\\' || C == '/';
}

TPathKind PathKind(const std::string &Path) noexcept
{
    try {
        const DWORD Attributes = ::GetFileAttributesW(WideName(Path).c_str());
        if (Attributes != INVALID_FILE_ATTRIBUTES)
            return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TPathKind::Directory : TPathKind::Other;
        const DWORD Error = ::GetLastError();
        return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ? TPathKind::Missing
                                                                              : TPathKind::Unknown;
    } catch (...) {
        return TPathKind::Unknown;
    }
}

bool MakeFolder(const std::string &Path) noexcept
{
    try {
        if (::CreateDirectoryW(WideName(Path).c_str(), nullptr))
            return true;
        return ::GetLastError() == ERROR_ALREADY_EXISTS && PathKind(Path) == TPathKind::Directory;
    } catch (...) {
        return false;
    }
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
    try {
        // A copy's name may be past MAX_PATH (see IniProfile_win32.cpp).
        const std::wstring Long = LongWideName(Name);
        return ::DeleteFileW(Long.empty() ? WideName(Name).c_str() : Long.c_str()) != FALSE;
    } catch (...) {
        return false;
    }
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
    //
    // Another process may hold that byte, or the whole file, locked for as
    // long as it likes: the turn is tried again until AppendWaitMs have
    // passed (AppendWaitWhileLosingMs while lines are being lost), and a line
    // that gets no turn by then is lost and counted. The next line that gets
    // through is preceded by a line that says how many were lost.
    std::wstring Name;
    try {
        Name = WideName(FileName);
    } catch (...) {
        return false;
    }
    HANDLE File = ::CreateFileW(Name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        return false;

    // The notice of lost lines, with the line's own time stamp, and the line
    // in one block.
    const unsigned long Lost = LostLines.exchange(0);
    std::string Block;
    if (Lost > 0) {
        try {
            char Notice[160];
            const int Length = std::snprintf(Notice, sizeof Notice, LostLinesText, Lost,
                                             static_cast<unsigned long>(AppendWaitMs));
            Block.assign(Data, TimeStampLength(Data, Size));
            Block.append(Notice, static_cast<std::size_t>(Length > 0 ? Length : 0));
            Block.append("\r\n");
            Block.append(Data, Size);
        } catch (...) {
            Block.clear();
        }
    }
    const char *Bytes = Block.empty() ? Data : Block.data();
    const std::size_t Count = Block.empty() ? Size : Block.size();
    const DWORD Length = Count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(Count);

    const ULONGLONG Start = ::GetTickCount64();
    const ULONGLONG Wait = Lost > 0 ? AppendWaitWhileLosingMs : AppendWaitMs;
    DWORD Pause = 1;
    bool Written = false, Busy = false;
    for (;;) {
        Written = TryAppend(File, Bytes, Length, Busy);
        if (Written || !Busy)
            break;
        const ULONGLONG Passed = ::GetTickCount64() - Start;
        if (Passed >= Wait)
            break;
        ::Sleep(static_cast<DWORD>(Pause < Wait - Passed ? Pause : Wait - Passed));
        if (Pause < 16)
            Pause *= 2;
    }
    ::CloseHandle(File);
    if (!Written) {
        // The lost lines not yet told are told by a later line, with this
        // one when another process's lock kept it out.
        unsigned long This = 0;
        if (Busy) {
            const unsigned long long Hash = HashOf(Data, Size);
            This = LastLostLine.exchange(Hash) == Hash ? 0 : 1;
        }
        LostLines.fetch_add(Lost + This);
    }
    return Written;
}

} // namespace kelm
