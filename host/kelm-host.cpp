// kelm-host: the reference host. Loads a KELM plug-in module, sends it
// commands and prints the replies it makes through the host callback.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PluginModule.h"
#include "kelm/plugin.h"
#include "platform/Ascii.h"
#include "platform/Paths.h"

namespace {

constexpr char Usage[] =
    "Usage: kelm-host [options] MODULE [REQUEST...]\n"
    "\n"
    "Loads the plug-in MODULE (a path to the shared library), starts it, sends\n"
    "each REQUEST as a command, prints every reply, waits until each setup\n"
    "request (type 1) has been answered, then stops and unloads the module.\n"
    "With no REQUEST, requests are read from standard input, one per line.\n"
    "\n"
    "A request is the command's text; the type byte is put in front of it.\n"
    "C-style escapes are allowed: \\xHH, \\n, \\r, \\t, \\0, \\\\ (so \\x00\n"
    "puts a zero byte into the text).\n"
    "\n"
    "Options:\n"
    "  --type N        send the requests that follow with type byte N (0-255;\n"
    "                  default 1, a setup request; 2 is accepted and ignored)\n"
    "  --user-value N  the user value handed to the module (default 0)\n"
    "  --timeout SEC   give up waiting for replies after SEC seconds (default 30)\n"
    "  --help          show this text\n"
    "\n"
    "Each request gets its own sender value, counting from 1. Each reply is\n"
    "printed on a line of its own as\n"
    "  sender=S length=N text=TEXT\n"
    "with bytes outside printable ASCII (and the backslash) escaped as above.\n"
    "\n"
    "Exit status: 0 when every setup request was answered, 1 when the wait\n"
    "timed out, 2 for a usage error, 3 when the module cannot be loaded or\n"
    "lacks an entry point.\n";

struct TRequest {
    uint8_t Type;
    std::string Text;
};

// What the callback has seen; written on the module's worker thread.
struct TReplies {
    std::mutex Lock; // guards everything below and the output
    std::condition_variable Changed;
    uintptr_t AwaitedSender = 0; // the last setup request's sender, 0 for none
    bool AwaitedAnswered = false;
} Replies;

std::string Escape(const char *Text, int32_t Length)
{
    static const char Hex[] = "0123456789abcdef";
    std::string Result;
    for (int32_t I = 0; I < Length; ++I) {
        const auto C = static_cast<unsigned char>(Text[I]);
        if (C == '\\') {
            Result += "\\\\";
        } else if (C >= 0x20 && C < 0x7F) {
            Result.push_back(static_cast<char>(C));
        } else {
            Result += "\\x";
            Result.push_back(Hex[C >> 4]);
            Result.push_back(Hex[C & 15]);
        }
    }
    return Result;
}

// The text with C-style escapes resolved; nullopt for a malformed escape.
std::optional<std::string> Unescape(const std::string &Text)
{
    std::string Result;
    for (std::size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '\\') {
            Result.push_back(Text[I]);
            continue;
        }
        if (++I == Text.size())
            return std::nullopt;
        switch (Text[I]) {
        case 'n': Result.push_back('\n'); break;
        case 'r': Result.push_back('\r'); break;
        case 't': Result.push_back('\t'); break;
        case '0': Result.push_back('\0'); break;
        case '\\': Result.push_back('\\'); break;
        case 'x': {
            const int High = I + 1 < Text.size() ? kelm::HexDigitValue(Text[I + 1]) : -1;
            const int Low = I + 2 < Text.size() ? kelm::HexDigitValue(Text[I + 2]) : -1;
            if (High < 0 || Low < 0)
                return std::nullopt;
            Result.push_back(static_cast<char>(High * 16 + Low));
            I += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return Result;
}

int32_t KELM_CALL OnReply(uintptr_t Sender, const char * /*Name*/, const char *Text, int32_t Length,
                          uintptr_t /*UserValue*/)
{
    std::lock_guard<std::mutex> Guard(Replies.Lock);
    std::cout << "sender=" << Sender << " length=" << Length << " text=" << Escape(Text, Length) << std::endl;
    if (Sender == Replies.AwaitedSender && Replies.AwaitedSender != 0) {
        Replies.AwaitedAnswered = true;
        Replies.Changed.notify_all();
    }
    return 0;
}

// A number up to Maximum, in the width of the widest value it may set (a
// user value is pointer-sized; unsigned long has 32 bits on 64-bit Windows).
std::optional<uintmax_t> ParseNumber(const char *Text, uintmax_t Maximum)
{
    char *End = nullptr;
    errno = 0;
    const uintmax_t Value = std::strtoumax(Text, &End, 0);
    if (errno != 0 || End == Text || *End != '\0' || Value > Maximum || Text[0] == '-')
        return std::nullopt;
    return Value;
}

// What the command line asks for.
struct TArguments {
    std::string ModulePath;
    std::vector<TRequest> Requests; // none: they are read from standard input
    uint8_t Type = KELM_COMMAND_SETUP_REQUEST; // the last --type, for lines of standard input
    uintptr_t UserValue = 0;
    unsigned long TimeoutSeconds = 30;
};

// Reads the command line into Arguments. Returns nullopt to go on, or the
// exit status to end with (after --help, or a usage error already printed).
std::optional<int> ParseArguments(int argc, char **argv, TArguments &Arguments)
{
    bool HasModule = false;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        const bool HasValue = I + 1 < argc;
        if (Arg == "--help" || Arg == "-h") {
            std::cout << Usage;
            return 0;
        } else if (Arg == "--type" || Arg == "--user-value" || Arg == "--timeout") {
            const uintmax_t Maximum = Arg == "--type" ? 255 : Arg == "--timeout" ? 86400 : UINTPTR_MAX;
            const std::optional<uintmax_t> Value = HasValue ? ParseNumber(argv[++I], Maximum) : std::nullopt;
            if (!Value) {
                std::cerr << "kelm-host: " << Arg << " needs a number (see --help)\n";
                return 2;
            }
            if (Arg == "--type")
                Arguments.Type = static_cast<uint8_t>(*Value);
            else if (Arg == "--timeout")
                Arguments.TimeoutSeconds = static_cast<unsigned long>(*Value);
            else
                Arguments.UserValue = static_cast<uintptr_t>(*Value);
        } else if (Arg.size() > 1 && Arg[0] == '-' && Arg[1] == '-') {
            std::cerr << "kelm-host: unknown option " << Arg << " (see --help)\n";
            return 2;
        } else if (!HasModule) {
            Arguments.ModulePath = Arg;
            HasModule = true;
        } else {
            std::optional<std::string> Text = Unescape(Arg);
            if (!Text) {
                std::cerr << "kelm-host: malformed escape in request: " << Arg << "\n";
                return 2;
            }
            Arguments.Requests.push_back({Arguments.Type, std::move(*Text)});
        }
    }
    if (!HasModule) {
        std::cerr << Usage;
        return 2;
    }
    return std::nullopt;
}

// Hands each request to the started module as a command of its own, with
// senders counting from 1: the command-line requests, or the lines of
// standard input. Returns 0, or 2 when a line had a malformed escape (the
// line is left out).
int SendRequests(const kelm::TPluginModule &Module, const TArguments &Arguments)
{
    uintptr_t Sender = 0;
    const auto Send = [&](const TRequest &Request) {
        std::string Command(1, static_cast<char>(Request.Type));
        Command += Request.Text;
        ++Sender;
        if (Request.Type == KELM_COMMAND_SETUP_REQUEST) {
            std::lock_guard<std::mutex> Guard(Replies.Lock);
            Replies.AwaitedSender = Sender;
            Replies.AwaitedAnswered = false;
        }
        Module.Command()(Sender, Command.data(), static_cast<uint32_t>(Command.size()));
    };

    if (!Arguments.Requests.empty()) {
        for (const TRequest &Request : Arguments.Requests)
            Send(Request);
        return 0;
    }
    int Status = 0;
    std::string Line;
    while (std::getline(std::cin, Line)) {
        if (!Line.empty() && Line.back() == '\r')
            Line.pop_back();
        std::optional<std::string> Text = Unescape(Line);
        if (!Text) {
            std::cerr << "kelm-host: malformed escape in request: " << Line << "\n";
            Status = 2;
            continue;
        }
        Send({Arguments.Type, std::move(*Text)});
    }
    return Status;
}

// Waits until the last setup request sent has its first reply. Replies come
// in queue order, so every earlier one has been answered then. False when
// TimeoutSeconds pass first (the reason is printed).
bool WaitForLastAnswer(unsigned long TimeoutSeconds)
{
    std::unique_lock<std::mutex> Guard(Replies.Lock);
    const bool Answered = Replies.Changed.wait_for(Guard, std::chrono::seconds(TimeoutSeconds), [] {
        return Replies.AwaitedSender == 0 || Replies.AwaitedAnswered;
    });
    if (!Answered)
        std::cerr << "kelm-host: no reply to request " << Replies.AwaitedSender << " within " << TimeoutSeconds
                  << " s\n";
    return Answered;
}

} // namespace

int main(int argc, char **argv)
{
    TArguments Arguments;
    if (const std::optional<int> Exit = ParseArguments(argc, argv, Arguments))
        return *Exit;

    // A bare name means a file here, not a search of the library path.
    std::string Path = Arguments.ModulePath;
    if (Path.find_first_of(std::string(kelm::PathDelimiters()) + "/") == std::string::npos)
        Path = std::string(".") + kelm::PathDelimiter() + Path;
    kelm::TPluginModule Module;
    std::string Error;
    if (!Module.Load(Path, &Error)) {
        std::cerr << "kelm-host: " << Error << "\n";
        return 3;
    }

    const char *Name = nullptr;
    Module.Init()(&Name, OnReply, Arguments.UserValue);
    int Status = SendRequests(Module, Arguments);
    if (!WaitForLastAnswer(Arguments.TimeoutSeconds))
        Status = 1;
    Module.Finalize()();
    return Status;
}
