/*
 * Runs a client transaction through one handle, which is nonzero while the transaction is active.
 * The client calls are passed as lambdas to the database's Request; StartTransaction, Commit and
 * Rollback report a failure through RaiseRequestFailure, while the destructor and EndTransaction
 * drop the handle instead. A connected database has to be set before the start and cannot be
 * exchanged until the transaction ends. TIBWork ties one such transaction to a scope and a query.
 */
#include "db/ib/IBTransaction.h"

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBInternal.h"
#include "db/ib/IBIntf.h"
#include "db/ib/IBQuery.h"

namespace kelm {

namespace {

constexpr const char *STransactionActive = "Transaction is active";
constexpr const char *SNoDefaultDatabase = "The transaction has no database";

} // namespace

TIBTransaction::TIBTransaction() : FImpl(std::make_unique<TImpl>())
{
    LoadIBClientLibrary();
}

TIBTransaction::~TIBTransaction()
{
    if (InTransaction()) {
        ISC_STATUS_ARRAY Status{};
        const auto Rollback = [&] { return IBApi().isc_rollback_transaction(Status, &FImpl->Handle); };
        // With no database set, the client is called directly. A handle that cannot be rolled back
        // is given up, as a destructor has nobody to report to.
        if ((FDatabase != nullptr ? FDatabase->Request("rollback", Rollback).Status : Rollback()) != 0)
            FImpl->Handle = 0;
    }
    // This comes after the rollback, which still goes through the database.
    if (FDatabase != nullptr)
        FDatabase->RemoveTransaction(this);
}

void TIBTransaction::SetDefaultDatabase(TIBDatabase *Database)
{
    // Tested before the activity check, so setting the same database again is allowed during a
    // transaction and does not register it twice.
    if (Database == FDatabase)
        return;
    if (InTransaction())
        throw EIBClientError(STransactionActive);
    if (FDatabase != nullptr)
        FDatabase->RemoveTransaction(this);
    FDatabase = Database;
    if (FDatabase != nullptr)
        FDatabase->AddTransaction(this);
}

bool TIBTransaction::InTransaction() const noexcept
{
    return FImpl->Handle != 0;
}

void TIBTransaction::StartTransaction()
{
    if (InTransaction())
        throw EIBClientError(STransactionActive);
    if (FDatabase == nullptr)
        throw EIBClientError(SNoDefaultDatabase);
    if (!FDatabase->Connected())
        throw EIBClientError(SDatabaseNotConnected);
    // The length 0 in the entry tells the client that there are no parameter bytes, so its default
    // transaction options apply.
    static const ISC_UCHAR EmptyTPB = 0;
    TIBTransactionEntry Entry{&FDatabase->FImpl->Handle, 0, &EmptyTPB};
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End = FDatabase->Request(
            "transaction start", [&] { return IBApi().isc_start_multiple(Status, &FImpl->Handle, 1, &Entry); });
        End.Failed()) {
        // Cleared before the failure is raised, so that whoever catches it finds InTransaction
        // false and can start again.
        FImpl->Handle = 0;
        FDatabase->RaiseRequestFailure(End, Status, false);
    }
}

void TIBTransaction::Commit()
{
    if (!InTransaction())
        throw EIBClientError(STransactionNotActive);
    // The client zeroes the handle when the commit succeeds, which is what makes InTransaction
    // false; nothing here clears it.
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End =
            FDatabase->Request("commit", [&] { return IBApi().isc_commit_transaction(Status, &FImpl->Handle); });
        End.Failed())
        FDatabase->RaiseRequestFailure(End, Status, false);
}

void TIBTransaction::Rollback()
{
    if (!InTransaction())
        throw EIBClientError(STransactionNotActive);
    ISC_STATUS_ARRAY Status{};
    if (const TIBRequestEnd End =
            FDatabase->Request("rollback", [&] { return IBApi().isc_rollback_transaction(Status, &FImpl->Handle); });
        End.Failed())
        FDatabase->RaiseRequestFailure(End, Status, false);
}

void TIBTransaction::EndTransaction() noexcept
{
    if (!InTransaction())
        return;
    ISC_STATUS_ARRAY Status{};
    const auto Commit = [&] { return IBApi().isc_commit_transaction(Status, &FImpl->Handle); };
    const auto Rollback = [&] { return IBApi().isc_rollback_transaction(Status, &FImpl->Handle); };
    // Each step runs only if the one before failed. When the rollback fails too, clearing the
    // handle is what ends the transaction for this object.
    if ((FDatabase != nullptr ? FDatabase->Request("commit", Commit).Status : Commit()) == 0)
        return;
    if ((FDatabase != nullptr ? FDatabase->Request("rollback", Rollback).Status : Rollback()) == 0)
        return;
    FImpl->Handle = 0;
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
