// The syslog-forwarding log-server client library: its three entry points.
#include <chrono>
#include <cstdint>

#include "SyslogClient.h"
#include "kelm/logserver.h"

namespace {

constexpr std::chrono::milliseconds DefaultTimeout{KELM_LOGSERVER_INIT_VALUE};

// The library's one connection, from DLL_Initialize to DLL_Finalize.
vantrel::TSyslogClient Client;

const char *TextOrEmpty(const char *Text) noexcept
{
    return Text != nullptr ? Text : "";
}

} // namespace

extern "C" {

// Value is the connect and send time-out in milliseconds; 0 or less gives
// the default. 1 when connected now, 0 when the name is malformed or the
// server cannot be reached yet (later messages try again).
KELM_LOGSERVER_API int32_t KELM_CALL DLL_Initialize(const char *ServerName, int32_t Value)
{
    try {
        const std::chrono::milliseconds Timeout = Value > 0 ? std::chrono::milliseconds(Value) : DefaultTimeout;
        return Client.Open(TextOrEmpty(ServerName), Timeout) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// 1 when the message was handed to the socket, 0 when it was not.
KELM_LOGSERVER_API int32_t KELM_CALL DLL_MessageToLogServer(double Time, const char *HostExeName,
                                                            const char *ModuleFileName, const char *Prefix,
                                                            const char *Message)
{
    try {
        return Client.Send(Time, TextOrEmpty(HostExeName), TextOrEmpty(ModuleFileName), TextOrEmpty(Prefix),
                           TextOrEmpty(Message))
                   ? 1
                   : 0;
    } catch (...) {
        return 0;
    }
}

KELM_LOGSERVER_API void KELM_CALL DLL_Finalize(void)
{
    Client.Close();
}

} // extern "C"
