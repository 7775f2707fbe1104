// The built KELMSetup.dll as a Windows host uses it: loaded with LoadLibraryA
// from a folder of its own, driven through its four exports with the
// standard calling convention, answering through a stdcall callback, against
// the Firebird server that with-fbserver.sh started (reached through the
// tests' fbclient.dll beside this program). The settings file is read back
// through the system's profile functions, the log file from the Logs folder
// beside this program.
#include "WinTestModule.h"

#include <ibase.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace kelm::wintest;

class KELMSetupDll : public ::testing::Test {
protected:
    void SetUp() override { FFolder = NewRunFolder(); }
    void TearDown() override
    {
        FModule.reset();
        if (!HasFailure())
            RemoveFolder(FFolder);
    }

    TModuleCopy &Module()
    {
        if (!FModule) {
            FModule = std::make_unique<TModuleCopy>(FFolder);
            FModule->Load();
        }
        return *FModule;
    }

    // Sends Request and the marker; the replies that came before the marker's.
    std::vector<TReply> Ask(TReplies &Replies, uintptr_t Sender, const std::string &Request)
    {
        const std::string Marker = MarkerText(UniqueTag());
        Module().Send(Sender, KELM_COMMAND_SETUP_REQUEST, Request);
        Module().Send(Sender, KELM_COMMAND_SETUP_REQUEST, Marker);
        std::vector<TReply> Before = Replies.RepliesBefore(MarkerReply(Marker));
        Replies.Clear();
        return Before;
    }

    std::string FFolder;
    std::unique_ptr<TModuleCopy> FModule;
};

TEST_F(KELMSetupDll, ExportsTheFourEntryPointsUnderTheirUndecoratedNames)
{
    for (const char *Decorated : {"Init_Plugin@12", "GetName_Plugin@4", "Command_Plugin@12", "Finalize_Plugin@0",
                                  "_Init_Plugin@12"})
        EXPECT_EQ(Module().Find(Decorated), nullptr) << Decorated;

    const char *Name = nullptr;
    Module().GetName(&Name);
    EXPECT_STREQ(Name, "KELMSetup");
}

struct TRequestCase {
    const char *Database; // the environment variable naming it
    std::string Request;
    std::vector<std::string> Appended; // one per reply; "" for the echo
};

const std::vector<TRequestCase> RequestCases = {
    {"KELM_TEST_DEMO_DB",
     "Node=17",
     {",CALLNODE=17,KELMTYPE=2,KELMNODE=305,KELMTASKID=812", ",CALLNODE=17,KELMTYPE=1,KELMNODE=306,KELMTASKID=813",
      ",CALLNODE=17,KELMTYPE=4,KELMNODE=410,KELMTASKID=900"}},
    {"KELM_TEST_DEMO_DB", "Node=18", {",CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001"}},
    {"KELM_TEST_DEMO_DB",
     "Source=7 Node=$11",
     {",CALLNODE=17,KELMTYPE=2,KELMNODE=305,KELMTASKID=812", ",CALLNODE=17,KELMTYPE=1,KELMNODE=306,KELMTASKID=813",
      ",CALLNODE=17,KELMTYPE=4,KELMNODE=410,KELMTASKID=900"}},
    {"KELM_TEST_DEMO_DB", "Node=42", {""}},
    {"KELM_TEST_DEMO_DB", "Node=", {""}},
    // Integer columns through the client: the 16-bit KELMTYPE and the ends
    // of the 32-bit range.
    {"KELM_TEST_ROWS_DB", "Node=-5", RowsAppended(-5)},
};

TEST_F(KELMSetupDll, AnswersSetupRequestsThroughTheCallbackOnItsWorkerThread)
{
    for (const TRequestCase &Case : RequestCases) {
        SCOPED_TRACE(Case.Request);
        TModuleCopy Copy(NewRunFolder());
        WriteFile(Copy.IniFile(), SettingsFor(Env(Case.Database)));
        Copy.Load();
        TReplies Replies;
        Copy.Start(Replies);

        const uintptr_t Sender = HighBits | 0x1234u;
        const std::string Received = std::string(1, KELM_COMMAND_SETUP_REQUEST) + Case.Request;
        const std::string Marker = MarkerText(UniqueTag());
        Copy.Send(Sender, KELM_COMMAND_SETUP_REQUEST, Case.Request);
        Copy.Send(Sender + 1, KELM_COMMAND_SETUP_REQUEST, Marker);
        const std::vector<TReply> Got = Replies.RepliesBefore(MarkerReply(Marker));
        Copy.Unload();

        ASSERT_EQ(Got.size(), Case.Appended.size());
        const DWORD Worker = Got.front().Thread;
        EXPECT_NE(Worker, GetCurrentThreadId());
        for (size_t I = 0; I < Case.Appended.size(); ++I) {
            SCOPED_TRACE(I);
            EXPECT_EQ(Got[I].Text, Received + Case.Appended[I]);
            EXPECT_TRUE(Got[I].ZeroAfter);
            EXPECT_EQ(Got[I].Sender, Sender);
            EXPECT_EQ(Got[I].Name, "KELMSetup");
            EXPECT_EQ(Got[I].UserValue, UserValueOf(Replies));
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
    TReplies Replies;
    Module().Start(Replies);
    Module().Stop();

    const std::string Ini = Module().IniFile();
    const struct {
        const char *Key;
        const char *Value;
    } Defaults[] = {{"DBFile", "hostname:c:\\KELM.fdb"}, {"DBUser", "SYSDBA"}, {"DBPass", ""},
                    {"DBLang", "WIN1251"},              {"DBTime", "1200000"}, {"Protocol", "1"}};
    for (const auto &Default : Defaults)
        EXPECT_EQ(ProfileString(Ini, "DB", Default.Key), Default.Value) << Default.Key;
    EXPECT_TRUE(OnlyTheUserMayOpen(Ini));
    // Each write renamed its finished copy into place: none is left.
    const std::vector<std::string> Files = FilesIn(FFolder);
    EXPECT_EQ(Files.size(), 2u) << "files beside the module: " << testing::PrintToString(Files);
}

TEST_F(KELMSetupDll, ReadsItsSettingsAtEveryStartAndWritesTheSectionBack)
{
    const std::string Ini = Module().IniFile();
    WriteFile(Ini, "; kept\r\n[Other]\r\nKey=Value\r\n" + SettingsFor(Env("KELM_TEST_ROWS_DB")) + "DBTime=0x10\r\n");
    TReplies Replies;
    Module().Start(Replies);
    std::vector<TReply> Got = Ask(Replies, 1, "Node=3");
    ASSERT_EQ(Got.size(), 4u);
    EXPECT_EQ(Got[0].Text, "\x01Node=3,CALLNODE=3,KELMTYPE=4464,KELMNODE=101,KELMTASKID=1001");
    Module().Stop();

    EXPECT_EQ(ProfileString(Ini, "DB", "DBFile"), Env("KELM_TEST_ROWS_DB"));
    EXPECT_EQ(ProfileString(Ini, "DB", "DBTime"), "16");
    EXPECT_EQ(ProfileString(Ini, "DB", "DBLang"), "WIN1251");
    EXPECT_EQ(ProfileString(Ini, "DB", "Protocol"), "1");
    EXPECT_EQ(ProfileString(Ini, "Other", "Key"), "Value");
    EXPECT_NE(ReadFile(Ini).find("; kept"), std::string::npos);

    // Another program changes the file; the next start reads it.
    ASSERT_TRUE(WritePrivateProfileStringA("DB", "DBFile", Env("KELM_TEST_DEMO_DB").c_str(), Ini.c_str()));
    Module().Start(Replies);
    Got = Ask(Replies, 2, "Node=18");
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Text, "\x01Node=18,CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001");
}

// Starts Copy with Replies, asks for node 3 of the rows database and stops
// the instance: "full" or "echo" for how the request was answered, or the
// module's log line that says why the instance did not start.
std::string StartAndAskRows(TModuleCopy &Copy, TReplies &Replies)
{
    const TLogSince Log(Copy.Name());
    Copy.Start(Replies);
    // Init_Plugin has written its line, or its failure's, when it returns.
    const std::vector<std::string> Failed = LinesWith(Log.Text(), "KELMSetupManager not initialized");
    if (!Failed.empty()) {
        Copy.Stop();
        return Failed.front();
    }
    const std::string Marker = MarkerText(UniqueTag());
    Copy.Send(7, KELM_COMMAND_SETUP_REQUEST, "Node=3");
    Copy.Send(8, KELM_COMMAND_SETUP_REQUEST, Marker);
    const std::vector<TAnswer> Got = Answers(Replies.RepliesBefore(MarkerReply(Marker)));
    Copy.Stop();
    Replies.Clear();
    switch (Got.size() == 1 ? RowsAnswerKind(Got[0], "Node=3", 3) : TAnswerKind::Wrong) {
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
        const std::string Run = NewRunFolder();
        const size_t IniName = std::strlen(Case.Module);
        ASSERT_LT(Run.size() + IniName + 2, Case.Length) << "this build's run folder is too deep for the case";
        const std::string Folder = Run + std::string(Case.Length - Run.size() - IniName - 1, 'd') + "\\";
        ASSERT_TRUE(CreateDirectoryA(Folder.c_str(), nullptr)) << GetLastError();
        {
            TModuleCopy Copy(Folder, Case.Module);
            ASSERT_EQ(Copy.IniFile().size(), Case.Length);
            WriteFile(Copy.IniFile(), SettingsFor(Env("KELM_TEST_ROWS_DB")));
            Copy.Load();
            TReplies Replies;
            EXPECT_EQ(StartAndAskRows(Copy, Replies), "full");
            Copy.Unload();
            EXPECT_EQ(ProfileString(Copy.IniFile(), "DB", "DBTime"), "1200000");
            EXPECT_EQ(ProfileString(Copy.IniFile(), "DB", "Protocol"), "1");
            EXPECT_EQ(ProfileString(Copy.IniFile(), "DB", "DBFile"), Env("KELM_TEST_ROWS_DB"));
            const std::vector<std::string> Files = FilesIn(Folder);
            EXPECT_EQ(Files.size(), 2u) << "files beside the module: " << testing::PrintToString(Files);
        }
        if (!HasFailure()) {
            RemoveFolder(Folder);
            RemoveFolder(Run);
        }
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
        const std::string Folder = NewRunFolder();
        {
            TModuleCopy Copy(Folder);
            const std::string Ini = Copy.IniFile();
            WriteFile(Ini, SettingsFor(Env("KELM_TEST_DEMO_DB")));
            Copy.Load();
            TReplies Replies;
            ASSERT_EQ(StartAndAskRows(Copy, Replies), "echo") << "the demo database has no node 3";

            // The edit: another database, and a time in the hexadecimal
            // form, which the module writes back as decimal.
            ASSERT_TRUE(WritePrivateProfileStringA("DB", "DBFile", Env("KELM_TEST_ROWS_DB").c_str(), Ini.c_str()));
            ASSERT_TRUE(WritePrivateProfileStringA("DB", "DBTime", "0x10", Ini.c_str()));
            HANDLE Held = CreateFileA(Ini.c_str(), GENERIC_READ, Holder.Share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(Held, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_EQ(StartAndAskRows(Copy, Replies), "full");
            CloseHandle(Held);
            Copy.Unload();

            EXPECT_EQ(ProfileString(Ini, "DB", "DBFile"), Env("KELM_TEST_ROWS_DB"));
            EXPECT_EQ(ProfileString(Ini, "DB", "DBTime"), "16");
            EXPECT_EQ(ProfileString(Ini, "DB", "DBLang"), "WIN1251");
            const std::vector<std::string> Files = FilesIn(Folder);
            EXPECT_EQ(Files.size(), 2u) << "files beside the module: " << testing::PrintToString(Files);
        }
        if (!HasFailure())
            RemoveFolder(Folder);
    }
}

TEST_F(KELMSetupDll, LogsBesideTheHostInAFolderADayAndAFileAnHour)
{
    SYSTEMTIME From{};
    GetLocalTime(&From);
    WriteFile(Module().IniFile(), SettingsFor(Env("KELM_TEST_DEMO_DB")));
    TReplies Replies;
    Module().Start(Replies);
    const std::string Tag = UniqueTag();
    Ask(Replies, 1, "Node=17,Tag=" + Tag);
    Module().Stop();
    SYSTEMTIME To{};
    GetLocalTime(&To);

    const std::string Text = LogText(From, To);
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
    EXPECT_FALSE(LinesWith(Text, "Init_Plugin: KELMSetup").empty());
    EXPECT_FALSE(LinesWith(Text, "DBGetKELMListByCallNode(Node=17):: Count=3").empty());
}

// Two copies of the module in one process are two writers of one log file,
// each with its own lock: every line of both is in the file.
TEST_F(KELMSetupDll, TwoWritersOfOneLogFileLoseNoLine)
{
    constexpr int Threads = 2;
    constexpr int LinesPerThread = 300;
    SYSTEMTIME From{};
    GetLocalTime(&From);
    TModuleCopy First(NewRunFolder()), Second(NewRunFolder());
    TReplies FirstReplies, SecondReplies;
    struct TWriter {
        TModuleCopy &Copy;
        TReplies &Replies;
    } Writers[] = {{First, FirstReplies}, {Second, SecondReplies}};
    const std::string Tag = UniqueTag();
    for (TWriter &Writer : Writers) {
        WriteFile(Writer.Copy.IniFile(), SettingsFor(Env("KELM_TEST_DEMO_DB")));
        Writer.Copy.Load();
        Writer.Copy.Start(Writer.Replies);
    }

    std::vector<std::thread> Senders;
    for (int W = 0; W < 2; ++W)
        for (int T = 0; T < Threads; ++T)
            Senders.emplace_back([&, W, T] {
                for (int I = 0; I < LinesPerThread; ++I)
                    Writers[W].Copy.Send(0, KELM_COMMAND_IGNORED,
                                         "Tag=" + Tag + "/" + std::to_string(W) + "/" + std::to_string(T) + "/" +
                                             std::to_string(I) + "/");
            });
    for (std::thread &Sender : Senders)
        Sender.join();
    for (TWriter &Writer : Writers) {
        const std::string Marker = MarkerText(UniqueTag());
        Writer.Copy.Send(0, KELM_COMMAND_SETUP_REQUEST, Marker);
        Writer.Replies.RepliesBefore(MarkerReply(Marker));
        Writer.Copy.Unload();
    }
    SYSTEMTIME To{};
    GetLocalTime(&To);

    const std::string Text = LogText(From, To);
    EXPECT_EQ(LinesWith(Text, "MSG: Tag=" + Tag + "/").size(), static_cast<size_t>(2 * Threads * LinesPerThread));
    for (int W = 0; W < 2; ++W)
        for (int T = 0; T < Threads; ++T)
            for (int I : {0, LinesPerThread / 2, LinesPerThread - 1}) {
                const std::string Line = "MSG: Tag=" + Tag + "/" + std::to_string(W) + "/" + std::to_string(T) +
                                         "/" + std::to_string(I) + "/\r\n";
                EXPECT_EQ(LinesWith(Text, Line).size(), 1u) << Line;
            }
}

// The tests' fbclient.dll as a Windows program calls it, with the calling
// conventions that ibase.h gives under _WIN32: the functions the module does
// not call itself, isc_start_transaction (cdecl, variable arguments) and
// fb_cancel_operation, reach the server as well.
TEST(FbClientBridge, TakesTheWindowsClientsCallingConventions)
{
    HMODULE Client = LoadLibraryA("fbclient.dll");
    ASSERT_NE(Client, nullptr);
    auto Find = [&](const char *Name) { return reinterpret_cast<void *>(GetProcAddress(Client, Name)); };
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
