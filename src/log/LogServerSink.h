// The log-server client library as a destination of log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kelm/logserver.h"
#include "log/LogServerBinding.h"
#include "platform/DynLib.h"

namespace kelm {

// Offers lines to the log-server client library (KELM_LOGSERVER_LIBRARY),
// bound for a non-empty log-server name. Without a name, or when the
// library is missing or lacks an entry point, it is unbound and takes no
// line. The binding is made by the constructor where Binding says so, else
// once, by the first line offered; it is released by the destructor only.
class tLogServerSink {
public:
    // Binds the library for LogServerName at once or at the first line, as
    // Binding says. An error raised by DLL_Initialize finalises and unloads
    // the library and leaves the constructor (or, bound at the first line,
    // leaves the sink unbound).
    tLogServerSink(const std::string &LogServerName, TLogServerBinding Binding);
    // Calls DLL_Finalize when bound, then unloads the library unless Binding
    // said to keep it loaded.
    ~tLogServerSink();
    tLogServerSink(const tLogServerSink &) = delete;
    tLogServerSink &operator=(const tLogServerSink &) = delete;

    // True when the library is bound and took the line (lowest 8 bits of
    // its result not 0). It gets the local time now as an OLE Automation
    // date when TimeStamped, else 0, HostExeName, ModuleFileName, the prefix
    // and the message up to a zero byte in it. Takes no lock: the library is
    // called from any thread that writes, concurrently. An error raised by
    // the library passes to the caller.
    bool Offer(bool TimeStamped, std::string_view Message, std::string_view Prefix);

private:
    void Bind(const std::string &LogServerName);

    TDynamicLibrary FLibHandle; // the client library; loaded only while bound
    // Its entry points: all three set while bound, all none otherwise.
    DLL_Initialize_Proc FInitialize = nullptr;
    DLL_Finalize_Proc FFinalize = nullptr;
    DLL_MessageToLogServer_Proc FMessageToLogServer = nullptr;
    // The binding left to the first line: the server's name, and the flag
    // that makes it once (the fields above are written inside it).
    std::string FDeferredServerName;
    std::once_flag FDeferredBind;
    bool FUnloadAtEnd = true;
};

} // namespace kelm
