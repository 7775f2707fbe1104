#include "support/FbTestServer.h"
#include "support/TestFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Runs Command through the shell; its exit status and its output (standard
// output and standard error).
std::pair<int, std::string> RunShell(const std::string &Command)
{
    FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
    if (Pipe == nullptr)
        throw std::runtime_error("cannot run " + Command);
    std::string Output;
    char Buffer[4096];
    std::size_t Read;
    while ((Read = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0)
        Output.append(Buffer, Read);
    const int Status = pclose(Pipe);
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Output};
}

// A loopback port that nothing listens on at this moment.
int FreeLoopbackPort()
{
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    if (Socket < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = 0;
    socklen_t Length = sizeof Address;
    if (bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
        getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
        const std::string Error = std::strerror(errno);
        close(Socket);
        throw std::runtime_error("cannot find a free loopback port: " + Error);
    }
    close(Socket);
    return ntohs(Address.sin_port);
}

bool PortAcceptsConnections(int Port)
{
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    if (Socket < 0)
        return false;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    const bool Connected = connect(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0;
    close(Socket);
    return Connected;
}

std::string IsqlProgram()
{
    for (const char *Candidate : {"/usr/bin/isql-fb", "/usr/local/bin/isql-fb"})
        if (access(Candidate, X_OK) == 0)
            return Candidate;
    return "isql-fb";
}

// Runs Script with isql-fb, stopping at the first error.
void RunIsqlScript(const std::string &Script, const std::string &What)
{
    char Template[] = "/tmp/kelm-sql-XXXXXX";
    const int Fd = mkstemp(Template);
    if (Fd < 0)
        throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    close(Fd);
    const std::string ScriptFile = Template;
    WriteFile(ScriptFile, Script);
    const auto [Status, Output] = RunShell(ShellQuote(IsqlProgram()) + " -q -b -i " + ShellQuote(ScriptFile));
    std::remove(ScriptFile.c_str());
    if (Status != 0)
        throw std::runtime_error(What + " failed (isql-fb exit " + std::to_string(Status) + "):\n" + Output);
}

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
        const long Pid = std::strtol(Owner.c_str(), nullptr, 10);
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
    try {
        WriteFile(FRoot + OwnerFile, std::to_string(getpid()) + "\n");
        Setup();
        Start();
    } catch (...) {
        std::error_code Ignored;
        fs::remove_all(FRoot, Ignored);
        throw;
    }
}

TFbTestServer::TFbTestServer(const std::string &Folder)
{
    FRoot = fs::absolute(Folder).string();
    if (FRoot.empty() || FRoot.back() != '/')
        FRoot += '/';
    fs::create_directories(FRoot);
    Setup();
    Start();
}

TFbTestServer::~TFbTestServer()
{
    try {
        Stop();
    } catch (...) {
        Reap(SIGKILL);
    }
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
    return "inet://127.0.0.1:" + std::to_string(FPort) + "/" + DatabasePath;
}

void TFbTestServer::Setup()
{
    FPort = FreeLoopbackPort();
    const auto [Status, Output] = RunShell("bash " + ShellQuote(KELM_FBSERVER_SCRIPT) + " setup " +
                                           ShellQuote(FRoot.substr(0, FRoot.size() - 1)) + " " +
                                           std::to_string(FPort) + " " + ShellQuote(ServerPassword));
    if (Status != 0)
        throw std::runtime_error("setting up the Firebird test server in " + FRoot + " failed:\n" + Output);
}

void TFbTestServer::Start()
{
    if (FPid > 0)
        return;
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a copy of a multi-threaded process.
    const std::string Script = KELM_FBSERVER_SCRIPT;
    const std::string Root = FRoot.substr(0, FRoot.size() - 1);
    const std::string LogFile = FRoot + "server.log";
    const char *Argv[] = {"/bin/bash", Script.c_str(), "run", Root.c_str(), nullptr};
    const pid_t Parent = getpid();

    const pid_t Child = fork();
    if (Child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (Child == 0) {
        // The server dies with the test program, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != Parent)
            _exit(127);
        const int Log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (Log >= 0) {
            dup2(Log, STDOUT_FILENO);
            dup2(Log, STDERR_FILENO);
            close(Log);
        }
        const int Null = open("/dev/null", O_RDONLY);
        if (Null >= 0) {
            dup2(Null, STDIN_FILENO);
            close(Null);
        }
        execv(Argv[0], const_cast<char *const *>(Argv));
        _exit(127);
    }
    FPid = Child;
    FPaused = false;
    try {
        WaitUntilReady();
    } catch (...) {
        Reap(SIGKILL);
        throw;
    }
}

void TFbTestServer::WaitUntilReady()
{
    const auto Deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (std::chrono::steady_clock::now() < Deadline) {
        int Status = 0;
        if (waitpid(FPid, &Status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error("the Firebird test server ended at start:\n" + ServerLog());
        }
        if (PortAcceptsConnections(FPort))
            return;
        std::this_thread::sleep_for(PollInterval);
    }
    throw std::runtime_error("the Firebird test server did not listen on port " + std::to_string(FPort) + ":\n" +
                             ServerLog());
}

void TFbTestServer::Stop()
{
    if (FPid <= 0)
        return;
    if (FPaused)
        Continue();
    kill(FPid, SIGTERM);
    const auto Deadline = std::chrono::steady_clock::now() + StopTimeout;
    while (std::chrono::steady_clock::now() < Deadline) {
        int Status = 0;
        const pid_t Result = waitpid(FPid, &Status, WNOHANG);
        if (Result == FPid || (Result < 0 && errno == ECHILD)) {
            FPid = -1;
            return;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    Reap(SIGKILL);
}

void TFbTestServer::Kill()
{
    Reap(SIGKILL);
}

void TFbTestServer::Reap(int Signal)
{
    if (FPid <= 0)
        return;
    kill(FPid, Signal);
    int Status = 0;
    while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    FPaused = false;
}

void TFbTestServer::Pause()
{
    if (FPid > 0 && !FPaused) {
        kill(FPid, SIGSTOP);
        FPaused = true;
    }
}

void TFbTestServer::Continue()
{
    if (FPid > 0 && FPaused) {
        kill(FPid, SIGCONT);
        FPaused = false;
    }
}

std::string TFbTestServer::ServerLog() const
{
    return ReadFile(FRoot + "server.log");
}

void CreateEmbeddedDatabase(const std::string &Path, const std::string &Sql, int Dialect)
{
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

std::string TestSql(const std::string &Name)
{
    const std::string Path = std::string(KELM_SOURCE_DIR) + "/tests/sql/" + Name;
    std::ifstream In(Path, std::ios::binary);
    if (!In)
        throw std::runtime_error("cannot read " + Path);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::string ShellQuote(const std::string &Text)
{
    std::string Result = "'";
    for (char C : Text) {
        if (C == '\'')
            Result += "'\\''";
        else
            Result.push_back(C);
    }
    return Result + "'";
}

} // namespace kelm::test
