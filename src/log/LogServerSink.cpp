#include "log/LogServerSink.h"

#include <cstdint>

#include "log/LogDates.h"
#include "log/ModuleLogNames.h"
#include "platform/Clock.h"

namespace kelm {

namespace {

constexpr const char *LogServerLibraryName = KELM_LOGSERVER_LIBRARY;
constexpr int32_t LogServerInitValue = KELM_LOGSERVER_INIT_VALUE;
constexpr const char *InitializeName = "DLL_Initialize";
constexpr const char *FinalizeName = "DLL_Finalize";
constexpr const char *MessageToLogServerName = "DLL_MessageToLogServer";

template <typename T> T Resolve(const TDynamicLibrary &Library, const char *Name) noexcept
{
    return reinterpret_cast<T>(Library.Symbol(Name));
}

} // namespace

tLogServerSink::tLogServerSink(const std::string &LogServerName, TLogServerBinding Binding)
    : FUnloadAtEnd(Binding.UnloadAtEnd)
{
    if (LogServerName.empty())
        return;
    if (Binding.AtCreation)
        Bind(LogServerName);
    else
        FDeferredServerName = LogServerName;
}

tLogServerSink::~tLogServerSink()
{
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

void tLogServerSink::Bind(const std::string &LogServerName)
{
    FLibHandle = LoadLibraryWithHostFallback(LogServerLibraryName);
    if (!FLibHandle.Loaded())
        return;
    const auto Initialize = Resolve<DLL_Initialize_Proc>(FLibHandle, InitializeName);
    const auto Finalize = Resolve<DLL_Finalize_Proc>(FLibHandle, FinalizeName);
    const auto MessageToLogServer = Resolve<DLL_MessageToLogServer_Proc>(FLibHandle, MessageToLogServerName);
    if (Initialize == nullptr || Finalize == nullptr || MessageToLogServer == nullptr) {
        FLibHandle.Free();
        return;
    }
    try {
        Initialize(LogServerName.c_str(), LogServerInitValue);
    } catch (...) {
        try {
            Finalize();
        } catch (...) {
        }
        FLibHandle.Free();
        throw;
    }
    FInitialize = Initialize;
    FFinalize = Finalize;
    FMessageToLogServer = MessageToLogServer;
}

bool tLogServerSink::Offer(bool TimeStamped, std::string_view Message, std::string_view Prefix)
{
    if (!FDeferredServerName.empty()) {
        std::call_once(FDeferredBind, [this] {
            try {
                Bind(FDeferredServerName);
            } catch (...) {
                // DLL_Initialize raised an error: no library, the lines go
                // elsewhere.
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
    return (static_cast<uint32_t>(Result) & 0xFFu) != 0;
}

} // namespace kelm
