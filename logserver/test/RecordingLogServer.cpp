// A log-server client library for the module's tests. It appends every event
// to the file named by the environment variable KELM_TEST_LOGSERVER_RECORD,
// read when the library is loaded, one record a line:
//   load
//   init <n>:<server name> <value>
//   msg <time> <n>:<host exe> <n>:<module> <n>:<prefix> <n>:<message>
//   met <1 or 0>
//   finalize
//   unload
// where <n>:<text> is the byte count of the text, a colon and the text, and
// <time> is printed with %.17g. The server name tells how to answer:
//   take         every line taken (1)
//   refuse       every line refused (0)
//   256          every call returns 256, which counts as refused
//   meet         refused; each of the first two calls waits (at most
//                MeetTimeout) until the other has come in too, and records
//                "met 1" when it did, "met 0" when it waited in vain
//   throw-init   DLL_Initialize throws after recording its call
// Built with KELM_TEST_WITHOUT_FINALIZE it lacks DLL_Finalize.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelm/logserver.h"

namespace {

constexpr std::chrono::seconds MeetTimeout{10};

enum class TMode { Take, Refuse, Return256, Meet, ThrowInit };

std::mutex RecordLock; // guards the record file's writes
std::string RecordPath;

std::mutex StateLock; // guards Mode and the meeting
std::condition_variable StateChanged;
TMode Mode = TMode::Refuse;
int Calls = 0;

void Record(const std::string &Line)
{
    std::lock_guard<std::mutex> Guard(RecordLock);
    if (RecordPath.empty())
        return;
    if (FILE *File = std::fopen(RecordPath.c_str(), "ab")) {
        std::fwrite(Line.data(), 1, Line.size(), File);
        std::fputc('\n', File);
        std::fclose(File);
    }
}

std::string Counted(std::string_view Text)
{
    return std::to_string(Text.size()) + ":" + std::string(Text);
}

TMode ModeOf(std::string_view Name)
{
    if (Name == "take")
        return TMode::Take;
    if (Name == "256")
        return TMode::Return256;
    if (Name == "meet")
        return TMode::Meet;
    if (Name == "throw-init")
        return TMode::ThrowInit;
    return TMode::Refuse;
}

struct TLoadRecorder {
    TLoadRecorder()
    {
        if (const char *Path = std::getenv("KELM_TEST_LOGSERVER_RECORD"))
            RecordPath = Path;
        Record("load");
    }
    ~TLoadRecorder() { Record("unload"); }
    TLoadRecorder(const TLoadRecorder &) = delete;
    TLoadRecorder &operator=(const TLoadRecorder &) = delete;
} LoadRecorder;

} // namespace

extern "C" {

KELM_LOGSERVER_API int32_t KELM_CALL DLL_Initialize(const char *ServerName, int32_t Value)
{
    Record("init " + Counted(ServerName) + " " + std::to_string(Value));
    const TMode NewMode = ModeOf(ServerName);
    {
        std::lock_guard<std::mutex> Guard(StateLock);
        Mode = NewMode;
        Calls = 0;
    }
    if (NewMode == TMode::ThrowInit)
        throw std::runtime_error("DLL_Initialize refuses to start");
    return 1;
}

KELM_LOGSERVER_API int32_t KELM_CALL DLL_MessageToLogServer(double Time, const char *HostExeName,
                                                            const char *ModuleFileName, const char *Prefix,
                                                            const char *Message)
{
    char TimeText[40];
    std::snprintf(TimeText, sizeof TimeText, "%.17g", Time);
    Record(std::string("msg ") + TimeText + " " + Counted(HostExeName) + " " + Counted(ModuleFileName) + " " +
           Counted(Prefix) + " " + Counted(Message));
    TMode Current;
    {
        std::lock_guard<std::mutex> Guard(StateLock);
        Current = Mode;
    }
    switch (Current) {
    case TMode::Take:
        return 1;
    case TMode::Return256:
        return 256;
    case TMode::Meet: {
        std::unique_lock<std::mutex> Guard(StateLock);
        const int Number = ++Calls;
        StateChanged.notify_all();
        if (Number <= 2) {
            const bool Met = StateChanged.wait_for(Guard, MeetTimeout, [] { return Calls >= 2; });
            Guard.unlock();
            Record(Met ? "met 1" : "met 0");
        }
        return 0;
    }
    default:
        return 0;
    }
}

#if !defined(KELM_TEST_WITHOUT_FINALIZE)
KELM_LOGSERVER_API void KELM_CALL DLL_Finalize(void)
{
    Record("finalize");
}
#endif

} // extern "C"
