/*
 * Runs one SELECT through the client library and reads its rows one at a time. Opening prepares
 * the text, lays out one block of memory for the column values, executes and fetches the first
 * row; each fetch then overwrites that same block, and fields read straight from it. Whether a
 * cursor is open is recorded in the connection, while the end of the rows is noted here. Requests
 * go through the connection's Request, so that they run under its watchdog, and a failed one is
 * thrown by RaiseRequestFailure.
 */
#include "db/ib/IBQuery.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBInternal.h"
#include "db/ib/IBTransaction.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr const char *SEmptySQL = "The statement text is empty";
constexpr const char *SNoColumns = "The statement returns no columns";
constexpr const char *SQueryNotOpen = "The query is not open";
constexpr const char *SNoCurrentRow = "The query has no current row";
constexpr const char *SFieldIndexOutOfRange = "Column index out of range";

// Room for this many columns from the start, so that the prepare itself
// describes the usual statement.
constexpr int InitialColumnCapacity = 16;
constexpr std::size_t DataAlignment = alignof(std::max_align_t);

struct TSqldaDeleter {
    void operator()(XSQLDA *Sqlda) const noexcept { ::operator delete(Sqlda); }
};

std::size_t AlignUp(std::size_t Offset, std::size_t Alignment) noexcept
{
    // Rounds up to a multiple of Alignment: 18 with 16 gives 33 / 16 * 16 = 32, while 16 stays 16.
    return (Offset + Alignment - 1) / Alignment * Alignment;
}

std::string_view ColumnName(const XSQLVAR &Var) noexcept
{
    // The name is taken by its length, not by a terminating zero, and the clamp keeps a length
    // outside the array's bounds from reading past it.
    const auto Length = std::clamp<int>(Var.aliasname_length, 0, static_cast<int>(sizeof Var.aliasname));
    return std::string_view(Var.aliasname, static_cast<std::size_t>(Length));
}

template <class T>
T ReadValue(const ISC_SCHAR *Data) noexcept
{
    // Copying the bytes needs no aligned address and breaks no aliasing rule, unlike a cast of the
    // pointer.
    T Value;
    std::memcpy(&Value, Data, sizeof Value);
    return Value;
}

// Value times ten to the power Scale, when that is a whole number in the
// signed 32-bit range.
bool ScaledToInt32(int64_t Value, int Scale, int32_t &Result) noexcept
{
    // 500 with scale -2 goes to 50, then 5; 525 stops at its first digit, as 5.25 is not whole.
    for (; Scale < 0; ++Scale) {
        if (Value % 10 != 0)
            return false;
        Value /= 10;
    }
    // Checked before each step: a value within 32 bits times ten still fits in 64, so the product
    // cannot overflow.
    for (; Scale > 0; --Scale) {
        if (Value > std::numeric_limits<int32_t>::max() || Value < std::numeric_limits<int32_t>::min())
            return false;
        Value *= 10;
    }
    if (Value > std::numeric_limits<int32_t>::max() || Value < std::numeric_limits<int32_t>::min())
        return false;
    Result = static_cast<int32_t>(Value);
    return true;
}

bool FloatToInt32(double Value, int32_t &Result) noexcept
{
    // The range is tested before the cast because converting a double outside it is undefined;
    // both limits are exact as doubles.
    if (!std::isfinite(Value) || std::trunc(Value) != Value || Value > std::numeric_limits<int32_t>::max() ||
        Value < std::numeric_limits<int32_t>::min())
        return false;
    Result = static_cast<int32_t>(Value);
    return true;
}

bool TextToInt32(std::string_view Text, int32_t &Result) noexcept
{
    // CHAR columns come padded with blanks to their declared length.
    while (!Text.empty() && Text.back() == ' ')
        Text.remove_suffix(1);
    return TryStrToInt(Text, Result);
}

} // namespace

struct TIBQuery::TImpl {
    isc_stmt_handle Handle = 0; // allocated at the first Open, 0 while the connection is closed
    std::unique_ptr<XSQLDA, TSqldaDeleter> Sqlda;
    std::vector<std::max_align_t> Data; // the column values and their NULL indicators

    void AllocateSqlda(int Columns)
    {
        // XSQLDA already contains one XSQLVAR, so 16 columns need 15 more. Columns must be at
        // least 1.
        const std::size_t Size = sizeof(XSQLDA) + static_cast<std::size_t>(Columns - 1) * sizeof(XSQLVAR);
        Sqlda.reset(static_cast<XSQLDA *>(::operator new(Size)));
        std::memset(Sqlda.get(), 0, Size);
        Sqlda->version = SQLDA_VERSION1;
        Sqlda->sqln = static_cast<ISC_SHORT>(Columns);
    }
};

TIBQuery::TIBQuery(TIBDatabase &Database, TIBTransaction &Transaction)
    : FImpl(std::make_unique<TImpl>()), FDatabase(Database), FTransaction(Transaction)
{
}

TIBQuery::~TIBQuery()
{
    try {
        Close();
    } catch (...) {
    }
}

bool TIBQuery::Active() const noexcept
{
    return FDatabase.Impl().CursorOpen;
}

void TIBQuery::SetSQL(std::string Text)
{
    // When closing throws, the old text stays.
    Close();
    FSQL = std::move(Text);
}

void TIBQuery::Open()
{
    if (Active())
        return;
    if (!FDatabase.Connected())
        throw EIBClientError(SDatabaseNotConnected);
    if (!FTransaction.InTransaction())
        throw EIBClientError(STransactionNotActive);
    if (FSQL.empty())
        throw EIBClientError(SEmptySQL);

    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    const TIBClientApi &Api = IBApi();
    ISC_STATUS_ARRAY Status{};
    if (Connection.Statement == 0) {
        if (const TIBRequestEnd End = Connection.Request("statement allocation", [&] {
                return Api.isc_dsql_allocate_statement(Status, &Connection.Handle, &Connection.Statement);
            });
            End.Failed()) {
            // A zero handle makes the next Open allocate again.
            Connection.Statement = 0;
            Connection.RaiseRequestFailure(End, Status);
        }
    }
    if (!FImpl->Sqlda)
        FImpl->AllocateSqlda(InitialColumnCapacity);

    if (const TIBRequestEnd End = Connection.Request("prepare", [&] {
            return Api.isc_dsql_prepare(Status, &Connection.Transaction, &Connection.Statement, 0, FSQL.c_str(),
                                        static_cast<unsigned short>(FDatabase.SQLDialect()), FImpl->Sqlda.get());
        });
        End.Failed())
        Connection.RaiseRequestFailure(End, Status);
    // Read before AllocateSqlda replaces the descriptor. With room for 16 and a statement of 20
    // columns, the descriptions do not fit, so a larger descriptor is allocated and filled by a
    // describe.
    const int Columns = FImpl->Sqlda->sqld;
    if (Columns > FImpl->Sqlda->sqln) {
        FImpl->AllocateSqlda(Columns);
        if (const TIBRequestEnd End = Connection.Request("describe", [&] {
                return Api.isc_dsql_describe(Status, &Connection.Statement, SQLDA_VERSION1, FImpl->Sqlda.get());
            });
            End.Failed())
            Connection.RaiseRequestFailure(End, Status);
    }
    // Refused before the execute, so a plain UPDATE, which returns no columns, has changed
    // nothing.
    if (Columns == 0)
        throw EIBClientError(SNoColumns);
    PrepareBuffers();

    if (const TIBRequestEnd End = Connection.Request("execute", [&] {
            return Api.isc_dsql_execute(Status, &Connection.Transaction, &Connection.Statement, SQLDA_VERSION1,
                                        nullptr);
        });
        End.Failed())
        Connection.RaiseRequestFailure(End, Status);
    // Set before the first fetch, because Next requires an open query and Close does nothing
    // without the flag.
    Connection.CursorOpen = true;
    FEof = false;
    try {
        Next();
    } catch (...) {
        // The fetch's own failure is the one to report, so a second one from closing is dropped.
        try {
            Close();
        } catch (...) {
        }
        throw;
    }
}

void TIBQuery::PrepareBuffers()
{
    XSQLDA &Sqlda = *FImpl->Sqlda;
    std::size_t Size = 0;
    // Two entries per column: the value's offset, then its NULL indicator's.
    std::vector<std::size_t> Offsets(static_cast<std::size_t>(Sqlda.sqld) * 2);
    for (int I = 0; I < Sqlda.sqld; ++I) {
        const XSQLVAR &Var = Sqlda.sqlvar[I];
        // Through unsigned short, so that a length above 32767 does not turn negative.
        std::size_t Length = static_cast<std::size_t>(static_cast<unsigned short>(Var.sqllen));
        // The lowest bit of sqltype only marks a column that can be NULL. A VARCHAR value starts
        // with its 2-byte length, which sqllen leaves out: VARCHAR(10) in a one-byte character set
        // takes 12 bytes.
        if ((Var.sqltype & ~1) == SQL_VARYING)
            Length += sizeof(ISC_USHORT);
        Size = AlignUp(Size, DataAlignment);
        Offsets[2 * I] = Size;
        Size += Length;
        Size = AlignUp(Size, alignof(ISC_SHORT));
        Offsets[2 * I + 1] = Size;
        Size += sizeof(ISC_SHORT);
    }
    const std::size_t Units = (Size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (FImpl->Data.size() < Units)
        FImpl->Data.resize(Units);
    char *Base = reinterpret_cast<char *>(FImpl->Data.data());
    // Pointers are set only now, since resizing may have moved the storage.
    for (int I = 0; I < Sqlda.sqld; ++I) {
        XSQLVAR &Var = Sqlda.sqlvar[I];
        Var.sqldata = Base + Offsets[2 * I];
        Var.sqlind = reinterpret_cast<ISC_SHORT *>(Base + Offsets[2 * I + 1]);
        *Var.sqlind = 0;
    }
}

void TIBQuery::Next()
{
    CheckActive();
    if (FEof)
        return;
    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    ISC_STATUS_ARRAY Status{};
    const TIBRequestEnd End = Connection.Request("fetch", [&] {
        return IBApi().isc_dsql_fetch(Status, &Connection.Statement, SQLDA_VERSION1, FImpl->Sqlda.get());
    });
    // 100 is the end of the rows, not an error; it must be tested before Failed, which counts
    // every status but 0 as a failure. The cursor stays open until Close.
    if (End.Status == 100) {
        FEof = true;
        return;
    }
    if (End.Failed())
        Connection.RaiseRequestFailure(End, Status);
}

void TIBQuery::Close()
{
    TIBDatabase::TImpl &Connection = FDatabase.Impl();
    if (!Connection.CursorOpen)
        return;
    Connection.CursorOpen = false;
    FEof = true;
    if (Connection.Handle == 0 || Connection.Statement == 0)
        return;
    ISC_STATUS_ARRAY Status{};
    // DSQL_close ends the cursor but keeps the statement handle for the next Open.
    if (const TIBRequestEnd End = Connection.Request("cursor close", [&] {
            return IBApi().isc_dsql_free_statement(Status, &Connection.Statement, DSQL_close);
        });
        End.Failed())
        Connection.RaiseRequestFailure(End, Status);
}

void TIBQuery::CheckActive() const
{
    if (!Active())
        throw EIBClientError(SQueryNotOpen);
}

TIBField TIBQuery::Fields(int Index) const
{
    CheckActive();
    if (FEof)
        throw EIBClientError(SNoCurrentRow);
    if (Index < 0 || Index >= FImpl->Sqlda->sqld)
        throw EIBClientError(SFieldIndexOutOfRange);
    // The field points at this query and not at a copy of the row, so after Next it reads the new
    // row.
    return TIBField(*this, Index);
}

int TIBQuery::FindField(std::string_view Name) const
{
    CheckActive();
    const XSQLDA &Sqlda = *FImpl->Sqlda;
    for (int I = 0; I < Sqlda.sqld; ++I) {
        if (SameText(ColumnName(Sqlda.sqlvar[I]), Name))
            return I;
    }
    return -1;
}

std::string TIBField::Name() const
{
    return std::string(ColumnName(FQuery->FImpl->Sqlda->sqlvar[FIndex]));
}

bool TIBField::IsNull() const
{
    const XSQLVAR &Var = FQuery->FImpl->Sqlda->sqlvar[FIndex];
    // The indicator counts only for a column that can be NULL; there a negative value means NULL.
    return (Var.sqltype & 1) != 0 && *Var.sqlind < 0;
}

int32_t TIBField::AsInteger() const
{
    if (IsNull())
        return 0;
    const XSQLVAR &Var = FQuery->FImpl->Sqlda->sqlvar[FIndex];
    int32_t Result = 0;
    bool Converted = false;
    switch (Var.sqltype & ~1) {
    case SQL_SHORT:
        Converted = ScaledToInt32(ReadValue<ISC_SHORT>(Var.sqldata), Var.sqlscale, Result);
        break;
    case SQL_LONG:
        Converted = ScaledToInt32(ReadValue<ISC_LONG>(Var.sqldata), Var.sqlscale, Result);
        break;
    case SQL_INT64:
        Converted = ScaledToInt32(ReadValue<ISC_INT64>(Var.sqldata), Var.sqlscale, Result);
        break;
    case SQL_FLOAT:
        Converted = FloatToInt32(ReadValue<float>(Var.sqldata), Result);
        break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        Converted = FloatToInt32(ReadValue<double>(Var.sqldata), Result);
        break;
    case SQL_TEXT:
        Converted = TextToInt32(
            std::string_view(Var.sqldata, static_cast<std::size_t>(static_cast<unsigned short>(Var.sqllen))), Result);
        break;
    case SQL_VARYING: {
        // The stored length is held to the declared one, so the view stays inside the column's
        // buffer.
        const auto Length = std::min<std::size_t>(ReadValue<ISC_USHORT>(Var.sqldata),
                                                  static_cast<unsigned short>(Var.sqllen));
        Converted = TextToInt32(std::string_view(Var.sqldata + sizeof(ISC_USHORT), Length), Result);
        break;
    }
    // Types without a case leave Converted false and so throw below.
    default:
        break;
    }
    if (!Converted)
        throw EIBClientError("Column \"" + Name() + "\" cannot be read as an integer");
    return Result;
}

} // namespace kelm
