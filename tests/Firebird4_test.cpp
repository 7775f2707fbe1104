// A loaded module against a Firebird 4.0 server: its authentication and
// wire encryption as the package ships them (Srp256 only, encryption
// required) and as administrators change them, and the server's own ways of
// ending work: a session ended after its idle timeout, a statement ended by
// the server's statement timeout.
//
// The server is the installation that KELM_FBSERVER_SYSROOT names (see
// tests/support/fbserver.sh); every test fails when it is not Firebird 4.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/FbTestServer.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestModule.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

// The facts that the procedure of tests/sql/kelm_firebird4.sql gives.
constexpr int AskConnectionFacts = 1; // version, wire encryption, authentication
constexpr int AskAttachment = 2;      // the attachment id
constexpr int AskAfterThreeSeconds = 3;

constexpr const char *Connecting = "> DBOpen:: Connecting to ";
constexpr const char *Connected = "> DBOpen:: Successfully connected to database";

bool Contains(const std::string &Text, const std::string &Part)
{
    return Text.find(Part) != std::string::npos;
}

// The values of a reply after the request text: CALLNODE, KELMTYPE,
// KELMNODE, KELMTASKID; empty when the reply is no row.
std::vector<long long> RowOf(const TReply &Reply, const std::string &Received)
{
    std::vector<long long> Values;
    if (Reply.Text.compare(0, Received.size(), Received) != 0)
        return Values;
    std::size_t At = Received.size();
    for (const char *Name : {",CALLNODE=", ",KELMTYPE=", ",KELMNODE=", ",KELMTASKID="}) {
        const std::string Key = Name;
        if (Reply.Text.compare(At, Key.size(), Key) != 0)
            return {};
        At += Key.size();
        std::size_t Used = 0;
        Values.push_back(std::stoll(Reply.Text.substr(At), &Used));
        At += Used;
    }
    return At == Reply.Text.size() ? Values : std::vector<long long>{};
}

std::string Sysroot()
{
    const char *Root = std::getenv("KELM_FBSERVER_SYSROOT");
    return Root != nullptr && *Root != '\0' ? Root : "/";
}

// The messages of Lines from the first one containing From.
std::vector<std::string> LinesFrom(const std::vector<std::string> &Lines, std::size_t From)
{
    return std::vector<std::string>(Lines.begin() + static_cast<std::ptrdiff_t>(std::min(From, Lines.size())),
                                    Lines.end());
}

class Firebird4 : public ::testing::Test {
protected:
    // A server of this program's own, whose configuration the tests change.
    static void SetUpTestSuite()
    {
        try {
            FDir = std::make_unique<TTempDir>();
            FServer = std::make_unique<TFbTestServer>(FDir->Path() + "server");
            FShippedConfig = ReadFile(FServer->Root() + "firebird.conf");
            const std::string Path = FServer->DataDir() + "version.fdb";
            CreateServerDatabase(*FServer, Path, "");
            FVersion = ListValue(QueryServerDatabase(*FServer, Path,
                                                     "SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') AS "
                                                     "ENGINE_VERSION FROM RDB$DATABASE;"),
                                 "ENGINE_VERSION");
            std::printf("[ server   ] Firebird %s from the system at %s\n", FVersion.c_str(), Sysroot().c_str());
        } catch (const std::exception &Error) {
            FSetupError = Error.what();
        }
    }
    static void TearDownTestSuite()
    {
        FServer.reset();
        FDir.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(FSetupError.empty()) << "the server of KELM_FBSERVER_SYSROOT=" << Sysroot()
                                         << " could not be made or asked: " << FSetupError;
        ASSERT_EQ(FVersion.substr(0, 2), "4.")
            << "these tests need a Firebird 4.0 server; the one that KELM_FBSERVER_SYSROOT=" << Sysroot()
            << " gives is Firebird " << (FVersion.empty() ? "of an unknown version" : FVersion);
        Configure("");
    }

    // Runs the server with the package's configuration followed by Lines.
    static void Configure(const std::string &Lines)
    {
        if (Lines == FExtraConfig)
            return;
        FServer->Stop();
        WriteFile(FServer->Root() + "firebird.conf", FShippedConfig + "\n" + Lines);
        FExtraConfig = Lines;
        FServer->Start();
    }

    // A database on the server named Name holding Sql, with Settings (lines
    // of its databases.conf entry) when not empty, and the module's settings
    // pointing at it.
    std::string UseDatabase(const std::string &Name, const std::string &Sql, const std::string &Settings = "",
                            int DBTime = 0)
    {
        const std::string Path = FServer->DataDir() + Module.FileName() + "_" + Name;
        if (!Settings.empty()) {
            // Read by the server at the database's first attachment.
            const std::string Entries = ReadFile(FServer->Root() + "databases.conf");
            WriteFile(FServer->Root() + "databases.conf", Entries + Path + " = " + Path + "\n{\n" + Settings + "}\n");
        }
        CreateServerDatabase(*FServer, Path, Sql);
        Module.WriteSettings(SettingsText(ServerSection(*FServer, Path, DBTime)));
        return Path;
    }

    // Sends a setup request for Node and waits for its whole answer; the
    // rows of that answer (none when it was echoed).
    std::vector<std::vector<long long>> Ask(int Node, uintptr_t Sender, bool *Echoed = nullptr)
    {
        const std::size_t Before = Module.Replies().size();
        const std::string Text = Request("Node=" + std::to_string(Node) + ",Seq=" + std::to_string(Sender));
        Module.Command(Sender, Text);
        EXPECT_TRUE(Module.WaitForQueue()) << "no answer to " << Sender;
        std::vector<std::vector<long long>> Rows;
        const std::vector<TReply> Replies = Module.Replies();
        bool Echo = false;
        for (std::size_t I = Before; I < Replies.size(); ++I) {
            EXPECT_EQ(Replies[I].Sender, Sender);
            if (Replies[I].Text == Text)
                Echo = true;
            else
                Rows.push_back(RowOf(Replies[I], Text));
        }
        EXPECT_TRUE(Echo ? Rows.empty() && Replies.size() == Before + 1 : !Rows.empty())
            << "request " << Sender << ": neither its rows nor its echo alone";
        if (Echoed != nullptr)
            *Echoed = Echo;
        return Rows;
    }

    // The attachment id that the server gives the module's connection.
    long long Attachment(uintptr_t Sender)
    {
        const std::vector<std::vector<long long>> Rows = Ask(AskAttachment, Sender);
        EXPECT_EQ(Rows.size(), 1u);
        return Rows.size() == 1 && Rows[0].size() == 4 ? Rows[0][2] : -1;
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    static std::string FShippedConfig; // the private server's firebird.conf as set up
    static std::string FExtraConfig;   // the lines after it now
    static std::string FVersion;       // the engine's version, "4.0.5"
    static std::string FSetupError;    // why the server could not be made, if so
    TTestModule Module;
};

std::unique_ptr<TTempDir> Firebird4::FDir;
std::unique_ptr<TFbTestServer> Firebird4::FServer;
std::string Firebird4::FShippedConfig;
std::string Firebird4::FExtraConfig;
std::string Firebird4::FVersion;
std::string Firebird4::FSetupError;

// The module's own connection tells how it authenticated and whether its
// wire is encrypted: with the package's defaults, and with the settings of
// administrators who keep Srp alone or turn encryption off.
TEST_F(Firebird4, ConnectsWithEachAuthenticationAndWireSetting)
{
    struct TCase {
        const char *Title;
        std::string Config;
        int Encrypted;
        int Authentication; // 256 Srp256, 1 Srp
    };
    const TCase Cases[] = {
        {"as the package ships it: Srp256 only, encryption required", "", 1, 256},
        {"AuthServer = Srp", "AuthServer = Srp\n", 1, 1},
        {"WireCrypt = Disabled", "WireCrypt = Disabled\n", 0, 256},
        {"AuthServer = Srp and WireCrypt = Disabled", "AuthServer = Srp\nWireCrypt = Disabled\n", 0, 1},
        {"WireCrypt = Enabled", "WireCrypt = Enabled\n", 1, 256},
    };
    UseDatabase("connection.fdb", TestSql("kelm_firebird4.sql"));
    uintptr_t Sender = 1;
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        Configure(Case.Config);
        TTestModule Fresh;
        Fresh.WriteSettings(Module.ReadSettings());
        Fresh.Init();
        const std::string Text = Request("Node=1");
        Fresh.Command(Sender, Text);
        ASSERT_TRUE(Fresh.WaitForQueue());
        const std::vector<TReply> Replies = Fresh.Replies();
        ASSERT_EQ(Replies.size(), 1u) << Fresh.LogBytes();
        EXPECT_EQ(RowOf(Replies[0], Text), (std::vector<long long>{AskConnectionFacts, 4, Case.Encrypted,
                                                                   Case.Authentication}))
            << Replies[0].Text;
        EXPECT_EQ(CountContaining(Fresh.LogMessages(), Connected), 1u);
        std::printf("[ firebird4] %s: %s, %s\n", Case.Title, Case.Authentication == 256 ? "Srp256" : "Srp",
                    Case.Encrypted != 0 ? "encrypted" : "not encrypted");
        ++Sender;
    }
    Configure("");
}

// A server that ends an idle session: the next request finds the connection
// gone, connects anew and is answered in full, without a failure line.
TEST_F(Firebird4, ASessionEndedByTheIdleTimeoutIsConnectedAnewByTheNextRequest)
{
    // The module's own idle time is far longer than the session's second.
    const std::string Path =
        UseDatabase("idle.fdb", TestSql("kelm_firebird4.sql") + TestSql("kelm_idle_session.sql"), "", 600000);
    Module.Init();
    const long long First = Attachment(1);
    ASSERT_GT(First, 0);
    const std::size_t LinesBefore = Module.LogMessages().size();

    // The server has ended the session once its attachment is gone.
    const auto Idle = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ListValue(QueryServerDatabase(*FServer, Path,
                                                 "SELECT COUNT(*) AS SESSIONS FROM MON$ATTACHMENTS WHERE "
                                                 "MON$ATTACHMENT_ID = " +
                                                     std::to_string(First) + ";"),
                             "SESSIONS") == "0";
        },
        60s, 50ms))
        << "the server did not end the idle session";
    const long long EndedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Idle).count();

    const long long Second = Attachment(2);
    EXPECT_GT(Second, 0);
    EXPECT_NE(Second, First) << "a new connection";
    const std::vector<std::string> After = LinesFrom(Module.LogMessages(), LinesBefore);
    EXPECT_EQ(CountContaining(After, Connecting), 1u);
    EXPECT_EQ(CountContaining(After, Connected), 1u);
    EXPECT_EQ(CountContaining(After, "FAIL"), 0u);
    EXPECT_EQ(CountContaining(After, "Cannot connect"), 0u);
    EXPECT_EQ(Module.Replies().size(), 2u) << "nothing lost, nothing twice";
    std::printf("[ firebird4] idle session ended by the server within %lld ms; the next request's lines:\n",
                EndedAfter);
    for (const std::string &Line : After)
        std::printf("[ firebird4]   %s\n", Line.c_str());
}

// A statement that runs longer than the server's statement timeout: the
// server ends it, its request is echoed with a FAIL line that says so in
// words, and the connection, which the server keeps, answers the next one.
TEST_F(Firebird4, AStatementEndedByTheStatementTimeoutFailsOnlyItsRequest)
{
    UseDatabase("statement.fdb", TestSql("kelm_firebird4.sql"), "StatementTimeout = 1\n");
    Module.Init();
    const long long First = Attachment(1);
    ASSERT_GT(First, 0);
    const std::size_t LinesBefore = Module.LogMessages().size();

    bool Echoed = false;
    const auto Sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(Ask(AskAfterThreeSeconds, 2, &Echoed).empty());
    const long long Took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Sent).count();
    EXPECT_TRUE(Echoed);

    const std::vector<std::string> After = LinesFrom(Module.LogMessages(), LinesBefore);
    std::string FailLine;
    for (const std::string &Line : After)
        if (Contains(Line, "DBGetKELMListByCallNode(Node=3):: FAIL: "))
            FailLine = Line;
    EXPECT_TRUE(Contains(FailLine, "FAIL: operation was cancelled\\r\\n")) << FailLine;
    EXPECT_FALSE(Contains(FailLine, "unknown ISC error")) << FailLine;
    EXPECT_TRUE(Contains(FailLine, "timeout")) << FailLine;
    std::printf("[ firebird4] statement ended by the server's timeout, echoed after %lld ms:\n", Took);
    for (const std::string &Line : After)
        std::printf("[ firebird4]   %s\n", Line.c_str());

    // The same connection answers the next request.
    EXPECT_EQ(Attachment(3), First);
    const std::vector<std::string> Later = LinesFrom(Module.LogMessages(), LinesBefore);
    EXPECT_EQ(CountContaining(Later, Connecting), 0u);
    EXPECT_EQ(CountContaining(Later, "DBGetKELMListByCallNode(Node=2):: Count=1"), 1u);
}

} // namespace
