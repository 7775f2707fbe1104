// The built KELMSetup.dll as a Windows host uses it: copied into a folder
// of its own, loaded and driven through its four exports with the standard
// calling convention, answering through a stdcall callback, against the
// Firebird server that with-fbserver.sh started (reached through the tests'
// fbclient.dll beside this program). The settings file is read back through
// the system's profile functions, the log file from the Logs folder beside
// this program.
#include <windows.h>

#include <ibase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "WithFbServer.h"
#include "platform/DynLib.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

std::string ProfileString(const std::string &File, const char *Section, const char *Key)
{
    char Buffer[2048] = {};
    GetPrivateProfileStringA(Section, Key, "<missing>", Buffer, sizeof Buffer, File.c_str());
    return Buffer;
}

class KELMSetupDll : public ::testing::Test {
protected:
    TTestModule &Module()
    {
        if (!FModule)
            FModule = std::make_unique<TTestModule>();
        return *FModule;
    }

    // Sends Request and a marker; the replies that came before the marker's.
    std::vector<TReply> Ask(uintptr_t Sender, const std::string &Text)
    {
        Module().Send(Sender, Request(Text));
        std::vector<TReply> Before = Module().RepliesBeforeMarker(Sender);
        Module().ClearReplies();
        return Before;
    }

    std::unique_ptr<TTestModule> FModule;
};

TEST_F(KELMSetupDll, ExportsTheFourEntryPointsUnderTheirUndecoratedNames)
{
    for (const char *Decorated : {"Init_Plugin@12", "GetName_Plugin@4", "Command_Plugin@12", "Finalize_Plugin@0",
                                  "_Init_Plugin@12"})
        EXPECT_FALSE(Module().Exports(Decorated)) << Decorated;
    for (const char *Undecorated : {"Init_Plugin", "GetName_Plugin", "Command_Plugin", "Finalize_Plugin"})
        EXPECT_TRUE(Module().Exports(Undecorated)) << Undecorated;

    EXPECT_STREQ(Module().GetName(), "KELMSetup");
}

struct TRequestCase {
    const char *Database; // the environment variable naming it
    std::string Request;
    TFixture Fixture;     // what that database holds
    int Node;             // the node whose rows answer; one without rows: the echo
};

const std::vector<TRequestCase> RequestCases = {
    {"KELM_TEST_DEMO_DB", "Node=17", TFixture::Demo, 17},
    {"KELM_TEST_DEMO_DB", "Node=18", TFixture::Demo, 18},
    {"KELM_TEST_DEMO_DB", "Source=7 Node=$11", TFixture::Demo, 17},
    {"KELM_TEST_DEMO_DB", "Node=42", TFixture::Demo, 42},
    {"KELM_TEST_DEMO_DB", "Node=", TFixture::Demo, -1},
    // Integer columns through the client: the 16-bit KELMTYPE and the ends
    // of the 32-bit range.
    {"KELM_TEST_ROWS_DB", "Node=-5", TFixture::Rows, -5},
};

TEST_F(KELMSetupDll, AnswersSetupRequestsThroughTheCallbackOnItsWorkerThread)
{
    for (const TRequestCase &Case : RequestCases) {
        SCOPED_TRACE(Case.Request);
        TTestModule Copy;
        Copy.WriteSettings(SettingsFor(Env(Case.Database)));
        Copy.Start();

        const uintptr_t Sender = HighBits | 0x1234u;
        Copy.Send(Sender, Request(Case.Request));
        const std::vector<TReply> Got = Copy.RepliesBeforeMarker(Sender + 1);
        Copy.Unload();

        const std::vector<std::string> Expected = FixtureReplies(Case.Fixture, Request(Case.Request), Case.Node);
        ASSERT_EQ(Got.size(), Expected.size());
        const std::thread::id Worker = Got.front().Thread;
        EXPECT_NE(Worker, std::this_thread::get_id());
        for (size_t I = 0; I < Expected.size(); ++I) {
            SCOPED_TRACE(I);
            EXPECT_EQ(Got[I].Text, Expected[I]);
            EXPECT_TRUE(Got[I].ZeroAfterText);
            EXPECT_EQ(Got[I].Sender, Sender);
            EXPECT_EQ(Got[I].Name, "KELMSetup");
            EXPECT_EQ(Got[I].UserValue, Copy.UserValue());
            EXPECT_EQ(Got[I].Thread, Worker);
        }
    }
}

// True when every entry of the file's access list that grants anything
// names the process's user or the system itself (LocalSystem, which Wine
// always shows).
::testing::AssertionResult OnlyTheUserMayOpen(const std::string &File)
{
    DWORD Size = 0;
    GetFileSecurityA(File.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &Size);
    std::vector<BYTE> Descriptor(Size > 0 ? Size : 1);
    if (!GetFileSecurityA(File.c_str(), DACL_SECURITY_INFORMATION, Descriptor.data(), Size, &Size))
        return ::testing::AssertionFailure() << "GetFileSecurityA failed: " << GetLastError();
    BOOL Present = FALSE, Defaulted = FALSE;
    PACL Acl = nullptr;
    if (!GetSecurityDescriptorDacl(Descriptor.data(), &Present, &Acl, &Defaulted) || !Present || Acl == nullptr)
        return ::testing::AssertionFailure() << "no access list: everyone may open it";

    HANDLE Token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token);
    DWORD UserSize = 0;
    GetTokenInformation(Token, TokenUser, nullptr, 0, &UserSize);
    std::vector<BYTE> User(UserSize);
    GetTokenInformation(Token, TokenUser, User.data(), UserSize, &UserSize);
    CloseHandle(Token);
    PSID UserSid = reinterpret_cast<TOKEN_USER *>(User.data())->User.Sid;
    BYTE SystemSid[SECURITY_MAX_SID_SIZE] = {};
    DWORD SystemSize = sizeof SystemSid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, SystemSid, &SystemSize);

    int Granted = 0;
    for (DWORD I = 0; I < Acl->AceCount; ++I) {
        void *Ace = nullptr;
        if (!GetAce(Acl, I, &Ace))
            return ::testing::AssertionFailure() << "GetAce failed";
        if (static_cast<ACE_HEADER *>(Ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto *Allowed = static_cast<ACCESS_ALLOWED_ACE *>(Ace);
        PSID Sid = reinterpret_cast<PSID>(&Allowed->SidStart);
        if (EqualSid(Sid, SystemSid))
            continue;
        if (!EqualSid(Sid, UserSid))
            return ::testing::AssertionFailure() << "entry " << I << " grants access to another account";
        ++Granted;
    }
    if (Granted == 0)
        return ::testing::AssertionFailure() << "not even the user may open it";
    return ::testing::AssertionSuccess();
}

TEST_F(KELMSetupDll, WritesANewSettingsFileBesideItselfThatOnlyItsUserMayOpen)
{
    Module().Start();
    Module().Finalize();

    const std::string Ini = Module().SettingsPath();
    const struct {
        const char *Key;
        const char *Value;
    } Defaults[] = {{"DBFile", "hostname:c:\\KELM.fdb"}, {"DBUser", "SYSDBA"}, {"DBPass", ""},
                    {"DBLang", "WIN1251"},              {"DBTime", "1200000"}, {"Protocol", "1"}};
    for (const auto &Default : Defaults)
        EXPECT_EQ(ProfileString(Ini, "DB", Default.Key), Default.Value) << Default.Key;
    EXPECT_TRUE(OnlyTheUserMayOpen(Ini));
    // Each write renamed its finished copy into place: none is left.
    const std::vector<std::string> Files = FilesIn(Module().Dir());
    EXPECT_EQ(Files.size(), 2u) << "files beside the module: " << testing::PrintToString(Files);
}

TEST_F(KELMSetupDll, ReadsItsSettingsAtEveryStartAndWritesTheSectionBack)
{
    const std::string Ini = Module().SettingsPath();
    WriteFile(Ini, "; kept\r\n[Other]\r\nKey=Value\r\n" + SettingsFor(Env("KELM_TEST_ROWS_DB")) + "DBTime=0x10\r\n");
    Module().Start();
    std::vector<TReply> Got = Ask(1, "Node=3");
    ASSERT_EQ(Got.size(), 4u);
    EXPECT_EQ(Got[0].Text, "\x01Node=3,CALLNODE=3,KELMTYPE=4464,KELMNODE=101,KELMTASKID=1001");
    Module().Finalize();

    EXPECT_EQ(ProfileString(Ini, "DB", "DBFile"), Env("KELM_TEST_ROWS_DB"));
    EXPECT_EQ(ProfileString(Ini, "DB", "DBTime"), "16");
    EXPECT_EQ(ProfileString(Ini, "DB", "DBLang"), "WIN1251");
    EXPECT_EQ(ProfileString(Ini, "DB", "Protocol"), "1");
    EXPECT_EQ(ProfileString(Ini, "Other", "Key"), "Value");
    EXPECT_NE(ReadFile(Ini).find("; kept"), std::string::npos);

    // Another program changes the file; the next start reads it.
    ASSERT_TRUE(WritePrivateProfileStringA("DB", "DBFile", Env("KELM_TEST_DEMO_DB").c_str(), Ini.c_str()));
    Module().Start();
    Got = Ask(2, "Node=18");
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Text, "\x01Node=18,CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001");
}

// Starts Copy, asks for node 3 of the rows database and stops the instance:
// "full" or "echo" for how the request was answered, or the module's log
// line that says why the instance did not start.
std::string StartAndAskRows(TTestModule &Copy)
{
    const std::size_t Before = Copy.LogMessages().size();
    Copy.Start();
    // Init_Plugin has written its line, or its failure's, when it returns.
    const std::vector<std::string> Lines = Copy.LogMessages();
    for (std::size_t I = Before; I < Lines.size(); ++I)
        if (Lines[I].find("KELMSetupManager not initialized") != std::string::npos) {
            Copy.Finalize();
            return Lines[I];
        }
    Copy.Send(7, Request("Node=3"));
    const std::vector<TAnswer> Got = Answers(Copy.RepliesBeforeMarker(8));
    Copy.Finalize();
    Copy.ClearReplies();
    switch (Got.size() == 1 ? KindOf(Got[0], Request("Node=3"), 3, TFixture::Rows) : TAnswerKind::Wrong) {
    case TAnswerKind::Full:
        return "full";
    case TAnswerKind::Echo:
        return "echo";
    case TAnswerKind::Wrong:
        break;
    }
    return "a wrong answer";
}

// The settings file's full name at lengths up to the longest that the
// system's file functions take (MAX_PATH - 1), the module's folder made that
// deep: the start reads the file and writes its section back (a file
// without DBTime, DBLang and Protocol gets them), and no copy of the file
// is left beside it. At 250 and more a copy named after the file would not
// fit; the copy's own short name does, but for a module whose name is
// shorter still, where the system writes the file itself.
TEST_F(KELMSetupDll, StartsWithSettingsFileNamesUpToTheSystemsLongest)
{
    const struct {
        const char *Module;
        size_t Length;
    } Cases[] = {{"KELMSetup.dll", 240}, {"KELMSetup.dll", 249}, {"KELMSetup.dll", 250}, {"KELMSetup.dll", 252},
                 {"KELMSetup.dll", 255}, {"KELMSetup.dll", 259}, {"K.dll", 250},         {"K.dll", 259}};
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Module) + " at " + std::to_string(Case.Length));
        const TTempDir Run;
        const size_t IniName = std::strlen(Case.Module);
        ASSERT_LT(Run.Path().size() + IniName + 2, Case.Length) << "this build's run folder is too deep for the case";
        const std::string Folder = Run.Path() + std::string(Case.Length - Run.Path().size() - IniName - 1, 'd') + "\\";
        ASSERT_TRUE(CreateDirectoryA(Folder.c_str(), nullptr)) << GetLastError();
        TTestModule Copy(TCopyPlace{.Folder = Folder, .FileName = Case.Module});
        ASSERT_EQ(Copy.SettingsPath().size(), Case.Length);
        Copy.WriteSettings(SettingsFor(Env("KELM_TEST_ROWS_DB")));
        EXPECT_EQ(StartAndAskRows(Copy), "full");
        Copy.Unload();
        EXPECT_EQ(ProfileString(Copy.SettingsPath(), "DB", "DBTime"), "1200000");
        EXPECT_EQ(ProfileString(Copy.SettingsPath(), "DB", "Protocol"), "1");
        EXPECT_EQ(ProfileString(Copy.SettingsPath(), "DB", "DBFile"), Env("KELM_TEST_ROWS_DB"));
        const std::vector<std::string> Files = FilesIn(Folder);
        EXPECT_EQ(Files.size(), 2u) << "files beside the module: " << testing::PrintToString(Files);
    }
}

// Another program holds the settings file open, sharing reading and
// writing (and deletion, or not), as a second host reading it, a virus
// scanner or a backup agent does, while the module starts after the file
// was edited: the start reads the edit, writes its section back into the
// held file, and leaves no copy beside it.
TEST_F(KELMSetupDll, StartsWhileAnotherProgramHoldsTheSettingsFileOpen)
{
    const struct {
        const char *Holder;
        DWORD Share;
    } Holders[] = {{"sharing reading, writing and deletion", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                   {"sharing reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE}};
    for (const auto &Holder : Holders) {
        SCOPED_TRACE(Holder.Holder);
        TTestModule Copy;
        const std::string Ini = Copy.SettingsPath();
        Copy.WriteSettings(SettingsFor(Env("KELM_TEST_DEMO_DB")));
        ASSERT_EQ(StartAndAskRows(Copy), "echo") << "the demo database has no node 3";

        // The edit: another database, and a time in the hexadecimal form,
        // which the module writes back as decimal.
        ASSERT_TRUE(WritePrivateProfileStringA("DB", "DBFile", Env("KELM_TEST_ROWS_DB").c_str(), Ini.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringA("DB", "DBTime", "0x10", Ini.c_str()));
        HANDLE Held =
            CreateFileA(Ini.c_str(), GENERIC_READ, Holder.Share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(Held, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(StartAndAskRows(Copy), "full");
        CloseHandle(Held);
        Copy.Unload();

        EXPECT_EQ(ProfileString(Ini, "DB", "DBFile"), Env("KELM_TEST_ROWS_DB"));
        EXPECT_EQ(ProfileString(Ini, "DB", "DBTime"), "16");
        EXPECT_EQ(ProfileString(Ini, "DB", "DBLang"), "WIN1251");
        const std::vector<std::string> Files = FilesIn(Copy.Dir());
        EXPECT_EQ(Files.size(), 2u) << "files beside the module: " << testing::PrintToString(Files);
    }
}

// The log file of the hour of Time of the module file Module:
// Logs\YYYY_MM_DD\HH_<module>.log beside this program.
std::string LogFileName(const SYSTEMTIME &Time, const std::string &Module)
{
    char Name[64];
    std::snprintf(Name, sizeof Name, "Logs\\%04u_%02u_%02u\\%02u_", Time.wYear, Time.wMonth, Time.wDay,
                  Time.wHour);
    return ProgramDir() + Name + Module + ".log";
}

TEST_F(KELMSetupDll, LogsBesideTheHostInAFolderADayAndAFileAnHour)
{
    SYSTEMTIME From{};
    GetLocalTime(&From);
    Module().WriteSettings(SettingsFor(Env("KELM_TEST_DEMO_DB")));
    Module().Start();
    const std::string Tag = UniqueTag();
    Ask(1, "Node=17,Tag=" + Tag);
    Module().Finalize();
    SYSTEMTIME To{};
    GetLocalTime(&To);

    // The file of the hour, or those of the two hours the run spans.
    const std::vector<std::string> Files = LogFiles(ProgramDir(), Module().FileName());
    ASSERT_FALSE(Files.empty());
    for (const std::string &File : Files)
        EXPECT_TRUE(File == LogFileName(From, Module().FileName()) || File == LogFileName(To, Module().FileName()))
            << File;

    const std::string Text = Module().LogBytes();
    const std::vector<std::string> Lines = LinesWith(Text, "MSG: Node=17,Tag=" + Tag);
    ASSERT_EQ(Lines.size(), 1u) << "log text:\n" << Text.substr(Text.size() > 4000 ? Text.size() - 4000 : 0);
    const std::string &Line = Lines[0];
    char Separator[8] = {};
    GetLocaleInfoA(GetThreadLocale(), LOCALE_STIME, Separator, sizeof Separator);
    const char Sep = Separator[0] != '\0' ? Separator[0] : ':';
    // HH:NN:SS.ZZZ, the message, CR LF.
    ASSERT_GE(Line.size(), 13u);
    for (size_t I : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u})
        EXPECT_TRUE(Line[I] >= '0' && Line[I] <= '9') << Line;
    EXPECT_EQ(Line[2], Sep) << Line;
    EXPECT_EQ(Line[5], Sep) << Line;
    EXPECT_EQ(Line.substr(8, 1), ".") << Line;
    EXPECT_EQ(Line.substr(12), " MSG: Node=17,Tag=" + Tag + "\r\n");
    const std::vector<std::string> Messages = Module().LogMessages();
    EXPECT_EQ(CountLines(Messages, "Init_Plugin: KELMSetup"), 1u);
    EXPECT_EQ(CountContaining(Messages, "DBGetKELMListByCallNode(Node=17):: Count=3"), 1u);
}

// Two copies of the module in one process, under one file name in two
// folders, are two writers of one log file, each with its own lock: every
// line of both is in the file.
TEST_F(KELMSetupDll, TwoWritersOfOneLogFileLoseNoLine)
{
    constexpr int Threads = 2;
    constexpr int LinesPerThread = 300;
    TTestModule First(TCopyPlace{.FileName = "KELMSetup.dll"}), Second(TCopyPlace{.FileName = "KELMSetup.dll"});
    TTestModule *const Writers[] = {&First, &Second};
    const std::string Tag = UniqueTag();
    for (TTestModule *Writer : Writers) {
        Writer->WriteSettings(SettingsFor(Env("KELM_TEST_DEMO_DB")));
        Writer->Start();
    }

    std::vector<std::thread> Senders;
    for (int W = 0; W < 2; ++W)
        for (int T = 0; T < Threads; ++T)
            Senders.emplace_back([&, W, T] {
                for (int I = 0; I < LinesPerThread; ++I)
                    Writers[W]->Send(0, CommandBuffer(KELM_COMMAND_IGNORED, "Tag=" + Tag + "/" + std::to_string(W) +
                                                                                "/" + std::to_string(T) + "/" +
                                                                                std::to_string(I) + "/"));
            });
    for (std::thread &Sender : Senders)
        Sender.join();
    for (TTestModule *Writer : Writers) {
        Writer->RepliesBeforeMarker(0);
        Writer->Unload();
    }

    const std::vector<std::string> Messages = First.LogMessages();
    EXPECT_EQ(CountContaining(Messages, "MSG: Tag=" + Tag + "/"), static_cast<size_t>(2 * Threads * LinesPerThread));
    for (int W = 0; W < 2; ++W)
        for (int T = 0; T < Threads; ++T)
            for (int I : {0, LinesPerThread / 2, LinesPerThread - 1}) {
                const std::string Line = "MSG: Tag=" + Tag + "/" + std::to_string(W) + "/" + std::to_string(T) +
                                         "/" + std::to_string(I) + "/";
                EXPECT_EQ(CountLines(Messages, Line), 1u) << Line;
            }
}

// The tests' fbclient.dll as a Windows program calls it, with the calling
// conventions that ibase.h gives under _WIN32: the functions the module does
// not call itself, isc_start_transaction (cdecl, variable arguments) and
// fb_cancel_operation, reach the server as well.
TEST(FbClientBridge, TakesTheWindowsClientsCallingConventions)
{
    kelm::TDynamicLibrary Client;
    std::string Error;
    ASSERT_TRUE(Client.Load("fbclient.dll", &Error)) << Error;
    auto Find = [&](const char *Name) { return Client.Symbol(Name); };
    const auto Attach = reinterpret_cast<decltype(&isc_attach_database)>(Find("isc_attach_database"));
    const auto Start = reinterpret_cast<decltype(&isc_start_transaction)>(Find("isc_start_transaction"));
    const auto Commit = reinterpret_cast<decltype(&isc_commit_transaction)>(Find("isc_commit_transaction"));
    const auto Cancel = reinterpret_cast<decltype(&fb_cancel_operation)>(Find("fb_cancel_operation"));
    const auto Detach = reinterpret_cast<decltype(&isc_detach_database)>(Find("isc_detach_database"));
    const auto Interpret = reinterpret_cast<decltype(&fb_interpret)>(Find("fb_interpret"));
    ASSERT_TRUE(Attach && Start && Commit && Cancel && Detach && Interpret);

    auto Message = [&](const ISC_STATUS *Status) {
        std::string Text;
        char Buffer[512];
        const ISC_STATUS *Next = Status;
        while (Interpret(Buffer, sizeof Buffer, &Next) > 0)
            Text += std::string(Buffer) + "; ";
        return Text;
    };
    const std::string User = Env("KELM_TEST_DB_USER"), Password = Env("KELM_TEST_DB_PASSWORD");
    std::string Dpb = {isc_dpb_version1, isc_dpb_user_name, static_cast<char>(User.size())};
    Dpb += User;
    Dpb += {isc_dpb_password, static_cast<char>(Password.size())};
    Dpb += Password;
    const std::string Database = Env("KELM_TEST_DEMO_DB");

    ISC_STATUS_ARRAY Status{};
    isc_db_handle Db = 0;
    ASSERT_EQ(Attach(Status, 0, Database.c_str(), &Db, static_cast<short>(Dpb.size()), Dpb.data()), 0)
        << Message(Status);
    isc_tr_handle Tr = 0;
    // Two transactions one after the other: a wrong convention would leave
    // the stack moved by the first call's arguments.
    for (int Round = 0; Round < 2; ++Round) {
        ASSERT_EQ(Start(Status, &Tr, 1, &Db, 0, nullptr), 0) << Message(Status);
        ASSERT_EQ(Commit(Status, &Tr), 0) << Message(Status);
    }
    EXPECT_EQ(Cancel(Status, &Db, fb_cancel_disable), 0) << Message(Status);
    EXPECT_EQ(Cancel(Status, &Db, fb_cancel_enable), 0) << Message(Status);
    EXPECT_EQ(Detach(Status, &Db), 0) << Message(Status);

    // A status vector that the bridge hands back as the client filled it.
    isc_db_handle Missing = 0;
    EXPECT_NE(Attach(Status, 0, (Database + ".missing").c_str(), &Missing, static_cast<short>(Dpb.size()), Dpb.data()),
              0);
    EXPECT_NE(Message(Status).find("missing"), std::string::npos) << Message(Status);
}

} // namespace
