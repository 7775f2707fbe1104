// Failures of the database components: an exception carrying a readable
// message and, for failures that the client library reports, its status codes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelm {

// Messages that more than one component gives.
inline constexpr const char *SDatabaseNotConnected = "Database is not connected";
inline constexpr const char *STransactionNotActive = "Transaction is not active";

// Every failure of the database components.
class EIBError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure that the components find themselves, before or without a client
// request (an empty database name, a negative idle time, a missing library).
class EIBClientError : public EIBError {
public:
    using EIBError::EIBError;
};

// A failed client request: the interpreted status messages and the status
// codes (the isc_arg_gds values of the status vector, in order).
class EIBInterBaseError : public EIBError {
public:
    EIBInterBaseError(const std::string &Message, std::vector<int64_t> StatusCodes);

    const std::vector<int64_t> &StatusCodes() const noexcept { return FStatusCodes; }

private:
    std::vector<int64_t> FStatusCodes;
};

// A request that was still blocked at its deadline and was abandoned, or a
// connection attempt that the server did not answer in time. The connection
// is dropped (aborted) when this is thrown.
class EIBTimeoutError : public EIBError {
public:
    using EIBError::EIBError;
};

// Joins the client's messages into one text: each message after the first
// starts on a line of its own (CR LF is put between two messages unless the
// earlier one already ends with LF), and one full stop at the very end is
// removed.
std::string ComposeIBErrorMessage(const std::vector<std::string> &Messages);

// The messages of a status vector (ISC_STATUS values) as the client library
// interprets them, one per entry, each whole however long; a Firebird 4.0
// code that the client has no message for gets the module's words for it
// (IBErrorText.h). Needs the client library loaded (a component object
// exists).
std::vector<std::string> InterpretStatusVector(const intptr_t *Status);

// The isc_arg_gds codes of a status vector, in order.
std::vector<int64_t> StatusVectorCodes(const intptr_t *Status);

} // namespace kelm
