// The scenarios' system on Linux: a Firebird server of the test program's
// own, and the embedded engine.
#include "support/Scenarios.h"

#include <cstdlib>
#include <memory>

#include "support/FbTestServer.h"
#include "support/TempDir.h"

namespace kelm::test {

namespace {

class TOwnServer : public TScenarioServer {
public:
    TOwnServer() : FServer(FDir.Path() + "server") {}

    TDBSection DemoDatabase(const TTestModule &Module) override
    {
        const std::string Path = FServer.DataDir() + Module.FileName() + "_demo.fdb";
        CreateServerDatabase(FServer, Path, DemoSql());
        return ServerSection(FServer, Path);
    }
    ::testing::AssertionResult Kill() override
    {
        FServer.Kill();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Start() override
    {
        FServer.Start();
        return ::testing::AssertionSuccess();
    }

private:
    TTempDir FDir;
    TFbTestServer FServer;
};

// KELM_LOAD_SERVER set (and not "0"): the load scenario's database lies on
// the loopback server instead of the embedded engine, for the throughput
// through a client and a server.
bool LoadOverTheServer()
{
    const char *Text = std::getenv("KELM_LOAD_SERVER");
    return Text != nullptr && *Text != '\0' && std::string(Text) != "0";
}

} // namespace

TScenarioServer &ScenarioServer()
{
    // Stopped at exit, after the tests; a server ends with the thread that
    // started it (support/FbTestServer.h).
    static TOwnServer Server;
    return Server;
}

TLoadShape LoadShape()
{
    return {8, 20000};
}

TDBSection LoadDatabase(const TTestModule &Module, std::string &Where)
{
    if (LoadOverTheServer()) {
        TDBSection Section = ScenarioServer().DemoDatabase(Module);
        Where = "the loopback server, " + Section.DBFile;
        return Section;
    }
    const std::string Database = Module.Dir() + "demo.fdb";
    CreateEmbeddedDatabase(Database, DemoSql());
    Where = "the embedded engine, " + Database;
    return {.DBFile = Database, .DBUser = "SYSDBA", .DBPass = "", .DBLang = "WIN1251", .DBTime = 0};
}

} // namespace kelm::test
