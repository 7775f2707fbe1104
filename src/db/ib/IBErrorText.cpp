#include "db/ib/IBErrorText.h"

#include <iterator>

namespace kelm {

namespace {

struct TCodeText {
    int64_t Code;
    const char *Text;
};

// The codes as Firebird 4.0's iberror.h names and numbers them.
constexpr TCodeText Firebird4Texts[] = {
    {335545127, // isc_cfg_stmt_timeout
     "The statement ran longer than the statement timeout of the server's configuration (StatementTimeout)"},
    {335545128, // isc_att_stmt_timeout
     "The statement ran longer than the statement timeout of its connection (SET STATEMENT TIMEOUT)"},
    {335545129, // isc_req_stmt_timeout
     "The statement ran longer than its own statement timeout"},
    {335545130, // isc_att_shut_killed
     "The connection was ended on the server by an administrator (its attachment was deleted)"},
    {335545131, // isc_att_shut_idle
     "The connection was ended by the server after it had been idle longer than its idle timeout "
     "(ConnectionIdleTimeout or SET SESSION IDLE TIMEOUT)"},
    {335545132, // isc_att_shut_db_down
     "The connection was ended by the server because the database was shut down"},
    {335545133, // isc_att_shut_engine
     "The connection was ended by the server because the server is shutting down"},
};

// What a client library gives for a code it has no message for.
constexpr const char *UnknownCodePrefix = "unknown ISC error ";

} // namespace

const char *Firebird4ErrorText(int64_t Code) noexcept
{
    for (const TCodeText &Entry : Firebird4Texts)
        if (Entry.Code == Code)
            return Entry.Text;
    return nullptr;
}

std::string ReadableErrorText(int64_t Code, std::string ClientText)
{
    const char *Own = Firebird4ErrorText(Code);
    if (Own != nullptr && ClientText == UnknownCodePrefix + std::to_string(Code))
        return Own;
    return ClientText;
}

} // namespace kelm
