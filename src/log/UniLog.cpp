// The module log's class: forwarding to a log server comes here.
#include "log/uLog.h"

namespace kelm {

tUniLog::tUniLog(std::string Pattern, const std::string & /*LogServerName*/)
    : tTimeSeparatedFileLog(std::move(Pattern))
{
}

} // namespace kelm
