// Shared by the implementation files of the database components only: the
// client API's declarations, the table of its functions and the components'
// handles. Nothing outside src/db/ib includes this header.
#pragma once

#include <ibase.h>

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBTransaction.h"
#include "db/ib/IBWatchdog.h"

static_assert(std::is_same_v<ISC_STATUS, intptr_t>, "IB.h passes status vectors as intptr_t");

namespace kelm {

// The client functions the components call, resolved by LoadIBClientLibrary.
struct TIBClientApi {
    decltype(&::isc_attach_database) isc_attach_database;
    decltype(&::isc_detach_database) isc_detach_database;
    decltype(&::isc_database_info) isc_database_info;
    decltype(&::isc_start_multiple) isc_start_multiple;
    decltype(&::isc_commit_transaction) isc_commit_transaction;
    decltype(&::isc_rollback_transaction) isc_rollback_transaction;
    decltype(&::isc_dsql_allocate_statement) isc_dsql_allocate_statement;
    decltype(&::isc_dsql_prepare) isc_dsql_prepare;
    decltype(&::isc_dsql_describe) isc_dsql_describe;
    decltype(&::isc_dsql_execute) isc_dsql_execute;
    decltype(&::isc_dsql_fetch) isc_dsql_fetch;
    decltype(&::isc_dsql_free_statement) isc_dsql_free_statement;
    decltype(&::fb_interpret) fb_interpret;
    decltype(&::fb_cancel_operation) fb_cancel_operation;
};

// The loaded table. Valid once LoadIBClientLibrary has succeeded, which every
// component's constructor ensures, and for the rest of the process.
const TIBClientApi &IBApi() noexcept;

// One entry of isc_start_multiple's vector, laid out as the client reads it.
struct TIBTransactionEntry {
    isc_db_handle *Database;
    int TPBLength;
    const ISC_UCHAR *TPB;
};

static_assert(sizeof(isc_db_handle) == sizeof(uint32_t), "the watchdog keeps connection handles as 32 bits");

// A connection handle as the watchdog keeps it, and back: the client's
// handle type is a 32-bit integer on 64-bit systems and a pointer on 32-bit
// ones (Windows).
inline uint32_t HandleBits(isc_db_handle Handle) noexcept { return std::bit_cast<uint32_t>(Handle); }
inline isc_db_handle HandleFromBits(uint32_t Bits) noexcept { return std::bit_cast<isc_db_handle>(Bits); }

// How one client request of a connection ended.
struct TIBRequestEnd {
    ISC_STATUS Status = 0;         // the client's result: 0 for success
    TIBWatchdog::TOutcome Outcome; // in time, or cancelled or abandoned at its deadline
    bool Failed() const noexcept { return Status != 0; }
};

struct TIBDatabase::TImpl {
    TImpl();

    isc_db_handle Handle = 0; // 0 while not connected
    TIBWatchdog Watchdog;     // ends the connection's requests at their deadlines
};

template <class TCall> TIBRequestEnd TIBDatabase::Request(const char *What, TCall &&Call)
{
    MarkBusy();
    FImpl->Watchdog.Begin(HandleBits(FImpl->Handle), What);
    TIBRequestEnd End;
    End.Status = Call();
    End.Outcome = FImpl->Watchdog.End();
    return End;
}

struct TIBTransaction::TImpl {
    isc_tr_handle Handle = 0; // 0 while not active
};

// The exception for a failed request whose status vector is Status.
EIBInterBaseError IBErrorFromStatus(const ISC_STATUS *Status);

// Status codes by which the client reports a connection that is gone.
inline bool IsLostConnectionCode(int64_t Code, bool ConnectionRequest) noexcept
{
    if (Code == isc_lost_db_connection)
        return true;
    return ConnectionRequest && (Code == isc_net_read_err || Code == isc_net_write_err || Code == isc_network_error);
}

} // namespace kelm
