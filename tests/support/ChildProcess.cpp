/*
 * Starts a program in a child process, feeds its standard input, reads its output by lines, and
 * waits for it or kills it. The constructor forks and leaves the parent with the child's process
 * id and its own ends of up to two pipes, where -1 stands for none. Running, Wait and Kill go
 * through Reap, which collects the exit status once and clears the process id; after that, Signal
 * and Kill do nothing.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kelm::test {

namespace {

std::runtime_error SystemError(const std::string &What)
{
    return std::runtime_error(What + ": " + std::strerror(errno));
}

void CloseAll(std::initializer_list<int> Fds)
{
    for (int Fd : Fds)
        if (Fd >= 0)
            ::close(Fd);
}

} // namespace

// SIGPIPE is ignored for the whole process so that writing to an ended child fails in Write
// instead of killing the tests. The pipes are close-on-exec but the copies made by dup2 are not,
// so the new program keeps only those.
TChildProcess::TChildProcess(const std::vector<std::string> &Argv, const TOptions &Options)
{
    ::signal(SIGPIPE, SIG_IGN);
    const bool Piped = Options.Output == TOutput::Read || Options.Output == TOutput::ReadWithErrors;
    int In[2] = {-1, -1};
    int Out[2] = {-1, -1};
    if (Options.Input && ::pipe2(In, O_CLOEXEC) != 0)
        throw SystemError("pipe");
    if (Piped && ::pipe2(Out, O_CLOEXEC) != 0) {
        CloseAll({In[0], In[1]});
        throw SystemError("pipe");
    }
    // Everything the child needs exists before fork: after it, only calls
    // that are safe in a copy of a multi-threaded process.
    std::vector<char *> Args;
    for (const std::string &Arg : Argv)
        Args.push_back(const_cast<char *>(Arg.c_str()));
    Args.push_back(nullptr);
    const char *OutputFile = Options.Output == TOutput::File ? Options.OutputFile.c_str() : "/dev/null";
    const char *WorkDir = Options.WorkDir.empty() ? nullptr : Options.WorkDir.c_str();
    const pid_t Parent = ::getpid();

    const pid_t Child = ::fork();
    if (Child < 0) {
        CloseAll({In[0], In[1], Out[0], Out[1]});
        throw SystemError("fork");
    }
    if (Child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would come;
        // a changed parent id shows that.
        if (::getppid() != Parent)
            ::_exit(127);
        if (In[0] >= 0) {
            ::dup2(In[0], STDIN_FILENO);
        } else if (const int Null = ::open("/dev/null", O_RDONLY); Null >= 0) {
            ::dup2(Null, STDIN_FILENO);
            ::close(Null);
        }
        if (Piped) {
            ::dup2(Out[1], STDOUT_FILENO);
            if (Options.Output == TOutput::ReadWithErrors)
                ::dup2(Out[1], STDERR_FILENO);
        } else if (const int Fd = ::open(OutputFile, O_WRONLY | O_CREAT | O_APPEND, 0644); Fd >= 0) {
            ::dup2(Fd, STDOUT_FILENO);
            if (Options.Output == TOutput::File)
                ::dup2(Fd, STDERR_FILENO);
            ::close(Fd);
        }
        // The output file is already open, so its relative path counts from the parent's folder,
        // while a relative program path counts from WorkDir.
        if (WorkDir != nullptr && ::chdir(WorkDir) != 0)
            ::_exit(126);
        ::execv(Args[0], Args.data());
        ::_exit(127);
    }
    // With a copy of the child's output end still open here, ReadLine would see no end of file
    // after the child exits.
    CloseAll({In[0], Out[1]});
    FPid = Child;
    FInput = In[1];
    FOutput = Out[0];
}

TChildProcess::~TChildProcess()
{
    CloseInput();
    if (FOutput >= 0)
        ::close(FOutput);
    Kill();
}

bool TChildProcess::Write(std::string_view Bytes)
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

void TChildProcess::CloseInput()
{
    if (FInput >= 0)
        ::close(FInput);
    FInput = -1;
}

// If one read brings two whole lines and a piece, this call returns the first line, the next call
// returns the second without polling, and the piece stays in FBuffer until its newline arrives.
std::optional<std::string> TChildProcess::ReadLine(TDuration Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const std::size_t End = FBuffer.find('\n');
        if (End != std::string::npos) {
            std::string Line = FBuffer.substr(0, End);
            FBuffer.erase(0, End + 1);
            return Line;
        }
        if (FOutput < 0)
            return std::nullopt;
        // Rounded up, and at least one look even when the time is up.
        const auto Left = std::chrono::ceil<TDuration>(Deadline - std::chrono::steady_clock::now());
        pollfd Poll{FOutput, POLLIN, 0};
        const int Ready = ::poll(&Poll, 1, static_cast<int>(std::max<TDuration::rep>(Left.count(), 0)));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready <= 0)
            return std::nullopt;
        char Chunk[65536];
        const ssize_t Read = ::read(FOutput, Chunk, sizeof Chunk);
        if (Read < 0 && errno == EINTR)
            continue;
        if (Read <= 0)
            return std::nullopt;
        FBuffer.append(Chunk, static_cast<std::size_t>(Read));
    }
}

void TChildProcess::Signal(int Signal)
{
    // An id of -1 would make kill signal every process it may reach.
    if (FPid > 0)
        ::kill(FPid, Signal);
}

bool TChildProcess::Reap(bool Block)
{
    if (FPid <= 0)
        return true;
    int Status = 0;
    pid_t Result;
    while ((Result = ::waitpid(FPid, &Status, Block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (Result == 0)
        return false;
    // Ended, or not ours to wait for any more (ECHILD).
    FExitStatus = Result == FPid && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    // Once reaped, the id may be given to another process, so it must not be signalled again.
    FPid = -1;
    return true;
}

bool TChildProcess::Running()
{
    return !Reap(false);
}

// Looks for the end before checking the time, so a zero timeout still finds an ended child. The
// result is -1 when time is up and also when a signal ended the child; Running tells the two
// apart.
int TChildProcess::Wait(TDuration Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() > Deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FExitStatus;
}

void TChildProcess::Kill()
{
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGKILL);
    // Blocking is bounded by the child's death, since SIGKILL cannot be caught or ignored, and
    // waiting here leaves no zombie.
    Reap(true);
}

} // namespace kelm::test
