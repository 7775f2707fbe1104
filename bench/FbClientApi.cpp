/*
 * Times the least client work a task list request can cost, by calling the Firebird client library
 * directly through the module's own function table. The constructor fills that table, so it has to
 * run before anything else here calls Api. Each query starts a transaction, then prepares, binds,
 * executes and fetches inside InTransaction, which closes the cursor and commits or rolls back.
 * One statement handle and one output descriptor serve every query of a connection, so queries
 * can't overlap. Failed calls become exceptions through Check, except in the clean-up paths, which
 * ignore their status.
 */
#include "FbClientApi.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "db/ib/IBClientApi.h"
#include "db/ib/IBIntf.h"

namespace kelm::bench {

namespace {

constexpr int ColumnCapacity = 16;
constexpr short InfoAnswerSize = 512;

// The module's table of the client library's functions; valid once a
// TFloorConnection's constructor has loaded the library.
const kelm::TIBClientApi &Api()
{
    return kelm::IBApi();
}

// fb_interpret writes one message per call and moves Cursor on through the status vector,
// returning 0 at its end. Cursor is a copy, so the caller's Status stays where it was.
std::string StatusText(const ISC_STATUS *Status)
{
    std::string Text;
    char Buffer[1024];
    const ISC_STATUS *Cursor = Status;
    while (Api().fb_interpret(Buffer, sizeof Buffer, &Cursor) > 0) {
        if (!Text.empty())
            Text += "; ";
        Text += Buffer;
    }
    return Text.empty() ? "unknown client library error" : Text;
}

// The client call is usually written as the first argument. Status is passed as a pointer and read
// only in here, so it shows what that call left in it.
void Check(ISC_STATUS Result, const ISC_STATUS *Status, const char *What)
{
    if (Result != 0)
        throw std::runtime_error(std::string(What) + ": " + StatusText(Status));
}

// An output descriptor with room for ColumnCapacity columns and their data.
struct TOutput {
    // XSQLDA ends in an array of column entries, so its size depends on the capacity and it is
    // laid over raw storage. Sqlda is initialised from Storage and must stay declared after it.
    std::unique_ptr<char[]> Storage{new char[XSQLDA_LENGTH(ColumnCapacity)]};
    XSQLDA *Sqlda = reinterpret_cast<XSQLDA *>(Storage.get());
    // One 8-byte slot per column, whatever its type. Bind stores the addresses of these arrays in
    // the descriptor, so the object must stay in place afterwards; inside the heap-allocated TImpl
    // it does.
    int64_t Values[ColumnCapacity];
    ISC_SHORT Nulls[ColumnCapacity];

    TOutput()
    {
        std::memset(Storage.get(), 0, XSQLDA_LENGTH(ColumnCapacity));
        Sqlda->version = SQLDA_VERSION1;
        // Tells prepare how many column entries it may fill. It has to be set before the first
        // prepare.
        Sqlda->sqln = ColumnCapacity;
    }

    // After a prepare: every column is read as a 64-bit or narrower integer.
    void Bind()
    {
        // Prepare reports the real column count in sqld even when it exceeds the room: 20 columns
        // give sqld 20 against sqln 16, with only 16 described.
        if (Sqlda->sqld > Sqlda->sqln)
            throw std::runtime_error("more result columns than the floor reads");
        for (int I = 0; I < Sqlda->sqld; ++I) {
            XSQLVAR &Var = Sqlda->sqlvar[I];
            // Fetch writes straight to these addresses, so a column's data must fit in 8 bytes.
            Var.sqldata = reinterpret_cast<ISC_SCHAR *>(&Values[I]);
            Var.sqlind = &Nulls[I];
        }
    }

    int Column(const char *Name) const
    {
        for (int I = 0; I < Sqlda->sqld; ++I) {
            const XSQLVAR &Var = Sqlda->sqlvar[I];
            // The alias comes with a length and is not read as a terminated string. Comparing the
            // lengths first keeps a name from matching a longer alias that begins with it.
            if (static_cast<std::size_t>(Var.aliasname_length) == std::strlen(Name) &&
                std::memcmp(Var.aliasname, Name, std::strlen(Name)) == 0)
                return I;
        }
        throw std::runtime_error(std::string("no result column ") + Name);
    }

    int64_t Integer64(int Index) const
    {
        const XSQLVAR &Var = Sqlda->sqlvar[Index];
        // The low bit of sqltype marks a column that may be NULL, and only then is its indicator
        // looked at. The type itself is compared with that bit masked off, as a nullable SQL_LONG
        // arrives as SQL_LONG + 1.
        if ((Var.sqltype & 1) != 0 && Nulls[Index] < 0)
            return 0;
        if ((Var.sqltype & ~1) == SQL_INT64)
            return Values[Index];
        // A narrower column fills only the first bytes of its slot, so Integer reads just those
        // and the result is widened with its sign.
        return Integer(Index);
    }

    int32_t Integer(int Index) const
    {
        const XSQLVAR &Var = Sqlda->sqlvar[Index];
        if ((Var.sqltype & 1) != 0 && Nulls[Index] < 0)
            return 0;
        switch (Var.sqltype & ~1) {
        case SQL_SHORT: {
            ISC_SHORT Value;
            std::memcpy(&Value, &Values[Index], sizeof Value);
            return Value;
        }
        case SQL_LONG: {
            ISC_LONG Value;
            std::memcpy(&Value, &Values[Index], sizeof Value);
            return Value;
        }
        default:
            // A 64-bit column ends here too and keeps only its low 32 bits; Integer64 returns such
            // a value whole.
            return static_cast<int32_t>(Values[Index]);
        }
    }
};

// Runs Body (prepare, execute, fetch on Statement in the started
// Transaction), then closes the statement and commits; when anything fails,
// closes the statement, rolls back and throws on.
template <typename TBody>
void InTransaction(const kelm::TIBClientApi &Client, isc_stmt_handle &Statement, isc_tr_handle &Transaction, TBody &&Body)
{
    // Serves the close and the commit only; Body reports through the Status of its caller.
    ISC_STATUS_ARRAY Status{};
    try {
        Body();
        // DSQL_close ends the cursor but keeps the statement handle, which the next query prepares
        // again.
        Check(Client.isc_dsql_free_statement(Status, &Statement, DSQL_close), Status, "close");
        Check(Client.isc_commit_transaction(Status, &Transaction), Status, "commit");
    } catch (...) {
        // The exception in flight already holds its message. Failures of the clean-up are dropped
        // so that the first error is the one the caller sees.
        ISC_STATUS_ARRAY Ignored{};
        Client.isc_dsql_free_statement(Ignored, &Statement, DSQL_close);
        Client.isc_rollback_transaction(Ignored, &Transaction);
        throw;
    }
}

} // namespace

struct TFloorConnection::TImpl {
    // Zero means not attached or not allocated; the destructor tests both handles for it.
    isc_db_handle Database = 0;
    isc_stmt_handle Statement = 0;
    TOutput Output;
};

TFloorConnection::TFloorConnection(const std::string &Database, const std::string &User,
                                   const std::string &Password, const std::string &Charset)
    : FImpl(std::make_unique<TImpl>())
{
    // Throws EIBClientError (a std::runtime_error) naming the library and
    // the function when the library or a function is missing.
    kelm::LoadIBClientLibrary();
    // A version byte, then for each item its code, a length byte and the value. The user "SYSDBA"
    // adds the code, 6 and six letters, 8 bytes in all. With one length byte, a value may have at
    // most 255 bytes.
    std::string DPB(1, static_cast<char>(isc_dpb_version1));
    const auto Add = [&DPB](char Item, const std::string &Value) {
        if (Value.empty())
            return;
        DPB.push_back(Item);
        DPB.push_back(static_cast<char>(Value.size()));
        DPB += Value;
    };
    Add(isc_dpb_user_name, User);
    Add(isc_dpb_password, Password);
    Add(isc_dpb_lc_ctype, Charset);
    ISC_STATUS_ARRAY Status{};
    Check(Api().isc_attach_database(Status, static_cast<short>(Database.size()), Database.data(), &FImpl->Database,
                       static_cast<short>(DPB.size()), DPB.data()),
          Status, "attach");
    if (Api().isc_dsql_allocate_statement(Status, &FImpl->Database, &FImpl->Statement) != 0) {
        // Taken before the detach, which writes to the same Status. The detach is needed here
        // because the destructor doesn't run for an object whose constructor throws.
        const std::string Error = StatusText(Status);
        Api().isc_detach_database(Status, &FImpl->Database);
        throw std::runtime_error("allocate: " + Error);
    }
}

TFloorConnection::~TFloorConnection()
{
    ISC_STATUS_ARRAY Status{};
    // The statement belongs to the attachment, so it is dropped first.
    if (FImpl->Statement != 0)
        Api().isc_dsql_free_statement(Status, &FImpl->Statement, DSQL_drop);
    if (FImpl->Database != 0)
        Api().isc_detach_database(Status, &FImpl->Database);
}

void TFloorConnection::Request(int32_t Node, std::vector<TFloorEntry> &Rows)
{
    const kelm::TIBClientApi &Client = Api();
    ISC_STATUS_ARRAY Status{};
    Rows.clear();

    const char InfoItem = static_cast<char>(isc_info_base_level);
    char Answer[InfoAnswerSize];
    // Only the status counts: an error means the connection is gone. The content of Answer is not
    // read.
    Check(Client.isc_database_info(Status, &FImpl->Database, 1, &InfoItem, InfoAnswerSize, Answer), Status,
          "connection test");

    static const ISC_UCHAR EmptyTPB = 0;
    // The length 0 says that no parameter bytes follow, so the transaction gets the default
    // properties; the pointer merely has to be valid.
    kelm::TIBTransactionEntry Entry{&FImpl->Database, 0, &EmptyTPB};
    isc_tr_handle Transaction = 0;
    Check(Client.isc_start_multiple(Status, &Transaction, 1, &Entry), Status, "start");

    char Sql[64];
    // The longest int32_t, -2147483648, takes 11 characters, which makes 47 with the text around
    // it and fits in Sql.
    std::snprintf(Sql, sizeof Sql, "SELECT * FROM SP_GETKELMLISTBYNODE(%d)", Node);
    InTransaction(Client, FImpl->Statement, Transaction, [&] {
        XSQLDA *Sqlda = FImpl->Output.Sqlda;
        Check(Client.isc_dsql_prepare(Status, &Transaction, &FImpl->Statement, 0, Sql, SQL_DIALECT_V6, Sqlda), Status,
              "prepare");
        FImpl->Output.Bind();
        // SELECT * leaves the column order to the procedure, so the positions are looked up by
        // name, once before the rows are read.
        const int TaskId = FImpl->Output.Column("KELMTASKID");
        const int KelmNode = FImpl->Output.Column("KELMNODE");
        const int KelmType = FImpl->Output.Column("KELMTYPE");
        const int CallNode = FImpl->Output.Column("CALLNODE");
        Check(Client.isc_dsql_execute(Status, &Transaction, &FImpl->Statement, SQLDA_VERSION1, nullptr), Status, "execute");
        for (;;) {
            const ISC_STATUS Result = Client.isc_dsql_fetch(Status, &FImpl->Statement, SQLDA_VERSION1, Sqlda);
            // 100 marks the end of the rows. It is not an error and must be tested before Check,
            // which throws on any value but 0.
            if (Result == 100)
                break;
            Check(Result, Status, "fetch");
            // A row whose first column is NULL is not counted as a task, so a result of one such
            // row leaves Rows empty.
            if ((Sqlda->sqlvar[0].sqltype & 1) != 0 && FImpl->Output.Nulls[0] < 0)
                continue;
            // The values follow the field order of TFloorEntry. All four have the same type, so a
            // swapped pair would still compile.
            Rows.push_back({FImpl->Output.Integer(CallNode), FImpl->Output.Integer(KelmType),
                            FImpl->Output.Integer(KelmNode), FImpl->Output.Integer(TaskId)});
        }
    });
}

int64_t TFloorConnection::CountOtherAttachments()
{
    const std::vector<int64_t> Row = SelectIntegers("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                                                    "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    // -1 can't be mistaken for a count, which is at least 0.
    return Row.empty() ? -1 : Row[0];
}

std::vector<int64_t> TFloorConnection::SelectIntegers(const std::string &Sql)
{
    const kelm::TIBClientApi &Client = Api();
    ISC_STATUS_ARRAY Status{};
    static const ISC_UCHAR EmptyTPB = 0;
    kelm::TIBTransactionEntry Entry{&FImpl->Database, 0, &EmptyTPB};
    isc_tr_handle Transaction = 0;
    Check(Client.isc_start_multiple(Status, &Transaction, 1, &Entry), Status, "start");
    std::vector<int64_t> Row;
    InTransaction(Client, FImpl->Statement, Transaction, [&] {
        XSQLDA *Sqlda = FImpl->Output.Sqlda;
        Check(Client.isc_dsql_prepare(Status, &Transaction, &FImpl->Statement, 0, Sql.c_str(), SQL_DIALECT_V6, Sqlda), Status,
              "prepare");
        FImpl->Output.Bind();
        Check(Client.isc_dsql_execute(Status, &Transaction, &FImpl->Statement, SQLDA_VERSION1, nullptr), Status, "execute");
        // Only one row is fetched; closing the cursor in InTransaction discards the others.
        if (Client.isc_dsql_fetch(Status, &FImpl->Statement, SQLDA_VERSION1, Sqlda) == 0)
            for (int I = 0; I < Sqlda->sqld; ++I)
                Row.push_back(FImpl->Output.Integer64(I));
    });
    return Row;
}

} // namespace kelm::bench
