// The module log's class: offers each line to the log-server client library
// before the file.
#include <cstdint>
#include <string>
#include <utility>

#include "log/uLog.h"
#include "platform/ModuleInfo.h"
#include "platform/Paths.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr const char *LogServerLibraryName = KELM_LOGSERVER_LIBRARY;
constexpr int32_t LogServerInitValue = KELM_LOGSERVER_INIT_VALUE;
constexpr const char *InitializeName = "DLL_Initialize";
constexpr const char *FinalizeName = "DLL_Finalize";
constexpr const char *MessageToLogServerName = "DLL_MessageToLogServer";

constexpr double MillisecondsPerDay = 86400000.0;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t Year, int64_t Month, int64_t Day) noexcept
{
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    Year -= Month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first: -1 gives -400 / 400 =
    // -1, not 0.
    const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
    const int64_t YearOfEra = Year - Era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives
    // 155 / 5 = 31.
    const int64_t DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, the era 4 and the day
    // of the era 135080; 584388 + 135080 - 719468 = 0.
    return Era * 146097 + DayOfEra - 719468;
}

// The cast checks nothing: T must match the exported function's signature.
template <typename T> T Resolve(const TDynamicLibrary &Library, const char *Name) noexcept
{
    return reinterpret_cast<T>(Library.Symbol(Name));
}

} // namespace

// Whole days since 1899-12-30 plus the fraction of the day: 1900-01-01 12:00 gives 2 + 0.5 = 2.5.
double DateTimeToOleDate(const TSystemTime &Time) noexcept
{
    static const int64_t OleEpoch = DaysFromCivil(1899, 12, 30);
    const int64_t Days = DaysFromCivil(Time.Year, Time.Month, Time.Day) - OleEpoch;
    const int64_t Milliseconds =
        ((static_cast<int64_t>(Time.Hour) * 60 + Time.Minute) * 60 + Time.Second) * 1000 + Time.Milliseconds;
    return static_cast<double>(Days) + static_cast<double>(Milliseconds) / MillisecondsPerDay;
}

TDynamicLibrary LoadLibraryWithHostFallback(const std::string &FileName)
{
    TDynamicLibrary Library;
    if (Library.Load(FileName))
        return Library;
    // A name with a path is tried only as given; a bare one is tried again in the host
    // executable's folder. The result may be unloaded, so callers have to test Loaded().
    if (FileName.find_first_of(PathDelimiters()) != std::string::npos)
        return Library;
    const std::string HostFolder = ExtractFilePath(HostExeFullPath());
    if (!HostFolder.empty())
        Library.Load(HostFolder + FileName);
    return Library;
}

tUniLog::tUniLog(std::string Pattern, const std::string &LogServerName, TLogServerBinding Binding)
    : tTimeSeparatedFileLog(std::move(Pattern)), FUnloadAtEnd(Binding.UnloadAtEnd)
{
    if (LogServerName.empty())
        return;
    // An error raised by DLL_Initialize leaves the constructor here, and CreateModuleLog then ends
    // without a module log. The deferred binding swallows the same error and keeps the file.
    if (Binding.AtCreation)
        BindLogServer(LogServerName);
    else
        FDeferredServerName = LogServerName;
}

tUniLog::~tUniLog()
{
    // FFinalize is set only after a complete binding, so null means there is nothing to finalize.
    // Otherwise it has to run before Free, while its code is still loaded.
    if (FFinalize == nullptr)
        return;
    try {
        FFinalize();
    } catch (...) {
    }
    if (FUnloadAtEnd)
        FLibHandle.Free();
    else
        FLibHandle.Release();
}

void tUniLog::BindLogServer(const std::string &LogServerName)
{
    FLibHandle = LoadLibraryWithHostFallback(LogServerLibraryName);
    if (!FLibHandle.Loaded())
        return;
    const auto Initialize = Resolve<DLL_Initialize_Proc>(FLibHandle, InitializeName);
    const auto Finalize = Resolve<DLL_Finalize_Proc>(FLibHandle, FinalizeName);
    const auto MessageToLogServer = Resolve<DLL_MessageToLogServer_Proc>(FLibHandle, MessageToLogServerName);
    // All three functions or none: a library lacking one is unloaded, and the lines go to the
    // file.
    if (Initialize == nullptr || Finalize == nullptr || MessageToLogServer == nullptr) {
        FLibHandle.Free();
        return;
    }
    try {
        Initialize(LogServerName.c_str(), LogServerInitValue);
    } catch (...) {
        // Finalize runs even though Initialize failed. Its own error is swallowed, so that the
        // throw below passes on the one from Initialize.
        try {
            Finalize();
        } catch (...) {
        }
        FLibHandle.Free();
        throw;
    }
    // Set only now, so a non-null FMessageToLogServer means that Initialize succeeded.
    FInitialize = Initialize;
    FFinalize = Finalize;
    FMessageToLogServer = MessageToLogServer;
}

bool tUniLog::OfferToLogServer(bool TimeStamped, std::string_view Message, std::string_view Prefix)
{
    if (!FDeferredServerName.empty()) {
        // Threads arriving with their first lines wait here until one of them has done the
        // binding. The error must not leave the lambda: call_once would then count the call as not
        // done and bind again at the next line.
        std::call_once(FDeferredBind, [this] {
            try {
                BindLogServer(FDeferredServerName);
            } catch (...) {
                // DLL_Initialize raised an error: no library, the lines go
                // to the file.
            }
        });
    }
    if (FMessageToLogServer == nullptr)
        return false;
    const double Time = TimeStamped ? DateTimeToOleDate(GetLocalTime()) : 0.0;
    // The library gets zero-terminated copies; a zero byte inside the message
    // therefore ends the text it sees.
    const std::string MessageText(Message);
    const std::string PrefixText(Prefix);
    const int32_t Result =
        FMessageToLogServer(Time, HostExeName().c_str(), ModuleFileName().c_str(), PrefixText.c_str(),
                            MessageText.c_str());
    // Only the low byte decides: 1 means the line was taken, 0x100 that it was not.
    return (static_cast<uint32_t>(Result) & 0xFFu) != 0;
}

bool tUniLog::WriteLine(std::string_view Message, std::string_view Prefix, bool TimeStamped)
{
    // A line the server takes is not written to the file. The base class takes FLock only for the
    // file, so several threads may be in the library at once.
    if (OfferToLogServer(TimeStamped, Message, Prefix))
        return true;
    return tTimeSeparatedFileLog::WriteLine(Message, Prefix, TimeStamped);
}

} // namespace kelm
