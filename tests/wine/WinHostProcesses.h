// Host processes that a Windows test starts beside itself and lets run (this
// program again, or a copy of it elsewhere, running one test of its own by a
// filter), named objects that they wait on, and files named in UTF-8 through
// the wide-character functions. Apart from WinChildProcess.h, which runs one
// child to its end.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelm::wintest {

inline std::wstring Wide(const std::string &Utf8)
{
    if (Utf8.empty())
        return {};
    const int Length = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring Result(static_cast<size_t>(Length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), Result.data(), Length);
    return Result;
}

inline std::string Utf8(const std::wstring &Text)
{
    if (Text.empty())
        return {};
    const int Length =
        WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0, nullptr, nullptr);
    std::string Result(static_cast<size_t>(Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Length, nullptr,
                        nullptr);
    return Result;
}

// This program's full name.
inline std::wstring ThisProgram()
{
    std::wstring Name(32768, L'\0');
    Name.resize(GetModuleFileNameW(nullptr, Name.data(), static_cast<DWORD>(Name.size())));
    return Name;
}

// The bytes of the file Name; throws std::runtime_error when it cannot be read.
inline std::string ReadWide(const std::wstring &Name)
{
    HANDLE File = CreateFileW(Name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + Utf8(Name) + ": " + std::to_string(GetLastError()));
    std::string Content;
    char Buffer[8192];
    DWORD Count = 0;
    while (ReadFile(File, Buffer, sizeof Buffer, &Count, nullptr) && Count > 0)
        Content.append(Buffer, Count);
    CloseHandle(File);
    return Content;
}

// Replaces the file Name's content with Bytes; throws std::runtime_error
// when it cannot be written.
inline void WriteWide(const std::wstring &Name, const std::string &Bytes)
{
    HANDLE File = CreateFileW(Name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD Count = 0;
    const bool Written = File != INVALID_HANDLE_VALUE &&
                         WriteFile(File, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Count, nullptr) &&
                         Count == Bytes.size();
    if (File != INVALID_HANDLE_VALUE)
        CloseHandle(File);
    if (!Written)
        throw std::runtime_error("cannot write " + Utf8(Name));
}

// The names in the folder Folder (with its trailing backslash), "." and
// ".." left out.
inline std::vector<std::wstring> NamesInWide(const std::wstring &Folder)
{
    std::vector<std::wstring> Names;
    WIN32_FIND_DATAW Found{};
    HANDLE Find = FindFirstFileW((Folder + L"*").c_str(), &Found);
    if (Find == INVALID_HANDLE_VALUE)
        return Names;
    do {
        const std::wstring Name = Found.cFileName;
        if (Name != L"." && Name != L"..")
            Names.push_back(Name);
    } while (FindNextFileW(Find, &Found));
    FindClose(Find);
    return Names;
}

// A named kernel object of the test's own, closed at destruction.
class TNamedHandle {
public:
    explicit TNamedHandle(HANDLE Handle = nullptr) : FHandle(Handle)
    {
        if (FHandle == nullptr)
            throw std::runtime_error("cannot make or open a named object: " + std::to_string(GetLastError()));
    }
    ~TNamedHandle() { CloseHandle(FHandle); }
    TNamedHandle(const TNamedHandle &) = delete;
    TNamedHandle &operator=(const TNamedHandle &) = delete;
    HANDLE Get() const { return FHandle; }

private:
    HANDLE FHandle;
};

// A process running Program (this program by default) with
// --gtest_filter=Filter and the environment variables Variables set for it
// (the child's ANSI code page stays the parent's: Wine takes it from the
// Linux locale of the first process, LC_ALL or LANG). Ended at destruction
// when still running. Its standard handles are none.
class THostProcess {
public:
    THostProcess(const std::string &Filter, const std::vector<std::pair<std::string, std::string>> &Variables,
                 const std::wstring &Program = ThisProgram())
    {
        std::wstring CommandLine = L"\"" + Program + L"\" --gtest_filter=" + Wide(Filter);
        for (const auto &[Name, Value] : Variables)
            SetEnvironmentVariableW(Wide(Name).c_str(), Wide(Value).c_str());
        // Its output goes nowhere: hundreds of hosts would bury the test's.
        STARTUPINFOW Startup{};
        Startup.cb = sizeof Startup;
        Startup.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION Process{};
        // Wine refuses a start now and then with ERROR_INTERNAL_ERROR while
        // many processes start at once on a busy machine; such a start is
        // made again, a few times.
        BOOL Started = FALSE;
        DWORD Error = ERROR_SUCCESS;
        for (int Try = 0; Try < 10; ++Try) {
            Started = CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &Startup, &Process);
            Error = GetLastError();
            if (Started || Error != ERROR_INTERNAL_ERROR)
                break;
            Sleep(100);
        }
        for (const auto &Variable : Variables)
            SetEnvironmentVariableW(Wide(Variable.first).c_str(), nullptr);
        if (!Started)
            throw std::runtime_error("CreateProcessW failed: " + std::to_string(Error));
        CloseHandle(Process.hThread);
        FProcess = Process.hProcess;
    }
    ~THostProcess()
    {
        if (WaitForSingleObject(FProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(FProcess, 99);
            WaitForSingleObject(FProcess, INFINITE);
        }
        CloseHandle(FProcess);
    }
    THostProcess(const THostProcess &) = delete;
    THostProcess &operator=(const THostProcess &) = delete;

    // Its exit code once it has ended within LimitMs; STILL_ACTIVE otherwise.
    DWORD Wait(DWORD LimitMs)
    {
        DWORD Code = STILL_ACTIVE;
        if (WaitForSingleObject(FProcess, LimitMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(FProcess, &Code);
        return Code;
    }
    HANDLE Get() const { return FProcess; }

private:
    HANDLE FProcess = nullptr;
};

// The value of the environment variable Name in UTF-8, empty when unset.
inline std::string EnvOrEmpty(const char *Name)
{
    std::wstring Buffer(32768, L'\0');
    const DWORD Length = GetEnvironmentVariableW(Wide(Name).c_str(), Buffer.data(), static_cast<DWORD>(Buffer.size()));
    Buffer.resize(Length < Buffer.size() ? Length : 0);
    return Utf8(Buffer);
}

} // namespace kelm::wintest
