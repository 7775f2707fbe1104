#include "log/UniLog.h"

#include <utility>

namespace kelm {

tUniLog::tUniLog(std::string Pattern, const std::string &LogServerName, TLogServerBinding Binding)
    : FLogServer(LogServerName, Binding), FFile(tTimeSeparatedFileName(std::move(Pattern)))
{
}

bool tUniLog::Write(std::string_view Message)
{
    return FLogServer.Offer(true, Message, {}) || FFile.Write(Message);
}

bool tUniLog::WriteTo(std::string_view Message, std::string_view Prefix)
{
    return FLogServer.Offer(true, Message, Prefix) || FFile.WriteTo(Message, Prefix);
}

bool tUniLog::WriteRaw(std::string_view Message)
{
    return FLogServer.Offer(false, Message, {}) || FFile.WriteRaw(Message);
}

bool tUniLog::WriteRawTo(std::string_view Message, std::string_view Prefix)
{
    return FLogServer.Offer(false, Message, Prefix) || FFile.WriteRawTo(Message, Prefix);
}

} // namespace kelm
