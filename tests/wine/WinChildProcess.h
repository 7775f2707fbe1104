// This test program run again as a child process, for a test that the
// process must end in (a host that exits, an access violation): the child
// runs one test of its own, chosen by a filter, with environment variables
// that the parent sets for it.
// Apart from support/ChildProcess.h (pipes, fork and exec): a process and
// its handles are the system's.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelm::wintest {

// A process or thread handle, closed at destruction.
class THandle {
public:
    explicit THandle(HANDLE Handle = nullptr) : FHandle(Handle) {}
    ~THandle()
    {
        if (FHandle != nullptr)
            CloseHandle(FHandle);
    }
    THandle(const THandle &) = delete;
    THandle &operator=(const THandle &) = delete;

    HANDLE Get() const { return FHandle; }

private:
    HANDLE FHandle;
};

// This program started with --gtest_filter=Filter and the environment
// variables Variables (name, value) set for it; its handles. Throws
// std::runtime_error when it cannot be started.
struct TStartedProgram {
    THandle Process;
    THandle Thread;
};
inline TStartedProgram StartThisProgram(const std::string &Filter,
                                        const std::vector<std::pair<const char *, std::string>> &Variables)
{
    char Program[MAX_PATH * 4] = {};
    GetModuleFileNameA(nullptr, Program, sizeof Program);
    std::string CommandLine = std::string("\"") + Program + "\" --gtest_filter=" + Filter;
    for (const auto &[Name, Value] : Variables)
        SetEnvironmentVariableA(Name, Value.c_str());
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Process{};
    const BOOL Started = CreateProcessA(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &Startup, &Process);
    const DWORD Error = GetLastError();
    for (const auto &Variable : Variables)
        SetEnvironmentVariableA(Variable.first, nullptr);
    if (!Started)
        throw std::runtime_error("CreateProcessA failed: " + std::to_string(Error));
    return TStartedProgram{THandle(Process.hProcess), THandle(Process.hThread)};
}

// Runs this program as StartThisProgram does, and waits up to LimitMs for its
// end. Returns its exit code, or STILL_ACTIVE when it did not end within the
// limit (it is ended then).
inline DWORD RunThisProgram(const std::string &Filter, const std::vector<std::pair<const char *, std::string>> &Variables,
                            DWORD LimitMs)
{
    const TStartedProgram Child = StartThisProgram(Filter, Variables);
    DWORD Code = STILL_ACTIVE;
    if (WaitForSingleObject(Child.Process.Get(), LimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(Child.Process.Get(), 99);
        WaitForSingleObject(Child.Process.Get(), INFINITE);
    } else {
        GetExitCodeProcess(Child.Process.Get(), &Code);
    }
    return Code;
}

} // namespace kelm::wintest
