// A program run by a test or a benchmark, with a pipe to its standard input
// and, when asked, one from its output: write a line, read what it prints,
// write the next one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::test {

class TChildProcess {
public:
    using TDuration = std::chrono::milliseconds;

    // Where the program's standard output and standard error go.
    enum class TOutput {
        Read,           // output to a pipe that ReadLine reads, errors to ours
        ReadWithErrors, // output and errors to that pipe
        Discard,        // output to /dev/null, errors to ours
        File,           // output and errors appended to OutputFile
    };
    struct TOptions {
        TOutput Output = TOutput::Read;
        std::string WorkDir{};    // the folder it starts in; empty: ours
        std::string OutputFile{}; // for TOutput::File
        bool Input = true;        // a pipe to its standard input, else /dev/null
    };

    // Starts Argv[0] (a path) with Argv. The program gets SIGKILL when the
    // thread that started it ends, so that none outlives a crashed test
    // program. Throws std::runtime_error when the pipes or the process
    // cannot be made. From then on this process ignores SIGPIPE, so that
    // writing to a program that has ended fails instead of ending us.
    TChildProcess(const std::vector<std::string> &Argv, const TOptions &Options);
    // Ends a program that still runs (SIGKILL) and waits for it.
    ~TChildProcess();
    TChildProcess(const TChildProcess &) = delete;
    TChildProcess &operator=(const TChildProcess &) = delete;

    // The process id; -1 once its end has been seen.
    pid_t Pid() const { return FPid; }

    // Writes all of Bytes; false when the program no longer reads its input.
    bool Write(std::string_view Bytes);
    void CloseInput();
    // The next line of output without its line feed; nullopt at the end of
    // the output or when no whole line comes within Timeout (the output is
    // looked at once even when Timeout is 0).
    std::optional<std::string> ReadLine(TDuration Timeout);

    // Sends Signal to the program while it runs.
    void Signal(int Signal);
    // False once the program has ended (it is reaped then).
    bool Running();
    // The program's exit status once it has ended within Timeout; -1 when it
    // ended by a signal or still runs (it is then left running).
    int Wait(TDuration Timeout);
    // Ends the program at once (SIGKILL) and waits for its end.
    void Kill();

private:
    // Reaps the program when it has ended (at once, or waiting for it);
    // true when it has.
    bool Reap(bool Block);

    pid_t FPid = -1;
    int FExitStatus = -1; // of an ended program, -1 for a signal
    int FInput = -1;      // write end of the program's standard input
    int FOutput = -1;     // read end of its output
    std::string FBuffer;  // output read but not yet returned
};

} // namespace kelm::test
