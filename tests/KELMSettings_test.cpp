// The "DB" settings on real files in a temporary folder, with the module log
// of the test program itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/ModuleLogNames.h"
#include "settings/KELMMiscUtils.h"
#include "settings/KELMSettings.h"
#include "support/ImmutableFile.h"
#include "support/TempDir.h"
#include "support/FileMode.h"
#include "support/TestFiles.h"
#include "support/TestLogs.h"

namespace kelm {
namespace {

using namespace kelm::test;
using Lines = std::vector<std::string>;

// What a write gives when there was no file: the section and six keys with their defaults, in the
// order in which missing keys are added.
constexpr std::string_view NewFile = "[DB]\n"
                                     "DBFile=hostname:c:\\KELM.fdb\n"
                                     "DBUser=SYSDBA\n"
                                     "DBPass=\n"
                                     "DBLang=WIN1251\n"
                                     "DBTime=1200000\n"
                                     "Protocol=1\n";

// The line at Index (0 for the first) of a file with LF line ends.
std::string LineOf(const std::string &Content, std::size_t Index)
{
    std::size_t Begin = 0;
    // Steps over Index line breaks. In "[DB]\nDBTime=16\n" with Index 1, the break is at 4, Begin
    // becomes 5 and the result is "DBTime=16".
    for (std::size_t I = 0; I < Index && Begin != std::string::npos; ++I) {
        Begin = Content.find('\n', Begin);
        // Without this test, adding one to npos would wrap to 0 and a missing line would come back
        // as the first one.
        if (Begin != std::string::npos)
            ++Begin;
    }
    if (Begin == std::string::npos)
        return {};
    // On a last line without a break, find gives npos; the difference is still larger than what
    // remains, and substr stops at the end of the text.
    return Content.substr(Begin, Content.find('\n', Begin) - Begin);
}

// Lowers this process's limit on the size of the files it writes, so that
// a write that would make a file larger than Bytes fails (the signal that the
// system sends for it is ignored meanwhile); restores both at destruction.
class TFileSizeLimit {
public:
    // The limit holds for the whole process, the log file included, so an object of this class
    // should live no longer than the write under test.
    explicit TFileSizeLimit(rlim_t Bytes)
    {
        FValid = ::getrlimit(RLIMIT_FSIZE, &FOld) == 0;
        // The default action of SIGXFSZ ends the process; when it is ignored, the write returns an
        // error that the code under test can report.
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit New = FOld;
        // Only the soft limit is lowered. An unprivileged process may raise that again up to the
        // hard limit, but could not undo a lowered hard limit.
        New.rlim_cur = Bytes;
        FValid = FValid && ::setrlimit(RLIMIT_FSIZE, &New) == 0;
    }
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        // The handler comes back after the limit, so there is no moment in which the low limit is
        // in force and the signal could end the process.
        std::signal(SIGXFSZ, FOldHandler);
    }
    // A copy would restore the limit and handler a second time, perhaps while another object still
    // relies on its own.
    TFileSizeLimit(const TFileSizeLimit &) = delete;
    TFileSizeLimit &operator=(const TFileSizeLimit &) = delete;

    // False if reading or lowering the limit failed; a test has to check it, as otherwise the
    // write may simply succeed.
    bool Valid() const { return FValid; }

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = SIG_DFL;
    bool FValid = false;
};

class KELMSettingsTest : public ::testing::Test {
protected:
    // One log serves the whole suite, which is why SetUp removes its files before each test:
    // LogLines() then holds that test's lines alone.
    static void SetUpTestSuite() { FLog = std::make_unique<test::TProgramLog>(); }
    static void TearDownTestSuite() { FLog.reset(); }

    void SetUp() override
    {
        Settings.SettingsFileName = File;
        test::TProgramLog::RemoveFiles();
    }

    static Lines LogLines() { return test::TProgramLog::Messages(); }
    static std::string LogBytes() { return test::TProgramLog::Bytes(); }

    // The value of Key as it would be written.
    std::string ValueText(std::string_view Key)
    {
        if (Key == "DBFile")
            return Settings.DBFile;
        if (Key == "DBUser")
            return Settings.DBUser;
        if (Key == "DBPass")
            return Settings.DBPass;
        if (Key == "DBLang")
            return Settings.DBLang;
        if (Key == "DBTime")
            return std::to_string(Settings.DBTime);
        if (Key == "Protocol")
            return Settings.Protocol ? "1" : "0";
        // Catches a misspelt key in a table, which would otherwise be compared as an empty value.
        ADD_FAILURE() << "no variable for " << Key;
        return {};
    }

    static std::unique_ptr<test::TProgramLog> FLog;
    TTempDir Dir;
    // Built from Dir, so it has to stay declared after it; members are initialised in the order of
    // declaration.
    const std::string File = Dir / "KELMSetup.ini";
    const TKELMSettings BuiltIn; // the built-in defaults
    TKELMSettings Settings;
};

std::unique_ptr<test::TProgramLog> KELMSettingsTest::FLog;

TEST_F(KELMSettingsTest, NoFileGivesBuiltInDefaultsAndSevenLines)
{
    ASSERT_NE(ModuleLog, nullptr);
    Settings.ReadSettings();
    EXPECT_EQ(Settings.DBFile, "hostname:c:\\KELM.fdb");
    EXPECT_EQ(Settings.DBUser, "SYSDBA");
    EXPECT_EQ(Settings.DBPass, "");
    EXPECT_EQ(Settings.DBLang, "WIN1251");
    EXPECT_EQ(Settings.DBTime, 1200000);
    EXPECT_TRUE(Settings.Protocol);
    EXPECT_FALSE(std::filesystem::exists(File)); // reading does not create the file

    Settings.WriteSettings();
    EXPECT_EQ(ReadFile(File), NewFile);
    // The file can hold a password, so a new one is readable and writable by its owner alone.
    EXPECT_EQ(ModeOf(File), 0600u);
    EXPECT_EQ(LogLines(), (Lines{"ReadSettings:: OK", "WriteSettings:: OK"}));

    // a second start finds everything and changes nothing
    Settings.ReadSettings();
    Settings.WriteSettings();
    EXPECT_EQ(ReadFile(File), NewFile);
}

TEST_F(KELMSettingsTest, IncompleteSectionIsCompletedAroundItsLine)
{
    // Lower-case names check that section and key are matched without regard to case; a second
    // [DB] section or DBUser line in the result would show that they were not.
    WriteFile(File, "[db]\ndbuser=admin\n");
    ::chmod(File.c_str(), 0640);
    Settings.ReadSettings();
    EXPECT_EQ(Settings.DBUser, "admin");
    EXPECT_EQ(Settings.DBFile, BuiltIn.DBFile);
    EXPECT_EQ(Settings.DBTime, BuiltIn.DBTime);

    Settings.WriteSettings();
    // The line found keeps its place and spelling, and the other five keys follow it in the usual
    // order.
    EXPECT_EQ(ReadFile(File), "[db]\n"
                              "dbuser=admin\n"
                              "DBFile=hostname:c:\\KELM.fdb\n"
                              "DBPass=\n"
                              "DBLang=WIN1251\n"
                              "DBTime=1200000\n"
                              "Protocol=1\n");
    // An existing file keeps its own mode; 0600 is for a new file.
    EXPECT_EQ(ModeOf(File), 0640u);
}

TEST_F(KELMSettingsTest, ValuesReadAndWrittenBack)
{
    struct Case {
        std::string_view Line;  // the one line in [DB]
        std::string_view Key;
        std::string_view Value; // the variable after the read, as written
        std::string_view After; // that line after the write-back
    };
    // A DBTime that is not wholly a number, or does not fit 32 bits like 12345678901, gives the
    // default, and the write puts that into the file. The prefixes 0x, $ and x mean hexadecimal,
    // so 10 becomes 16 and is written back in decimal. The spaces around UTF8 are not part of the
    // value and its line stays as it was, while the quotes around "two words" are lost.
    const Case Cases[] = {
        {"DBFile=", "DBFile", "", "DBFile="},
        {"dbfile=srv:/data/kelm.fdb", "DBFile", "srv:/data/kelm.fdb", "dbfile=srv:/data/kelm.fdb"},
        {"DBPass=\"two words\"", "DBPass", "two words", "DBPass=two words"},
        {"DBLang = UTF8 ", "DBLang", "UTF8", "DBLang = UTF8 "},
        {"DBTime=", "DBTime", "1200000", "DBTime=1200000"},
        {"DBTime=abc", "DBTime", "1200000", "DBTime=1200000"},
        {"DBTime=1200000 ms", "DBTime", "1200000", "DBTime=1200000"},
        {"DBTime=12345678901", "DBTime", "1200000", "DBTime=1200000"},
        {"DBTime=0x10", "DBTime", "16", "DBTime=16"},
        {"DBTime=$10", "DBTime", "16", "DBTime=16"},
        {"DBTime=x10", "DBTime", "16", "DBTime=16"},
        {"DBTime=-5", "DBTime", "-5", "DBTime=-5"},
        {"Protocol=", "Protocol", "1", "Protocol=1"},
        {"Protocol=false", "Protocol", "1", "Protocol=1"},
        {"Protocol=0", "Protocol", "0", "Protocol=0"},
        {"Protocol=2", "Protocol", "1", "Protocol=1"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string("line \"") + std::string(C.Line) + "\"");
        // A key missing from the file keeps the value in memory, so without this a row could pass
        // on to the next what it had read. The assignment also clears the file's name, hence the
        // next line.
        Settings = BuiltIn;
        Settings.SettingsFileName = File;
        WriteFile(File, "[DB]\n" + std::string(C.Line) + "\n");
        Settings.ReadSettings();
        EXPECT_EQ(ValueText(C.Key), C.Value);
        Settings.WriteSettings();
        EXPECT_EQ(LineOf(ReadFile(File), 1), C.After);
    }
}

TEST_F(KELMSettingsTest, LongValueIsCut)
{
    const std::string Long(3000, 'a');
    WriteFile(File, "[DB]\nDBFile=" + Long + "\n");
    Settings.ReadSettings();
    // Of 3000 characters 2047 are kept. The write then stores the short value, so the rest is lost
    // from the file too.
    EXPECT_EQ(Settings.DBFile, Long.substr(0, 2047));
    Settings.WriteSettings();
    EXPECT_EQ(LineOf(ReadFile(File), 1), "DBFile=" + Long.substr(0, 2047));
}

TEST_F(KELMSettingsTest, OtherContentStaysAndPasswordIsNotLogged)
{
    ASSERT_NE(ModuleLog, nullptr);
    // DBUser in another section must not be taken, and the bytes \xe9\xff are not valid UTF-8, so
    // they survive only if the file is handled as plain bytes.
    WriteFile(File, "; settings of the setup module\r\n"
                    "[Other]\r\n"
                    "DBUser=not this one\r\n"
                    "\r\n"
                    "[DB]\r\n"
                    "DBFile=srv:/data/kelm.fdb\r\n"
                    "DBPass=Secret-Pw-9173\r\n"
                    "; remark inside the section\r\n"
                    "\r\n"
                    "[Tail]\r\n"
                    "X=\xe9\xff\r\n");
    Settings.ReadSettings();
    EXPECT_EQ(Settings.DBUser, "SYSDBA");
    EXPECT_EQ(Settings.DBPass, "Secret-Pw-9173");
    Settings.WriteSettings();
    // Missing keys go right after the last key of [DB], ahead of the remark and the blank line,
    // and take the CRLF line ends of the file.
    EXPECT_EQ(ReadFile(File), "; settings of the setup module\r\n"
                              "[Other]\r\n"
                              "DBUser=not this one\r\n"
                              "\r\n"
                              "[DB]\r\n"
                              "DBFile=srv:/data/kelm.fdb\r\n"
                              "DBPass=Secret-Pw-9173\r\n"
                              "DBUser=SYSDBA\r\n"
                              "DBLang=WIN1251\r\n"
                              "DBTime=1200000\r\n"
                              "Protocol=1\r\n"
                              "; remark inside the section\r\n"
                              "\r\n"
                              "[Tail]\r\n"
                              "X=\xe9\xff\r\n");
    const std::string Log = LogBytes();
    // Shows that the log was really written; otherwise the password's absence would prove nothing.
    EXPECT_NE(Log.find("WriteSettings:: OK"), std::string::npos);
    EXPECT_EQ(Log.find("Secret-Pw-9173"), std::string::npos);
}

TEST_F(KELMSettingsTest, RemovedKeyKeepsEarlierValue)
{
    WriteFile(File, "[DB]\nDBUser=admin\nDBTime=5000\nProtocol=0\n");
    Settings.ReadSettings();
    Settings.WriteSettings();

    // Replaces the file while the same Settings object lives on, as when someone edits it between
    // two reads.
    WriteFile(File, "[DB]\nDBFile=srv:/other.fdb\n");
    Settings.ReadSettings();
    EXPECT_EQ(Settings.DBFile, "srv:/other.fdb");
    // The fallback for a missing key is the value already in memory, not the built-in default:
    // "admin" and 5000 stay, and the next write puts them back into the file.
    EXPECT_EQ(Settings.DBUser, "admin");
    EXPECT_EQ(Settings.DBTime, 5000);
    EXPECT_FALSE(Settings.Protocol);
    Settings.WriteSettings();
    EXPECT_EQ(ReadFile(File), "[DB]\n"
                              "DBFile=srv:/other.fdb\n"
                              "DBUser=admin\n"
                              "DBPass=\n"
                              "DBLang=WIN1251\n"
                              "DBTime=5000\n"
                              "Protocol=0\n");
}

TEST_F(KELMSettingsTest, UnwritableFileFailsTheWriteOnly)
{
    ASSERT_NE(ModuleLog, nullptr);
    const std::string Before = "[DB]\nDBUser=admin\n";
    WriteFile(File, Before);
    // The immutable mark stops even root from writing, which permission bits alone would not do.
    const TImmutableFile Locked(File);
    if (!Locked.Valid())
        GTEST_SKIP() << "the file system cannot mark " << File << " immutable";

    Settings.ReadSettings();
    EXPECT_EQ(Settings.DBUser, "admin");
    try {
        Settings.WriteSettings();
        ADD_FAILURE() << "the write raised no error";
    } catch (const std::runtime_error &Error) {
        EXPECT_EQ(std::string(Error.what()), "Unable to write to " + File);
    }
    EXPECT_EQ(ReadFile(File), Before);
    EXPECT_EQ(Settings.DBUser, "admin"); // the values read stay in effect
    // The success line is written only after the whole write, so a failure leaves just the line of
    // the read.
    EXPECT_EQ(LogLines(), (Lines{"ReadSettings:: OK"}));
}

TEST_F(KELMSettingsTest, WriteStopsAtTheFailedKey)
{
    ASSERT_NE(ModuleLog, nullptr);
    WriteFile(File, "[DB]\nDBUser=admin\n");
    // The content once DBFile and DBPass are written; DBLang would make the
    // file larger than the limit.
    const std::string AfterPass = "[DB]\nDBUser=admin\nDBFile=hostname:c:\\KELM.fdb\nDBPass=\n";
    Settings.ReadSettings();
    {
        // The inner block gives the limit back before the checks below, which then run under
        // normal conditions.
        const TFileSizeLimit Limit(AfterPass.size());
        ASSERT_TRUE(Limit.Valid());
        EXPECT_THROW(Settings.WriteSettings(), std::runtime_error);
    }
    // Keys are stored one by one: those written before the failure stay in the file, and none is
    // tried after it.
    EXPECT_EQ(ReadFile(File), AfterPass);
    EXPECT_EQ(LogLines(), (Lines{"ReadSettings:: OK"}));
    // Counts the entries of the folder: the settings file alone, with no temporary file left by
    // the failed write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), std::filesystem::directory_iterator()),
              1);
}

TEST_F(KELMSettingsTest, LoadSettingsUsesTheFileBesideTheModule)
{
    // Linked into the test program, the module is the test program itself.
    const std::string Expected = test::ProgramDir() + test::ProgramName() + ".ini";
    EXPECT_EQ(GetModulePath(), test::ProgramDir());
    EXPECT_EQ(GetModuleName(), test::ProgramName());
    EXPECT_EQ(GetSettingsFileName(), Expected);

    // A file left by an earlier run would be read instead of the defaults, and the comparison with
    // NewFile would fail.
    std::filesystem::remove(Expected);
    // SetUp had put the temporary path here; with it gone, the name checked below can only come
    // from LoadSettings.
    Settings.SettingsFileName.clear();
    Settings.LoadSettings();
    EXPECT_EQ(Settings.SettingsFileName, Expected);
    EXPECT_EQ(ReadFile(Expected), NewFile);
    // This file lies beside the test program and not in Dir, so the test has to remove it itself.
    std::filesystem::remove(Expected);
}

} // namespace
} // namespace kelm
