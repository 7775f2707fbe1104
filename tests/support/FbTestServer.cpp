/*
 * Runs a Firebird server as a child process in a root folder and builds SQL scripts that isql-fb
 * runs against it or against a plain database file. Both constructors prepare the folder with
 * Setup and then go through FirstStart; it and Start use Launch, which returns once the child
 * itself listens on the port. FProcess is the state the control methods share: null means no
 * server, and FPaused says whether a SIGSTOP still has to be undone. The free functions at the end
 * take the address and login from a server object, so that server must be running when they are
 * called.
 */
#include "support/FbTestServer.h"
#include "support/ChildProcess.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kelm::test {

namespace {

constexpr const char *ServerPassword = "kelm-test-secret";
constexpr auto StartTimeout = std::chrono::seconds(60);
constexpr auto StopTimeout = std::chrono::seconds(20);
constexpr auto PollInterval = std::chrono::milliseconds(25);

// Doubles each single quote inside the literal: O'Brien becomes 'O''Brien'.
std::string SqlQuote(const std::string &Text)
{
    std::string Result = "'";
    for (char C : Text) {
        Result.push_back(C);
        if (C == '\'')
            Result.push_back('\'');
    }
    return Result + "'";
}

std::string IsqlProgram()
{
    for (const char *Candidate : {"/usr/bin/isql-fb", "/usr/local/bin/isql-fb"})
        if (access(Candidate, X_OK) == 0)
            return Candidate;
    // A bare name leaves the search to the shell's PATH.
    return "isql-fb";
}

// Runs Script with isql-fb, stopping at the first error; what it printed.
std::string RunIsqlScript(const std::string &Script, const std::string &What)
{
    char Template[] = "/tmp/kelm-sql-XXXXXX";
    const int Fd = mkstemp(Template);
    if (Fd < 0)
        throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    // Only the unique name is wanted here; the script is written by path below.
    close(Fd);
    const std::string ScriptFile = Template;
    WriteFile(ScriptFile, Script);
    const auto [Status, Output] = RunShell(ShellQuote(IsqlProgram()) + " -q -b -i " + ShellQuote(ScriptFile));
    // Removed before the status is checked, so that a failing script leaves no file behind.
    std::remove(ScriptFile.c_str());
    if (Status != 0)
        throw std::runtime_error(What + " failed (isql-fb exit " + std::to_string(Status) + "):\n" + Output);
    return Output;
}

// The constructor makes its folder from this prefix and the sweep below selects by it, so both
// must keep using the same one.
constexpr const char *SharedRootPrefix = "/tmp/kelm-fbserver-";
constexpr const char *OwnerFile = "owner.pid";

// Removes the root folders of shared servers whose test program has ended
// without removing them (a crash, a kill); their servers died with it.
void RemoveStaleSharedRoots()
{
    std::error_code Error;
    for (const auto &Entry : fs::directory_iterator("/tmp", Error)) {
        const std::string Path = Entry.path().string();
        if (Path.rfind(SharedRootPrefix, 0) != 0)
            continue;
        const std::string Owner = ReadFile(Path + "/" + OwnerFile);
        // Text without a number gives 0, and the folder is then kept, since nothing proves that
        // its owner has ended.
        const long Pid = std::strtol(Owner.c_str(), nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH means it is gone; EPERM would mean
        // it lives under another user, so that folder stays.
        if (Pid > 0 && kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH) {
            std::error_code Ignored;
            fs::remove_all(Path, Ignored);
        }
    }
}

} // namespace

TFbTestServer &TFbTestServer::Shared()
{
    static TFbTestServer Server{TSharedTag{}};
    return Server;
}

TFbTestServer::TFbTestServer(TSharedTag)
{
    RemoveStaleSharedRoots();
    std::string Template = std::string(SharedRootPrefix) + "XXXXXX";
    if (mkdtemp(Template.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    FRoot = Template + "/";
    FRemoveRoot = true;
    // The destructor does not run for an object whose constructor throws, so the folder has to be
    // removed here.
    try {
        // Written before the slow steps: a program that dies during them still leaves the pid by
        // which a later run can clear its folder.
        WriteFile(FRoot + OwnerFile, std::to_string(getpid()) + "\n");
        Setup();
        FirstStart();
    } catch (...) {
        std::error_code Ignored;
        fs::remove_all(FRoot, Ignored);
        throw;
    }
}

TFbTestServer::TFbTestServer(const std::string &Folder)
{
    FRoot = fs::absolute(Folder).string();
    // FRoot ends in a slash from here on: file names are appended to it directly, and the script
    // calls cut off exactly one character.
    if (FRoot.empty() || FRoot.back() != '/')
        FRoot += '/';
    fs::create_directories(FRoot);
    Setup();
    FirstStart();
}

TFbTestServer::~TFbTestServer()
{
    // The server has to be gone before its files are removed.
    Stop();
    if (FRemoveRoot) {
        std::error_code Ignored;
        fs::remove_all(FRoot, Ignored);
    }
}

std::string TFbTestServer::Password() const
{
    return ServerPassword;
}

std::string TFbTestServer::Url(const std::string &DatabasePath) const
{
    return "inet://127.0.0.1:" + std::to_string(Port()) + "/" + DatabasePath;
}

void TFbTestServer::Setup()
{
    const auto [Status, Output] = RunShell("bash " + ShellQuote(KELM_FBSERVER_SCRIPT) + " setup " +
                                           ShellQuote(FRoot.substr(0, FRoot.size() - 1)) + " " +
                                           std::to_string(Port()) + " " + ShellQuote(ServerPassword));
    if (Status != 0)
        throw std::runtime_error("setting up the Firebird test server in " + FRoot + " failed:\n" + Output);
}

// Launch returns false only for a port in use; other failures throw and end the loop. Ten launches
// allow nine moves to a new port. The port may change here because no caller has been given a Url
// yet.
void TFbTestServer::FirstStart()
{
    constexpr int Tries = 10;
    for (int Try = 1;; ++Try) {
        if (Launch())
            return;
        if (Try == Tries)
            throw std::runtime_error("the Firebird test server found every port it tried in use by another program");
        FPort.Replace();
        const auto [Status, Output] = RunShell("bash " + ShellQuote(KELM_FBSERVER_SCRIPT) + " port " +
                                               ShellQuote(FRoot.substr(0, FRoot.size() - 1)) + " " +
                                               std::to_string(Port()));
        if (Status != 0)
            throw std::runtime_error("moving the Firebird test server in " + FRoot + " failed:\n" + Output);
    }
}

// Keeps the port, unlike FirstStart, because addresses already handed out contain it. A paused
// server counts as running and stays paused.
void TFbTestServer::Start()
{
    if (Running())
        return;
    if (!Launch())
        throw std::runtime_error("the Firebird test server cannot listen again on port " + std::to_string(Port()) +
                                 ": another program holds it");
}

bool TFbTestServer::Launch()
{
    const std::size_t LogStart = ServerLog().size(); // the log of earlier starts before it
    FProcess = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/bin/bash", KELM_FBSERVER_SCRIPT, "run", FRoot.substr(0, FRoot.size() - 1)},
        TChildProcess::TOptions{TChildProcess::TOutput::File, {}, FRoot + "server.log", false});
    FPaused = false;
    try {
        return WaitUntilReady(LogStart);
    } catch (...) {
        // Kills a server that did not get ready, so that Running is false and a later Start can
        // try again.
        FProcess.reset();
        throw;
    }
}

bool TFbTestServer::WaitUntilReady(std::size_t LogStart)
{
    // The server's own listener, not only something on its port: the
    // process is the server (support/fbserver.sh replaces itself with it).
    const auto Deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (std::chrono::steady_clock::now() < Deadline) {
        if (ListensOnLoopback(FProcess->Pid(), FPort.Port()))
            return true;
        if (PortHeldElsewhere(FProcess->Pid(), FPort.Port())) {
            FProcess.reset(); // killed: it would wait a while for the port
            return false;
        }
        if (!FProcess->Running()) {
            FProcess.reset();
            const std::string Log = ServerLog();
            // The log is appended to across starts; searching from LogStart keeps an earlier
            // launch's message from being taken for this one's.
            if (Log.find("Address already in use", LogStart) != std::string::npos)
                return false; // it gave up on a port bound elsewhere
            throw std::runtime_error("the Firebird test server ended at start:\n" + Log);
        }
        std::this_thread::sleep_for(PollInterval);
    }
    throw std::runtime_error("the Firebird test server did not listen on port " + std::to_string(Port()) + ":\n" +
                             ServerLog());
}

// Reads the recorded process id and does not ask the system, so an end counts only once the child
// object has seen it.
bool TFbTestServer::Running() const
{
    return FProcess != nullptr && FProcess->Pid() > 0;
}

void TFbTestServer::Stop()
{
    if (!Running())
        return;
    // A stopped process does not act on SIGTERM until it is continued; without this the whole
    // StopTimeout would pass.
    Continue();
    FProcess->Signal(SIGTERM);
    FProcess->Wait(StopTimeout);
    FProcess.reset(); // kills it when SIGTERM did not end it in time
    FPaused = false;
}

void TFbTestServer::Kill()
{
    // The child's destructor sends SIGKILL, which also ends a paused server, and waits for it.
    FProcess.reset();
    FPaused = false;
}

void TFbTestServer::Pause()
{
    // The exchange lets one of several concurrent callers send the signal; testing Running first
    // keeps the flag clear when there is no server.
    if (Running() && !FPaused.exchange(true))
        FProcess->Signal(SIGSTOP);
}

void TFbTestServer::Continue()
{
    if (Running() && FPaused.exchange(false))
        FProcess->Signal(SIGCONT);
}

std::string TFbTestServer::ServerLog() const
{
    return ReadFile(FRoot + "server.log");
}

void CreateEmbeddedDatabase(const std::string &Path, const std::string &Sql, int Dialect)
{
    // The dialect must be set before CREATE DATABASE, which takes it over. Sql has to end its last
    // statement itself, or that would run into the COMMIT.
    RunIsqlScript("SET SQL DIALECT " + std::to_string(Dialect) + ";\nCREATE DATABASE " + SqlQuote(Path) +
                      " USER 'SYSDBA';\n" + Sql + "\nCOMMIT;\n",
                  "creating " + Path);
}

void CreateServerDatabase(const TFbTestServer &Server, const std::string &Path, const std::string &Sql)
{
    RunIsqlScript("CREATE DATABASE " + SqlQuote(Server.Url(Path)) + " USER " + SqlQuote(Server.User()) +
                      " PASSWORD " + SqlQuote(Server.Password()) + ";\n" + Sql + "\nCOMMIT;\n",
                  "creating " + Server.Url(Path));
}

TDBSection ServerSection(const TFbTestServer &Server, const std::string &Path, int DBTime)
{
    return {.DBFile = Server.Url(Path),
            .DBUser = Server.User(),
            .DBPass = Server.Password(),
            .DBLang = "WIN1251",
            .DBTime = DBTime};
}

std::string QueryServerDatabase(const TFbTestServer &Server, const std::string &Path, const std::string &Sql)
{
    // LIST ON prints each column on a line of its own, name first, which is the form ListValue
    // reads.
    return RunIsqlScript("SET LIST ON;\nCONNECT " + SqlQuote(Server.Url(Path)) + " USER " + SqlQuote(Server.User()) +
                             " PASSWORD " + SqlQuote(Server.Password()) + ";\n" + Sql + "\n",
                         "querying " + Server.Url(Path));
}

// Returns the value from the first line that has the column name followed by a space: for ID, "ID
// 17" gives 17, while "IDX   5" is passed over. A missing column and a blank value both give an
// empty string.
std::string ListValue(const std::string &List, const std::string &Column)
{
    std::size_t Begin = 0;
    while (Begin < List.size()) {
        std::size_t End = List.find('\n', Begin);
        if (End == std::string::npos)
            End = List.size();
        const std::string Line = List.substr(Begin, End - Begin);
        Begin = End + 1;
        if (Line.compare(0, Column.size(), Column) != 0 || Line.size() == Column.size() || Line[Column.size()] != ' ')
            continue;
        const std::size_t Value = Line.find_first_not_of(' ', Column.size());
        const std::size_t Last = Line.find_last_not_of(" \r");
        return Value == std::string::npos ? std::string() : Line.substr(Value, Last + 1 - Value);
    }
    return {};
}

} // namespace kelm::test
