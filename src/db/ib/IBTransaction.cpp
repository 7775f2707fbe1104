#include "db/ib/IBTransaction.h"

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBInternal.h"
#include "db/ib/IBQuery.h"

namespace kelm {

namespace {

constexpr const char *STransactionActive = "Transaction is active";

} // namespace

TIBTransaction::~TIBTransaction()
{
    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    if (Connection.Transaction == 0)
        return;
    ISC_STATUS_ARRAY Status{};
    if (Connection.Request("rollback", [&] { return IBApi().isc_rollback_transaction(Status, &Connection.Transaction); })
            .Failed())
        Connection.Transaction = 0;
}

bool TIBTransaction::InTransaction() const noexcept
{
    return FDatabase.Impl().Transaction != 0;
}

void TIBTransaction::StartTransaction()
{
    if (InTransaction())
        throw EIBClientError(STransactionActive);
    if (!FDatabase.Connected())
        throw EIBClientError(SDatabaseNotConnected);
    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    static const ISC_UCHAR EmptyTPB = 0;
    TIBTransactionEntry Entry{&Connection.Handle, 0, &EmptyTPB};
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End = Connection.Request(
            "transaction start",
            [&] { return IBApi().isc_start_multiple(Status, &Connection.Transaction, 1, &Entry); });
        End.Failed()) {
        Connection.Transaction = 0;
        Connection.RaiseRequestFailure(End, Status);
    }
}

void TIBTransaction::Commit()
{
    if (!InTransaction())
        throw EIBClientError(STransactionNotActive);
    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End = Connection.Request(
            "commit", [&] { return IBApi().isc_commit_transaction(Status, &Connection.Transaction); });
        End.Failed())
        Connection.RaiseRequestFailure(End, Status);
}

void TIBTransaction::Rollback()
{
    if (!InTransaction())
        throw EIBClientError(STransactionNotActive);
    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End = Connection.Request(
            "rollback", [&] { return IBApi().isc_rollback_transaction(Status, &Connection.Transaction); });
        End.Failed())
        Connection.RaiseRequestFailure(End, Status);
}

TIBWork::TIBWork(TIBTransaction &Transaction, TIBQuery &Query) : FTransaction(Transaction), FQuery(Query)
{
    // If this commit or the start throws, the object was never constructed, so its destructor does
    // not run and rolls nothing back.
    if (FTransaction.InTransaction())
        FTransaction.Commit();
    FTransaction.StartTransaction();
}

TIBWork::~TIBWork()
{
    if (FCommitted)
        return;
    // Close and rollback have a try block each, so that a failing Close does not skip the
    // rollback. An exception leaving the destructor would terminate the program.
    try {
        FQuery.Close();
    } catch (...) {
    }
    try {
        if (FTransaction.InTransaction())
            FTransaction.Rollback();
    } catch (...) {
    }
}

void TIBWork::Commit()
{
    FQuery.Close();
    FTransaction.Commit();
    // Set last: an exception from either call above leaves it false, and the destructor then
    // cleans up.
    FCommitted = true;
}

} // namespace kelm
