// The transaction component over the client library.
#pragma once

namespace kelm {

class TIBDatabase;
class TIBQuery;

// The one transaction of a connection, started with an empty transaction
// parameter block; its handle lives in the connection, which ends it when it
// closes. Destroying an active one rolls it back. The connection must
// outlive it.
class TIBTransaction {
public:
    explicit TIBTransaction(TIBDatabase &Database) noexcept : FDatabase(Database) {}
    ~TIBTransaction();
    TIBTransaction(const TIBTransaction &) = delete;
    TIBTransaction &operator=(const TIBTransaction &) = delete;

    TIBDatabase &Database() const noexcept { return FDatabase; }

    // Throws EIBClientError when already active or when the database is not
    // connected, EIBInterBaseError when the client refuses.
    void StartTransaction();
    // Commit and Rollback throw EIBClientError when not active. After a
    // failed client request the transaction stays active, except when the
    // connection was lost and dropped.
    void Commit();
    void Rollback();
    bool InTransaction() const noexcept;

private:
    TIBDatabase &FDatabase;
};

// One unit of work of a query in a transaction. The constructor starts
// Transaction, committing one still active first; unless Commit succeeds,
// the end of the scope closes Query and rolls the transaction back,
// ignoring failures of both, so that the code in between has no rollback of
// its own. Throws as StartTransaction does.
class TIBWork {
public:
    TIBWork(TIBTransaction &Transaction, TIBQuery &Query);
    ~TIBWork();
    TIBWork(const TIBWork &) = delete;
    TIBWork &operator=(const TIBWork &) = delete;

    // Closes the query and commits. Throws as they do; the scope's end then
    // rolls back.
    void Commit();

private:
    TIBTransaction &FTransaction;
    TIBQuery &FQuery;
    bool FCommitted = false;
};

} // namespace kelm
