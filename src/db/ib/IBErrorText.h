// Words for the status codes that Firebird 4.0 servers send and that older
// client libraries have no message for: such a client interprets them as
// "unknown ISC error N", which tells an operator nothing.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

// The module's own text for Code, one of the codes with which a Firebird 4.0
// server ends a statement (its statement timeouts) or a connection (idle
// timeout, deleted attachment, database or server shut down); nullptr for
// any other code.
const char *Firebird4ErrorText(int64_t Code) noexcept;

// The message to show for Code, whose message the client library gave as
// ClientText: the client's own, unless it is the client's placeholder for a
// code it does not know and the module has a text of its own for that code.
std::string ReadableErrorText(int64_t Code, std::string ClientText);

} // namespace kelm
