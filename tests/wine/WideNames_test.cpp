// Folder and file names outside the ANSI code page (Cyrillic, CJK, and a
// character outside the basic plane, which no ANSI code page has): a module
// in such a folder, or of such a name, reads its settings, writes them back
// and answers in full; a host in such a folder gets its log beside it. The
// code page is Wine's for the Linux locale of the test (LC_ALL: en_US gives
// 1252, ru_RU 1251, ja_JP 932, where the machine has those locales);
// KELM_TEST_ACP, when set, is the one the test must run under. The Firebird
// server is the one with-fbserver.sh started.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "WinHostProcesses.h"
#include "WithFbServer.h"
#include "kelm/plugin.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"
#include "support/Replies.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

// Whether Name (UTF-8) has a character that the ANSI code page lacks.
bool OutsideTheCodePage(const std::string &Name)
{
    const std::wstring Text = Wide(Name);
    BOOL UsedDefault = FALSE;
    char Buffer[256];
    const int Length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Text.data(), static_cast<int>(Text.size()),
                                           Buffer, sizeof Buffer, nullptr, &UsedDefault);
    return Length == 0 || UsedDefault;
}

// The text of the module log files of the module file ModuleFile beside the
// host folder HostDir (with its trailing backslash): Logs\<day>\<hour>_<file>.log.
std::string LogTextOf(const std::wstring &HostDir, const std::wstring &ModuleFile)
{
    std::string Text;
    const std::wstring Logs = HostDir + L"Logs\\";
    for (const std::wstring &Day : NamesInWide(Logs))
        for (const std::wstring &File : NamesInWide(Logs + Day + L"\\"))
            if (File.size() > ModuleFile.size() + 4 &&
                File.compare(File.size() - ModuleFile.size() - 4, std::wstring::npos, ModuleFile + L".log") == 0)
                Text += ReadWide(Logs + Day + L"\\" + File);
    return Text;
}

// The module file Path (UTF-8) loaded by the system's wide-character loader,
// as a host in such a folder loads it, and its entry points; unloaded at
// destruction. (Apart from the tests' loader, which goes through the module's
// own platform layer.)
class TWideLoadedModule {
public:
    explicit TWideLoadedModule(const std::string &Path) : FLibrary(LoadLibraryW(Wide(Path).c_str()))
    {
        if (FLibrary == nullptr)
            throw std::runtime_error("LoadLibraryW failed: " + std::to_string(GetLastError()));
        Init = reinterpret_cast<Init_Plugin_Proc>(reinterpret_cast<void *>(GetProcAddress(FLibrary, "Init_Plugin")));
        Command = reinterpret_cast<Command_Plugin_Proc>(
            reinterpret_cast<void *>(GetProcAddress(FLibrary, "Command_Plugin")));
        Finalize = reinterpret_cast<Finalize_Plugin_Proc>(
            reinterpret_cast<void *>(GetProcAddress(FLibrary, "Finalize_Plugin")));
        if (Init == nullptr || Command == nullptr || Finalize == nullptr)
            throw std::runtime_error("an entry point is missing");
    }
    ~TWideLoadedModule() { FreeLibrary(FLibrary); }
    TWideLoadedModule(const TWideLoadedModule &) = delete;
    TWideLoadedModule &operator=(const TWideLoadedModule &) = delete;

    Init_Plugin_Proc Init = nullptr;
    Command_Plugin_Proc Command = nullptr;
    Finalize_Plugin_Proc Finalize = nullptr;

private:
    HMODULE FLibrary;
};

int32_t Send(const TWideLoadedModule &Module, uintptr_t Sender, const std::string &Data)
{
    return Module.Command(Sender, Data.data(), static_cast<uint32_t>(Data.size()));
}

void CheckTheCodePage()
{
    const std::string Expected = EnvOrEmpty("KELM_TEST_ACP");
    std::printf("[ figures  ] ANSI code page %u\n", GetACP());
    if (!Expected.empty()) {
        ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(Expected.c_str()))) << "the locale did not set the code page";
    }
}

TEST(WideNames, AModuleInAFolderOrOfANameOutsideTheCodePageReadsWritesAndAnswers)
{
    CheckTheCodePage();
    const std::string Pid = std::to_string(GetCurrentProcessId());
    const struct {
        std::string Folder, File;
    } Cases[] = {{"\xD0\x96", "K" + Pid + "a.dll"},                         // Ж
                 {"\xE6\x97\xA5\xE6\x9C\xAC", "K" + Pid + "b.dll"},         // 日本
                 {"\xF0\x9F\x98\x80 x", "K" + Pid + "c.dll"},               // 😀, outside the basic plane
                 {"plain", "\xD0\x96\xD1\x83\xD0\xBA" + Pid + ".dll"}};     // Жук<pid>.dll
    int Outside = 0;
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Folder + "\\" + Case.File);
        Outside += OutsideTheCodePage(Case.Folder + Case.File) ? 1 : 0;
        const TTempDir Run;
        const std::string Folder = Run.Path() + Case.Folder + "\\";
        ASSERT_TRUE(CreateDirectoryW(Wide(Folder).c_str(), nullptr)) << GetLastError() << " " << Folder;
        const std::string Module = Folder + Case.File;
        ASSERT_TRUE(CopyFileW(Wide(KELM_MODULE_PATH).c_str(), Wide(Module).c_str(), FALSE)) << GetLastError();
        const std::wstring Ini = Wide(Folder + Case.File.substr(0, Case.File.size() - 4) + ".ini");
        WriteWide(Ini, SettingsFor(Env("KELM_TEST_ROWS_DB")));
        {
            const TWideLoadedModule Hosted(Module);
            TReplies Replies;
            const char *Name = nullptr;
            Hosted.Init(&Name, &RecordReply, UserValueOf(Replies));
            ASSERT_STREQ(Name, "KELMSetup");
            const std::string Marker = MarkerText(UniqueTag());
            ASSERT_EQ(Send(Hosted, 7, Request("Node=3")), 0);
            ASSERT_EQ(Send(Hosted, 8, Request(Marker)), 0);
            const std::vector<TAnswer> Got = Answers(Replies.RepliesBefore(MarkerReply(Marker)));
            Hosted.Finalize();
            ASSERT_EQ(Got.size(), 1u);
            EXPECT_EQ(KindOf(Got[0], Request("Node=3"), 3, TFixture::Rows), TAnswerKind::Full);
        }
        // The write-back: the keys that the file lacked, with their defaults.
        const std::string Settings = ReadWide(Ini);
        EXPECT_NE(Settings.find("DBTime=1200000"), std::string::npos) << Settings;
        EXPECT_NE(Settings.find("Protocol=1"), std::string::npos) << Settings;
        EXPECT_EQ(NamesInWide(Wide(Folder)).size(), 2u) << "a copy left beside the settings file";

        const std::string Log = LogTextOf(Wide(ProgramDir()), Wide(Case.File));
        EXPECT_NE(Log.find("ReadSettings:: OK"), std::string::npos) << Log;
        EXPECT_NE(Log.find("WriteSettings:: OK"), std::string::npos) << Log;
        EXPECT_EQ(Log.find("???"), std::string::npos) << Log;
        EXPECT_EQ(Log.find("Unable to"), std::string::npos) << Log;
    }
    std::printf("[ figures  ] %d of %zu module names outside the code page\n", Outside, std::size(Cases));
    EXPECT_GT(Outside, 0) << "no case is outside this code page";
}

// The host of the next test: a copy of this program in a folder of such a
// name, starting a module (KELM_TEST_WIDE_MODULE, a copy of the built one)
// and logging one command (KELM_TEST_WIDE_TAG).
TEST(WideNamesHost, StartsAModuleAndLogsACommand)
{
    const std::string Name = EnvOrEmpty("KELM_TEST_WIDE_MODULE");
    if (Name.empty())
        GTEST_SKIP() << "the host of WideNames.AHostInAFolderOutsideTheCodePageGetsItsLogBesideIt";
    const TTempDir Run;
    THostedModule Hosted(Run.Path(), Name);
    TReplies Replies;
    ASSERT_STREQ(Hosted.Init(&RecordReply, UserValueOf(Replies)), "KELMSetup");
    ASSERT_EQ(Hosted.Command(0, CommandBuffer(KELM_COMMAND_IGNORED, "Wide=" + EnvOrEmpty("KELM_TEST_WIDE_TAG"))), 0);
    const std::string Marker = MarkerText(UniqueTag());
    ASSERT_EQ(Hosted.Command(8, Request(Marker)), 0);
    Replies.RepliesBefore(MarkerReply(Marker));
    Hosted.Finalize();
}

TEST(WideNames, AHostInAFolderOutsideTheCodePageGetsItsLogBesideIt)
{
    CheckTheCodePage();
    for (const std::string &Folder : {std::string("\xD0\x96\xD1\x83\xD0\xBA host"),     // Жук host
                                      std::string("\xE6\x97\xA5\xE6\x9C\xAC host")}) { // 日本 host
        SCOPED_TRACE(Folder);
        const TTempDir Run;
        const std::wstring HostDir = Wide(Run.Path() + Folder + "\\");
        ASSERT_TRUE(CreateDirectoryW(HostDir.c_str(), nullptr)) << GetLastError();
        const std::wstring Program = HostDir + L"WideNames_test.exe";
        ASSERT_TRUE(CopyFileW(ThisProgram().c_str(), Program.c_str(), FALSE)) << GetLastError();
        ASSERT_TRUE(CopyFileW(Wide(ProgramDir() + "fbclient.dll").c_str(), (HostDir + L"fbclient.dll").c_str(), FALSE));
        const std::string Module = "K" + std::to_string(GetCurrentProcessId()) + ".dll";
        const std::string Tag = UniqueTag();
        THostProcess Host("WideNamesHost.StartsAModuleAndLogsACommand",
                          {{"KELM_TEST_WIDE_MODULE", Module}, {"KELM_TEST_WIDE_TAG", Tag}}, Program);
        ASSERT_EQ(Host.Wait(120000), 0u);
        std::printf("[ figures  ] host folder %s %s the code page\n", Folder.c_str(),
                    OutsideTheCodePage(Folder) ? "outside" : "inside");
        const std::string Log = LogTextOf(HostDir, Wide(Module));
        EXPECT_NE(Log.find("Init_Plugin: KELMSetup"), std::string::npos) << Log;
        EXPECT_NE(Log.find("MSG: Wide=" + Tag), std::string::npos) << Log;
        // The folder goes with its run folder; the log and its copy first.
        const std::wstring Logs = HostDir + L"Logs\\";
        for (const std::wstring &Day : NamesInWide(Logs)) {
            for (const std::wstring &File : NamesInWide(Logs + Day + L"\\"))
                DeleteFileW((Logs + Day + L"\\" + File).c_str());
            RemoveDirectoryW((Logs + Day).c_str());
        }
        RemoveDirectoryW(Logs.c_str());
    }
}

} // namespace
