// Private Firebird servers for the tests, and databases made with isql-fb.
//
// A server has a root folder of its own (configuration, character sets,
// security database with SYSDBA, lock files) and listens on a loopback port
// reserved for it (support/ServerPort.h), which no other test and no
// connection's own end can take while the server is stopped and started
// again; it needs nothing of the machine's Firebird configuration. It is
// reached as inet://127.0.0.1:PORT/path. The embedded engine of a test
// program and a server must never open the same database file at once.
// The server is this system's Firebird 3.0 or 4.0, or that of the system
// whose root folder KELM_FBSERVER_SYSROOT names (support/fbserver.sh).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "support/ServerPort.h"
#include "support/TestData.h"

namespace kelm::test {

class TChildProcess;

class TFbTestServer {
public:
    // The server of this test program: made and started on first use (throws
    // std::runtime_error when it cannot start), stopped and removed at exit.
    // Tests must not stop, kill or pause it; they start an instance of their
    // own for that.
    //
    // A server ends when the thread that started it ends (so that no server
    // outlives a crashed test program): start servers on the main thread.
    static TFbTestServer &Shared();

    // A separate server whose root folder is Folder (made when missing, left
    // in place at destruction); started at once. Throws std::runtime_error
    // when it cannot start.
    explicit TFbTestServer(const std::string &Folder);
    // Stops the server (gracefully, killing it when that fails).
    ~TFbTestServer();
    TFbTestServer(const TFbTestServer &) = delete;
    TFbTestServer &operator=(const TFbTestServer &) = delete;

    int Port() const { return FPort.Port(); }
    std::string User() const { return "SYSDBA"; }
    std::string Password() const;
    // "inet://127.0.0.1:PORT/" followed by DatabasePath.
    std::string Url(const std::string &DatabasePath) const;
    // A folder for this server's database files, with a trailing '/'.
    std::string DataDir() const { return FRoot + "data/"; }
    const std::string &Root() const { return FRoot; }

    // Starts the server again on the same port and waits until it listens.
    // Does nothing while it runs.
    void Start();
    // Stops it gracefully (SIGTERM) and waits for its end.
    void Stop();
    // Ends it at once (SIGKILL), as a crash would.
    void Kill();
    // Freezes and thaws it (SIGSTOP, SIGCONT): connections stay open but get
    // no answers. Any thread.
    void Pause();
    void Continue();
    bool Running() const;

private:
    struct TSharedTag {};
    explicit TFbTestServer(TSharedTag);

    void Setup();
    // The first start: on another port while the one it has is taken by a
    // program that is not a test.
    void FirstStart();
    // Runs the server and waits until it listens: false when another
    // program holds its port (the server is then ended). Throws
    // std::runtime_error when it ends otherwise or does not listen in time.
    bool Launch();
    // The same for the running server, whose log starts at LogStart.
    bool WaitUntilReady(std::size_t LogStart);
    std::string ServerLog() const;

    std::string FRoot; // with a trailing '/'
    bool FRemoveRoot = false;
    TServerPort FPort;
    std::unique_ptr<TChildProcess> FProcess; // the running server, or none
    std::atomic<bool> FPaused{false};
};

// Creates the database file Path on the embedded engine (in SQL dialect
// Dialect) and runs Sql in it (isql-fb script text; SET TERM allowed), then
// commits. Throws std::runtime_error with isql-fb's output when that fails.
void CreateEmbeddedDatabase(const std::string &Path, const std::string &Sql, int Dialect = 3);
// The same through Server: Path is a file name on the server's machine.
void CreateServerDatabase(const TFbTestServer &Server, const std::string &Path, const std::string &Sql);
// The "[DB]" section that points a module at the database Path on Server,
// with SYSDBA, the character set WIN1251 and the idle time DBTime.
TDBSection ServerSection(const TFbTestServer &Server, const std::string &Path, int DBTime = 0);
// Runs Sql (isql-fb script text) in the database Path on Server, in list
// form ("COLUMN value" lines), and returns what isql-fb printed. Throws
// std::runtime_error with that output when it fails.
std::string QueryServerDatabase(const TFbTestServer &Server, const std::string &Path, const std::string &Sql);
// The value of the first line of List (QueryServerDatabase's output) whose
// first word is Column; empty when there is none.
std::string ListValue(const std::string &List, const std::string &Column);

} // namespace kelm::test
