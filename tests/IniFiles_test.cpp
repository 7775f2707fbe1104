// The private-profile functions and the INI-file object, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/IniProfile.h"
#include "rtl/IniFiles.h"
#include "support/IniCases.h"
#include "support/ImmutableFile.h"
#include "support/TempDir.h"
#include "support/FileMode.h"
#include "support/TestFiles.h"

namespace kelm {
namespace {

using namespace kelm::test;

// Runs the profile functions and TIniFile against real files in a temporary folder. Most tests
// write a whole file, make one call and compare the returned text or the file's bytes, so that
// comments, line ends and key order count too. Reads must fall back to the default without
// creating anything, and writes must either succeed completely or leave the file as it was.
// EntriesIn supports the write tests: an entry more than expected means that a temporary file was
// left in the folder.
std::size_t EntriesIn(const std::string &Dir)
{
    std::size_t Count = 0;
    for ([[maybe_unused]] const auto &Entry : std::filesystem::directory_iterator(Dir))
        ++Count;
    return Count;
}

// The size counts a terminating null, as in the Windows functions of these names, so at most 2047
// characters come back.
constexpr std::size_t BufSize = 2048;

class IniFilesTest : public ::testing::Test {
protected:
    // Must stay above File, whose initialiser uses it: members are initialised in the order of
    // their declaration. The test framework makes a new fixture for each test, so no test sees
    // another's files.
    TTempDir Dir;
    const std::string File = Dir / "settings.ini";
};

TEST_F(IniFilesTest, ReadsValues)
{
    for (const TIniReadCase &C : IniReadCases) {
        SCOPED_TRACE(std::string("content \"") + std::string(C.Content) + "\"");
        WriteFile(File, C.Content);
        EXPECT_EQ(GetPrivateProfileString(C.Section, C.Key, "DEF", BufSize, File), C.Expected);
    }
}

// Only spaces at the end of a default are dropped. Leading and inner spaces stay, a trailing tab
// stays, and a default of nothing but spaces becomes empty.
TEST_F(IniFilesTest, ADefaultLosesItsTrailingBlanks)
{
    struct Case {
        std::string_view Default;
        std::string_view Expected;
    };
    const Case Cases[] = {{"def  ", "def"}, {"one two ", "one two"}, {"  lead", "  lead"}, {"   ", ""},
                          {"tab\t", "tab\t"}};
    WriteFile(File, "[DB]\nA=1\n");
    for (const Case &C : Cases) {
        EXPECT_EQ(GetPrivateProfileString("DB", "Missing", C.Default, BufSize, File), C.Expected);
        EXPECT_EQ(GetPrivateProfileString("DB", "A", "x", BufSize, Dir / "none.ini"), "x");
        // The default is trimmed in the same way whether the key or the whole file is missing.
        EXPECT_EQ(GetPrivateProfileString("DB", "A", C.Default, BufSize, Dir / "none.ini"), C.Expected);
    }
}

TEST_F(IniFilesTest, ReadsDefaultsWithoutFileAndCutsLongTexts)
{
    EXPECT_EQ(GetPrivateProfileString("DB", "A", "DEF", BufSize, Dir / "missing.ini"), "DEF");
    EXPECT_EQ(GetPrivateProfileString("DB", "A", "DEF", BufSize, Dir.Path()), "DEF"); // a folder
    // A read must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(Dir / "missing.ini"));

    const std::string Long(3000, 'v');
    WriteFile(File, "[DB]\nA=" + Long + "\n");
    EXPECT_EQ(GetPrivateProfileString("DB", "A", "", BufSize, File), Long.substr(0, 2047));
    // A size of 5 leaves four characters and the terminator; a size of 1 leaves the terminator
    // alone.
    EXPECT_EQ(GetPrivateProfileString("DB", "A", "", 5, File), "vvvv");
    EXPECT_EQ(GetPrivateProfileString("DB", "A", "", 1, File), "");
    // Defaults are cut to the size just as stored values are.
    EXPECT_EQ(GetPrivateProfileString("DB", "B", Long, BufSize, File), Long.substr(0, 2047));
    EXPECT_EQ(GetPrivateProfileString("DB", "B", "DEF", 3, File), "DE");
    // A size of zero has no room even for the terminator. The result must be empty, and taking one
    // from the size must not wrap round to a huge length.
    EXPECT_EQ(GetPrivateProfileString("DB", "B", "DEF", 0, File), "");
}

TEST_F(IniFilesTest, WritesOnlyWhatChanges)
{
    for (const TIniWriteCase &C : IniWriteCases) {
        SCOPED_TRACE(std::string("before \"") + std::string(C.Before) + "\", " + std::string(C.Key));
        WriteFile(File, C.Before);
        ASSERT_TRUE(WritePrivateProfileString("DB", C.Key, C.Value, File));
        EXPECT_EQ(ReadFile(File), C.After);
        // Reading the value back shows that the reader accepts the form the writer chose, not only
        // that the bytes match the table.
        EXPECT_EQ(GetPrivateProfileString("DB", C.Key, "DEF", BufSize, File), C.Value);
        EXPECT_EQ(EntriesIn(Dir.Path()), 1u); // no temporary file left behind
    }
}

TEST_F(IniFilesTest, NewFileIsPrivateAndExistingFileKeepsModeAndOwner)
{
    ASSERT_TRUE(WritePrivateProfileString("DB", "DBPass", "secret", File));
    EXPECT_EQ(ReadFile(File), "[DB]\nDBPass=secret\n");
    // A new file may hold a password, so only its owner can read or write it.
    EXPECT_EQ(ModeOf(File), 0600u);

    const std::string Shared = Dir / "shared.ini";
    WriteFile(Shared, "[DB]\nA=1\n");
    // 0640 differs from the 0600 of a new file, so a write that replaced the file without copying
    // its mode would show.
    ASSERT_EQ(::chmod(Shared.c_str(), 0640), 0);
    // Giving a file away needs privileges, so the owner is checked only where this worked. User 1
    // and group 2 differ, so swapped numbers would be noticed.
    const bool CanGiveAway = ::chown(Shared.c_str(), 1, 2) == 0;
    ASSERT_TRUE(WritePrivateProfileString("DB", "A", "2", Shared));
    EXPECT_EQ(ReadFile(Shared), "[DB]\nA=2\n");
    EXPECT_EQ(ModeOf(Shared), 0640u);
    if (CanGiveAway) {
        struct stat Info {};
        ASSERT_EQ(::stat(Shared.c_str(), &Info), 0);
        EXPECT_EQ(Info.st_uid, 1u);
        EXPECT_EQ(Info.st_gid, 2u);
    }
}

TEST_F(IniFilesTest, WritesThroughSymbolicLink)
{
    const std::string Target = Dir / "target.ini";
    WriteFile(Target, "[DB]\nA=1\n");
    std::filesystem::create_symlink(Target, File);
    ASSERT_TRUE(WritePrivateProfileString("DB", "A", "2", File));
    // A write that renamed a new file over the link would turn the link into a plain file and
    // leave the target at A=1.
    EXPECT_TRUE(std::filesystem::is_symlink(File));
    EXPECT_EQ(ReadFile(Target), "[DB]\nA=2\n");
}

TEST_F(IniFilesTest, FailedWriteLeavesFileAsItWas)
{
    // a folder that does not exist
    const std::string Nowhere = Dir / "no/such/folder/settings.ini";
    EXPECT_FALSE(WritePrivateProfileString("DB", "A", "1", Nowhere));
    // The topmost missing folder is checked, so that no part of the path was created on the way to
    // the failure.
    EXPECT_FALSE(std::filesystem::exists(Dir / "no"));

    // a folder standing where the file should be
    std::filesystem::create_directory(Dir / "folder.ini");
    EXPECT_FALSE(WritePrivateProfileString("DB", "A", "1", Dir / "folder.ini"));

    // a file that no one may change
    const std::string Before = "; keep\r\n[DB]\r\nA=1\r\n";
    // The comment and the CR LF line ends make even a partial rewrite visible in the comparison
    // below.
    WriteFile(File, Before);
    // The immutable flag stops root as well, which mode bits would not, so the test also works
    // when run as root.
    const TImmutableFile Locked(File);
    if (!Locked.Valid())
        GTEST_SKIP() << "the file system cannot mark " << File << " immutable";
    EXPECT_FALSE(WritePrivateProfileString("DB", "A", "2", File));
    // The line before changes an existing key and this one would add a new key; both must fail
    // without touching the file.
    EXPECT_FALSE(WritePrivateProfileString("DB", "B", "2", File));
    EXPECT_EQ(ReadFile(File), Before);
    EXPECT_EQ(GetPrivateProfileString("DB", "A", "DEF", BufSize, File), "1");
    EXPECT_EQ(EntriesIn(Dir.Path()), 2u); // the file and the folder, no temporary file
}

TEST_F(IniFilesTest, ReadsIntegersAndBooleans)
{
    struct Case {
        std::string_view Line; // the whole key line in [DB], or empty for no key
        int32_t Integer;       // ReadInteger with the default 1200000
        bool WhenTrue;         // ReadBool with the default true
        bool WhenFalse;        // ReadBool with the default false
    };
    // The whole value must be a number that fits, otherwise the default is returned: 12345678901
    // exceeds 32 bits and gives 1200000. Hexadecimal may use all 32 bits, so 0xFFFFFFFF becomes
    // -1. A boolean is a number too: 0 is false and any other listed number true, while the words
    // "true" and "yes" are no numbers and give the default.
    const Case Cases[] = {
        {"", 1200000, true, false},
        {"K=", 1200000, true, false},
        {"K=abc", 1200000, true, false},
        {"K=1200000 ms", 1200000, true, false},
        {"K=12345678901", 1200000, true, false},
        {"K=2147483647", 2147483647, true, true},
        {"K=0x10", 16, true, true},
        {"K=0X10", 16, true, true},
        {"K=$10", 16, true, true},
        {"K=x10", 16, true, true},
        {"K=0x", 1200000, true, false},
        {"K=0xFFFFFFFF", -1, true, true},
        {"K=-5", -5, true, true},
        {"K=  42  ", 42, true, true}, // the INI reader trims the value
        {"K=\"7\"", 7, true, true},
        {"K=0", 0, false, false},
        {"K=1", 1, true, true},
        {"K=2", 2, true, true},
        {"K=-1", -1, true, true},
        {"K=false", 1200000, true, false},
        {"K=true", 1200000, true, false},
        {"K=yes", 1200000, true, false},
    };
    // Made once, before the file exists, while the loop rewrites the file each time; the object
    // must therefore read the file anew on each call.
    const TIniFile Ini(File);
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string("line \"") + std::string(C.Line) + "\"");
        WriteFile(File, "[DB]\n" + std::string(C.Line) + "\n");
        EXPECT_EQ(Ini.ReadInteger("DB", "K", 1200000), C.Integer);
        EXPECT_EQ(Ini.ReadBool("DB", "K", true), C.WhenTrue);
        EXPECT_EQ(Ini.ReadBool("DB", "K", false), C.WhenFalse);
    }
}

TEST_F(IniFilesTest, IniFileObjectReadsAndWrites)
{
    TIniFile Ini(File);
    EXPECT_FALSE(std::filesystem::exists(File)); // creating the object does not touch the file
    EXPECT_EQ(Ini.ReadString("DB", "S", "dflt"), "dflt");
    EXPECT_FALSE(std::filesystem::exists(File));

    Ini.WriteString("DB", "S", "text");
    // The smallest 32-bit integer, written as a difference because 2147483648 does not fit an int.
    Ini.WriteInteger("DB", "I", -2147483647 - 1);
    Ini.WriteBool("DB", "T", true);
    Ini.WriteBool("DB", "F", false);
    Ini.WriteString("DB", "E", "");
    // Keys stand in the order of their first writing, and an empty text keeps its key with nothing
    // after the '='.
    EXPECT_EQ(ReadFile(File), "[DB]\nS=text\nI=-2147483648\nT=1\nF=0\nE=\n");
    EXPECT_EQ(Ini.ReadInteger("DB", "I", 0), -2147483647 - 1);

    const std::string Long(3000, 'w');
    Ini.WriteString("DB", "S", Long);
    // ReadString has the same limit of 2047 characters, for stored texts and for defaults alike.
    EXPECT_EQ(Ini.ReadString("DB", "S", ""), Long.substr(0, 2047));
    EXPECT_EQ(Ini.ReadString("DB", "Missing", Long), Long.substr(0, 2047));

    const std::string Nowhere = Dir / "no/such/folder/x.ini";
    TIniFile Unwritable(Nowhere);
    // Each of the three write methods must raise the error itself, unlike the profile function,
    // which returns false. The message ends with the full path.
    for (int Kind = 0; Kind < 3; ++Kind) {
        SCOPED_TRACE(Kind);
        try {
            if (Kind == 0)
                Unwritable.WriteString("DB", "S", "x");
            else if (Kind == 1)
                Unwritable.WriteInteger("DB", "I", 1);
            else
                Unwritable.WriteBool("DB", "B", true);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error &Error) {
            EXPECT_EQ(std::string(Error.what()), "Unable to write to " + Nowhere);
        }
    }
}

// A text written by the object reads back exactly as it was, blanks and
// quotes included, and is written again the same way.
TEST_F(IniFilesTest, TextsReadBackAsWritten)
{
    // Texts that trimming or the removal of quotes would alter on reading: blanks at the ends,
    // enclosing quotes, a lone quote. The '=' inside "x=y" belongs to the value.
    const std::string_view Values[] = {" sp ace ", "lead", "  ", "\ttab", "trail\t", "\"q\"", "'q'", "\"a'",
                                       "\"",      "a\"b", "\"\"", "\" x \"", "x=y", ""};
    TIniFile Ini(File);
    for (std::string_view Value : Values) {
        SCOPED_TRACE(std::string("value \"") + std::string(Value) + "\"");
        Ini.WriteString("DB", "DBPass", Value);
        EXPECT_EQ(Ini.ReadString("DB", "DBPass", "DEF"), Value);
        const std::string Written = ReadFile(File);
        // Writing back what was read must give the same bytes, otherwise quotes would pile up or
        // vanish with each load and save.
        Ini.WriteString("DB", "DBPass", Ini.ReadString("DB", "DBPass", "DEF"));
        EXPECT_EQ(ReadFile(File), Written) << "a write-back changes nothing";
    }
    WriteFile(File, "[DB]\nDBPass=\" sp ace \"\n");
    EXPECT_EQ(Ini.ReadString("DB", "DBPass", ""), " sp ace ");
    Ini.WriteString("DB", "DBPass", " sp ace ");
    // The blanks survive because the value is stored in quotes, which the reader takes off again.
    EXPECT_EQ(ReadFile(File), "[DB]\nDBPass=\" sp ace \"\n");
}

} // namespace
} // namespace kelm
