// The query component: one SELECT statement on a connection, read row by row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelm {

class TIBDatabase;
class TIBTransaction;
class TIBQuery;

// One column of the query's current row. Valid while the query stays open.
class TIBField {
public:
    // The column's name (its alias in the select list).
    std::string Name() const;
    bool IsNull() const;
    // The value as a signed 32-bit integer; NULL reads as 0. Integer columns
    // convert when the value is whole and in range (scaled numerics such as
    // 5.00 included), floating-point ones likewise, text columns when their
    // text (trailing blanks ignored) converts with TryStrToInt. Anything else
    // (fractions, values out of range, other text, dates, booleans, blobs)
    // throws EIBClientError.
    int32_t AsInteger() const;

private:
    friend class TIBQuery;
    TIBField(const TIBQuery &Query, int Index) noexcept : FQuery(&Query), FIndex(Index) {}

    const TIBQuery *FQuery;
    int FIndex;
};

// The reader of a connection's one statement, in the connection's
// transaction. The statement handle is the connection's: allocated at the
// first Open, kept for the connection's life and freed when it closes, which
// also closes the cursor. Every Open prepares the current text anew. The
// column descriptions come back with the prepare; only a statement with more
// columns than ever before costs a separate describe. The connection and the
// transaction must outlive the query.
class TIBQuery {
public:
    TIBQuery(TIBDatabase &Database, TIBTransaction &Transaction);
    // Closes an open cursor, ignoring a failure.
    ~TIBQuery();
    TIBQuery(const TIBQuery &) = delete;
    TIBQuery &operator=(const TIBQuery &) = delete;

    // Closes an open query first (which may throw).
    void SetSQL(std::string Text);
    const std::string &SQL() const noexcept { return FSQL; }

    // Prepares and executes the statement in the transaction and fetches the
    // first row. Does nothing when already open. Throws EIBClientError when
    // the database is not connected, the transaction not active or the text
    // empty or not a query; EIBInterBaseError when the client refuses (the
    // query is then closed).
    void Open();
    // Closes the cursor. Does nothing when not open. Afterwards the query is
    // closed even when the client request failed and this throws.
    void Close();
    // Fetches the next row; at the end Eof becomes true. Throws
    // EIBClientError when not open, EIBInterBaseError when the fetch fails.
    void Next();
    bool Active() const noexcept;
    bool Eof() const noexcept { return FEof || !Active(); }

    // A column of the current row. Throws EIBClientError when the query is
    // not open, past its last row and for an index out of range.
    TIBField Fields(int Index) const;
    // The index of the first column named Name (without regard to ASCII
    // case), or -1 when none is. Throws EIBClientError when not open.
    int FindField(std::string_view Name) const;

    struct TImpl;

private:
    friend class TIBField;

    void CheckActive() const;
    void PrepareBuffers();

    std::unique_ptr<TImpl> FImpl; // the column descriptions and values
    TIBDatabase &FDatabase;
    TIBTransaction &FTransaction;
    std::string FSQL;
    bool FEof = true;
};

} // namespace kelm
