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
#include "db/ib/IBTransaction.h"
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
