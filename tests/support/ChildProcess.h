// A program run by a test with pipes to its standard input and output, for
// a conversation: write a line, read what it prints, write the next one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelm::test {

class TChildProcess {
public:
    using TDuration = std::chrono::milliseconds;

    // Starts Argv[0] (a path) with Argv in the folder WorkDir; its standard
    // error goes to the same pipe as its standard output. Throws
    // std::runtime_error when the pipes or the process cannot be made. From
    // then on the test program ignores SIGPIPE, so that writing to a program
    // that has ended fails instead of ending the test program.
    TChildProcess(const std::vector<std::string> &Argv, const std::string &WorkDir)
    {
        ::signal(SIGPIPE, SIG_IGN);
        int In[2];
        int Out[2];
        if (::pipe2(In, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        if (::pipe2(Out, O_CLOEXEC) != 0) {
            ::close(In[0]);
            ::close(In[1]);
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        // Everything the child needs exists before fork: after it, only calls
        // that are safe in a copy of a multi-threaded process.
        std::vector<char *> Args;
        for (const std::string &Arg : Argv)
            Args.push_back(const_cast<char *>(Arg.c_str()));
        Args.push_back(nullptr);
        const pid_t Child = ::fork();
        if (Child < 0) {
            for (int Fd : {In[0], In[1], Out[0], Out[1]})
                ::close(Fd);
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (Child == 0) {
            ::dup2(In[0], STDIN_FILENO);
            ::dup2(Out[1], STDOUT_FILENO);
            ::dup2(Out[1], STDERR_FILENO);
            if (::chdir(WorkDir.c_str()) != 0)
                ::_exit(126);
            ::execv(Args[0], Args.data());
            ::_exit(127);
        }
        ::close(In[0]);
        ::close(Out[1]);
        FPid = Child;
        FInput = In[1];
        FOutput = Out[0];
    }

    // Ends a program that still runs (SIGKILL) and waits for it.
    ~TChildProcess()
    {
        CloseInput();
        if (FOutput >= 0)
            ::close(FOutput);
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            int Status = 0;
            while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    TChildProcess(const TChildProcess &) = delete;
    TChildProcess &operator=(const TChildProcess &) = delete;

    // False when the program no longer reads its input.
    bool Write(std::string_view Bytes)
    {
        while (!Bytes.empty()) {
            const ssize_t Written = ::write(FInput, Bytes.data(), Bytes.size());
            if (Written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            Bytes.remove_prefix(static_cast<std::size_t>(Written));
        }
        return true;
    }

    void CloseInput()
    {
        if (FInput >= 0)
            ::close(FInput);
        FInput = -1;
    }

    // The next line of output without its line end; nullopt at the end of
    // the output or when no whole line comes within Timeout.
    std::optional<std::string> ReadLine(TDuration Timeout)
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        for (;;) {
            const std::size_t End = FBuffer.find('\n');
            if (End != std::string::npos) {
                std::string Line = FBuffer.substr(0, End);
                FBuffer.erase(0, End + 1);
                return Line;
            }
            const auto Left = std::chrono::duration_cast<TDuration>(Deadline - std::chrono::steady_clock::now());
            if (Left.count() <= 0)
                return std::nullopt;
            pollfd Poll{FOutput, POLLIN, 0};
            const int Ready = ::poll(&Poll, 1, static_cast<int>(Left.count()));
            if (Ready < 0 && errno == EINTR)
                continue;
            if (Ready <= 0)
                return std::nullopt;
            char Chunk[4096];
            const ssize_t Read = ::read(FOutput, Chunk, sizeof Chunk);
            if (Read < 0 && errno == EINTR)
                continue;
            if (Read <= 0)
                return std::nullopt;
            FBuffer.append(Chunk, static_cast<std::size_t>(Read));
        }
    }

    // The program's exit status once it has ended within Timeout; -1 when it
    // ended by a signal or still runs (it is then left running).
    int Wait(TDuration Timeout)
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        while (FPid > 0) {
            int Status = 0;
            const pid_t Result = ::waitpid(FPid, &Status, WNOHANG);
            if (Result == FPid) {
                FPid = -1;
                return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
            }
            if (Result < 0 && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() > Deadline)
                return -1;
            std::this_thread::sleep_for(TDuration(10));
        }
        return -1;
    }

private:
    pid_t FPid = -1;
    int FInput = -1;  // write end of the program's standard input
    int FOutput = -1; // read end of its standard output and error
    std::string FBuffer; // output read but not yet returned
};

} // namespace kelm::test
