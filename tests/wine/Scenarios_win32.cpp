// The scenarios' system under Wine: the loopback server that with-fbserver.sh
// started on the Linux side, with the demo database it made.
#include "support/Scenarios.h"

#include "WithFbServer.h"

namespace kelm::test {

namespace {

class TWithFbServer : public TScenarioServer {
public:
    TDBSection DemoDatabase(const TTestModule &) override
    {
        return kelm::wintest::ServerDatabase(kelm::wintest::Env("KELM_TEST_DEMO_DB"));
    }
    ::testing::AssertionResult Kill() override { return kelm::wintest::ServerControl("kill"); }
    ::testing::AssertionResult Start() override { return kelm::wintest::ServerControl("start"); }
};

} // namespace

TScenarioServer &ScenarioServer()
{
    static TWithFbServer Server;
    return Server;
}

TLoadShape LoadShape()
{
    // At least 500 setup requests each.
    return {4, 728};
}

TDBSection LoadDatabase(const TTestModule &Module, std::string &Where)
{
    TDBSection Section = ScenarioServer().DemoDatabase(Module);
    Where = "the loopback server, " + Section.DBFile;
    return Section;
}

} // namespace kelm::test
