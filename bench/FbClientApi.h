// The Firebird client library for the benchmarks' own connections, loaded
// at run time as the module loads it: the floor of a setup request, and the
// count of the attachments a server holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelm::bench {

// One row of the task list, as the floor reads it.
struct TFloorEntry {
    int32_t CallNode;
    int32_t KelmType;
    int32_t KelmNode;
    int32_t KelmTaskId;
};

// A kept connection that answers a request with exactly the client calls
// the module must make on an open connection: the connection test
// (isc_database_info with isc_info_base_level), a transaction started with
// the empty parameter block, prepare, execute, a fetch per row and the one
// that finds the end, close, commit. Throws std::runtime_error with the
// client library's message when a call fails. One thread at a time.
class TFloorConnection {
public:
    // Loads the client library into the module's table of its functions
    // (LoadIBClientLibrary, db/ib/IBIntf.h) and attaches with
    // the user name, password and character set in the database parameter
    // block, as the module does.
    TFloorConnection(const std::string &Database, const std::string &User, const std::string &Password,
                     const std::string &Charset);
    ~TFloorConnection();
    TFloorConnection(const TFloorConnection &) = delete;
    TFloorConnection &operator=(const TFloorConnection &) = delete;

    // "SELECT * FROM SP_GETKELMLISTBYNODE(Node)"; the rows replace Rows.
    void Request(int32_t Node, std::vector<TFloorEntry> &Rows);
    // The user attachments of the server other than this one
    // (MON$ATTACHMENTS), in a transaction of its own.
    int64_t CountOtherAttachments();
    // The first row of Sql, every column read as an integer (NULL as 0), in
    // a transaction of its own; empty when Sql selects no row.
    std::vector<int64_t> SelectIntegers(const std::string &Sql);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kelm::bench
