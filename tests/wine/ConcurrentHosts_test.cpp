// Hosts that start at the same moment from one folder, on the first start
// after the settings file was edited: eight processes of this program, each
// loading the one module file there and starting it at a signal, while the
// Firebird server that with-fbserver.sh started answers. Every start must
// read the values that the edit wrote (a start on defaults asks another
// database, or none, and answers with the echo), and the file must hold the
// edit's values afterwards with the module's write-back, and nothing else
// beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "WinHostProcesses.h"
#include "WithFbServer.h"
#include "support/HostedModule.h"
#include "support/Replies.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

constexpr int Hosts = 8;

std::string ProfileString(const std::string &File, const char *Section, const char *Key)
{
    char Buffer[2048] = {};
    GetPrivateProfileStringA(Section, Key, "<missing>", Buffer, sizeof Buffer, File.c_str());
    return Buffer;
}

// The edit: the rows database, a time in the hexadecimal form (written
// back in decimal), DBLang and Protocol left out (written back with their
// defaults), a comment and another section, which the write-back keeps.
std::string EditedSettings()
{
    return "; edited\r\n[Other]\r\nKey=Value\r\n" + SettingsFor(Env("KELM_TEST_ROWS_DB")) + "DBTime=0x10\r\n";
}

// What is wrong with the settings file after a trial; empty when nothing.
std::string DamageOf(const std::string &Ini)
{
    const std::string Text = ReadFile(Ini);
    const struct {
        const char *Section, *Key;
        std::string Expected;
    } Keys[] = {{"DB", "DBFile", Env("KELM_TEST_ROWS_DB")},
                {"DB", "DBUser", Env("KELM_TEST_DB_USER")},
                {"DB", "DBPass", Env("KELM_TEST_DB_PASSWORD")},
                {"DB", "DBLang", "WIN1251"},
                {"DB", "DBTime", "16"},
                {"DB", "Protocol", "1"},
                {"Other", "Key", "Value"}};
    std::string Damage;
    for (const auto &Key : Keys) {
        const std::string Got = ProfileString(Ini, Key.Section, Key.Key);
        if (Got != Key.Expected)
            Damage += std::string(Key.Key) + "=\"" + Got + "\" ";
    }
    if (Text.find("; edited\r\n") != 0)
        Damage += "the comment is gone ";
    if (!Damage.empty())
        Damage += "in \"" + Text + "\"";
    return Damage;
}

// One host of a trial: loads the module that KELM_TEST_HOSTS_MODULE names,
// says so through the semaphore KELM_TEST_HOSTS_READY, starts it when the
// event KELM_TEST_HOSTS_GO is set, and asks for node 3 of the rows database.
// Fails unless the answer is the rows' (a start on other values answers with
// the echo).
TEST(ConcurrentHost, StartsAtTheSignalAndAsks)
{
    const std::string ModulePath = EnvOrEmpty("KELM_TEST_HOSTS_MODULE");
    if (ModulePath.empty())
        GTEST_SKIP() << "a host of ConcurrentHosts.EightHostsNeverDamageTheSettingsNorStartOnDefaults";
    const TNamedHandle Ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, EnvOrEmpty("KELM_TEST_HOSTS_READY").c_str()));
    const TNamedHandle Go(OpenEventA(SYNCHRONIZE, FALSE, EnvOrEmpty("KELM_TEST_HOSTS_GO").c_str()));
    THostedModule Module(ModulePath);
    ReleaseSemaphore(Ready.Get(), 1, nullptr);
    ASSERT_EQ(WaitForSingleObject(Go.Get(), 60000), WAIT_OBJECT_0);

    TReplies Replies;
    ASSERT_STREQ(Module.Init(&RecordReply, UserValueOf(Replies)), "KELMSetup");
    const std::string Marker = MarkerText(UniqueTag());
    ASSERT_EQ(Module.Command(7, Request("Node=3")), 0);
    ASSERT_EQ(Module.Command(8, Request(Marker)), 0);
    const std::vector<TAnswer> Got = Answers(Replies.RepliesBefore(MarkerReply(Marker)));
    Module.Finalize();
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(KindOf(Got[0], Request("Node=3"), 3, TFixture::Rows), TAnswerKind::Full);
}

// KELM_TEST_HOST_TRIALS trials (100 unless set), each with eight hosts
// started together on a freshly edited settings file.
TEST(ConcurrentHosts, EightHostsNeverDamageTheSettingsNorStartOnDefaults)
{
    const std::string TrialsText = EnvOrEmpty("KELM_TEST_HOST_TRIALS");
    const int Trials = TrialsText.empty() ? 100 : std::atoi(TrialsText.c_str());
    const TTempDir Folder;
    const std::string Module = Folder.Path() + "KELMSetup.dll";
    const std::string Ini = Folder.Path() + "KELMSetup.ini";
    CopyFile(KELM_MODULE_PATH, Module);

    int Damaged = 0, OtherStarts = 0, Stuck = 0;
    std::vector<std::string> Damages;
    for (int Trial = 0; Trial < Trials; ++Trial) {
        WriteFile(Ini, EditedSettings());
        const std::string Tag = std::to_string(GetCurrentProcessId()) + "." + std::to_string(Trial);
        const std::string ReadyName = "kelm-test-hosts-ready." + Tag, GoName = "kelm-test-hosts-go." + Tag;
        const TNamedHandle Ready(CreateSemaphoreA(nullptr, 0, Hosts, ReadyName.c_str()));
        const TNamedHandle Go(CreateEventA(nullptr, TRUE, FALSE, GoName.c_str()));
        std::vector<std::unique_ptr<THostProcess>> Started;
        for (int Host = 0; Host < Hosts; ++Host)
            Started.push_back(std::make_unique<THostProcess>(
                "ConcurrentHost.StartsAtTheSignalAndAsks",
                std::vector<std::pair<std::string, std::string>>{{"KELM_TEST_HOSTS_MODULE", Module},
                                                                 {"KELM_TEST_HOSTS_READY", ReadyName},
                                                                 {"KELM_TEST_HOSTS_GO", GoName}}));
        // Every host has loaded the module before any starts it.
        for (int Host = 0; Host < Hosts; ++Host)
            ASSERT_EQ(WaitForSingleObject(Ready.Get(), 120000), WAIT_OBJECT_0) << "trial " << Trial;
        SetEvent(Go.Get());
        for (auto &Host : Started) {
            const DWORD Code = Host->Wait(180000);
            if (Code == STILL_ACTIVE)
                ++Stuck;
            else if (Code != 0)
                ++OtherStarts;
        }
        const std::string Damage = DamageOf(Ini);
        if (!Damage.empty()) {
            ++Damaged;
            if (Damages.size() < 5)
                Damages.push_back("trial " + std::to_string(Trial) + ": " + Damage);
        }
        // Nothing but the module and its settings: no copy left behind.
        const std::vector<std::string> Files = FilesIn(Folder.Path());
        EXPECT_EQ(Files.size(), 2u) << "trial " << Trial << ": " << testing::PrintToString(Files);
    }
    std::printf("[ figures  ] %d trials of %d hosts: %d damaged settings files, %d of %d starts answered "
                "otherwise than from the edited values, %d hosts that did not end\n",
                Trials, Hosts, Damaged, OtherStarts, Trials * Hosts, Stuck);
    EXPECT_EQ(Damaged, 0) << testing::PrintToString(Damages);
    EXPECT_EQ(OtherStarts, 0);
    EXPECT_EQ(Stuck, 0);
}

} // namespace
