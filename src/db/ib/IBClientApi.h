// The client library's functions, as LoadIBClientLibrary (IBIntf.h) resolves
// them: the one table that the database components and every other program
// of the project that makes client calls of its own use.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <type_traits>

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

} // namespace kelm
