// Shared by the implementation files of the database components only: the
// components' handles and how one client request is made. Nothing outside
// src/db/ib includes this header.
#pragma once

#include <ibase.h>

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "db/ib/IB.h"
#include "db/ib/IBClientApi.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBWatchdog.h"

namespace kelm {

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

// The handles of one connection and of its one transaction and statement.
// The transaction and the statement live inside the connection, so that
// closing it ends them without a list of its users.
struct TIBDatabase::TImpl {
    TImpl();

    isc_db_handle Handle = 0;        // 0 while not connected
    isc_tr_handle Transaction = 0;   // 0 while no transaction is active
    isc_stmt_handle Statement = 0;   // allocated at the first query; 0 while not connected
    bool CursorOpen = false;         // the statement has been executed and not closed
    bool Idle = false;               // set by an idle-timer tick, cleared by every client request
    TIBWatchdog Watchdog;            // ends the connection's requests at their deadlines

    // Runs Call, one client request of this connection, under the watchdog;
    // What names it in the message of an interrupted one.
    template <class TCall> TIBRequestEnd Request(const char *What, TCall &&Call);
    // Throws the failure of the request that ended as End with the status
    // vector Status, dropping the connection first when the connection is
    // gone; after an abandoned request, EIBTimeoutError.
    [[noreturn]] void RaiseRequestFailure(const TIBRequestEnd &End, const intptr_t *Status);
    // Ends an active transaction as a closing connection does: commit, then
    // rollback when that fails, then gives the handle up. Never throws.
    void EndTransaction() noexcept;
    // Closes the cursor, ends the transaction and detaches; with Force, or
    // when closing the cursor failed, every failure is ignored. Afterwards
    // the connection is closed.
    void Disconnect(bool Force);
    void ForceClose() noexcept;
};

template <class TCall> TIBRequestEnd TIBDatabase::TImpl::Request(const char *What, TCall &&Call)
{
    Idle = false;
    Watchdog.Begin(HandleBits(Handle), What);
    TIBRequestEnd End;
    End.Status = Call();
    End.Outcome = Watchdog.End();
    return End;
}

// The exception for a failed request whose status vector is Status.
EIBInterBaseError IBErrorFromStatus(const ISC_STATUS *Status);

// The status code by which the client reports a connection that is gone.
inline bool IsLostConnectionCode(int64_t Code) noexcept
{
    return Code == isc_lost_db_connection;
}

} // namespace kelm
