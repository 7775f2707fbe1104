// The Windows implementations of the platform layer, against the real
// system calls (under Wine on the build machines), in a folder of their own
// beside this program.
#include <windows.h>

// The platform layer's own names, which windows.h would turn into its A
// functions.
#undef ModuleFullPath
#undef GetPrivateProfileString
#undef WritePrivateProfileString

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ContainedCall.h"
#include "platform/DynLib.h"
#include "platform/FileSystem.h"
#include "platform/IniProfile.h"
#include "platform/ModuleInfo.h"
#include "platform/Paths.h"
#include "rtl/SysUtils.h"
#include "support/TestFiles.h"

using kelm::test::ReadFile;
using kelm::test::WriteFile;

namespace {

bool IsFolder(const std::string &Path)
{
    const DWORD Attributes = GetFileAttributesA(Path.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<std::string> NamesIn(const std::string &Folder)
{
    std::vector<std::string> Names;
    WIN32_FIND_DATAA Found{};
    HANDLE Search = FindFirstFileA((Folder + "*").c_str(), &Found);
    if (Search == INVALID_HANDLE_VALUE)
        return Names;
    do {
        const std::string Name = Found.cFileName;
        if (Name != "." && Name != "..")
            Names.push_back(Name);
    } while (FindNextFileA(Search, &Found));
    FindClose(Search);
    return Names;
}

// Removes Folder (with its trailing backslash) and everything in it.
void RemoveTree(const std::string &Folder)
{
    for (const std::string &Name : NamesIn(Folder)) {
        const std::string Path = Folder + Name;
        if (IsFolder(Path)) {
            RemoveTree(Path + "\\");
        } else {
            SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(Path.c_str());
        }
    }
    RemoveDirectoryA(Folder.c_str());
}

// Each test in a new folder beside this program, removed when it passed.
class WinPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<unsigned> Counter{0};
        const std::string Runs = kelm::ExtractFilePath(kelm::HostExeFullPath()) + "platform-runs\\";
        CreateDirectoryA(Runs.c_str(), nullptr);
        // Wine reuses process numbers: a folder of an earlier run may be there.
        for (int Try = 0; Try < 1000 && FFolder.empty(); ++Try) {
            const std::string Folder = Runs + std::to_string(GetCurrentProcessId()) + "-" +
                                       std::to_string(GetTickCount()) + "-" + std::to_string(++Counter) + "\\";
            if (CreateDirectoryA(Folder.c_str(), nullptr))
                FFolder = Folder;
        }
        ASSERT_FALSE(FFolder.empty());
    }
    void TearDown() override
    {
        if (!HasFailure() && !FFolder.empty())
            RemoveTree(FFolder);
    }

    std::string FFolder; // with its trailing backslash
};

TEST(WinPlatformPaths, UseTheBackslashAndTheDriveColon)
{
    EXPECT_EQ(kelm::PathDelimiters(), "\\:");
    EXPECT_EQ(kelm::PathDelimiter(), '\\');
    EXPECT_EQ(kelm::ExtractFilePath("C:\\Service\\Plugins\\plugin.dll"), "C:\\Service\\Plugins\\");
    EXPECT_EQ(kelm::ExtractFileName("C:plugin.dll"), "plugin.dll");
}

TEST(WinPlatformModuleInfo, NamesThisProgramWithItsFullPath)
{
    const std::string Exe = kelm::HostExeFullPath();
    ASSERT_GT(Exe.size(), 3u);
    EXPECT_EQ(Exe.substr(1, 2), ":\\") << Exe;
    EXPECT_EQ(kelm::ExtractFileName(Exe), "WinPlatform_test.exe");
    // The platform layer is linked into this program, so it is "the module".
    EXPECT_EQ(kelm::ModuleFullPath(), Exe);
}

TEST(WinPlatformClock, ReadsTheLocalTimeAndTheLocaleSeparator)
{
    SYSTEMTIME System{};
    GetLocalTime(&System);
    const kelm::TSystemTime Now = kelm::GetLocalTime();
    EXPECT_GE(Now.Year, System.wYear);
    EXPECT_TRUE(Now.Month >= 1 && Now.Month <= 12 && Now.Day >= 1 && Now.Day <= 31 && Now.Hour <= 23 &&
                Now.Minute <= 59 && Now.Second <= 59 && Now.Milliseconds <= 999);

    char Separator[8] = {};
    GetLocaleInfoA(GetThreadLocale(), LOCALE_STIME, Separator, sizeof Separator);
    EXPECT_EQ(kelm::TimeSeparator(), Separator[0] != '\0' ? Separator[0] : ':');
}

TEST(WinPlatformDynLib, LoadsBySearchAndReportsWhatIsMissing)
{
    kelm::TDynamicLibrary Library;
    std::string Error;
    EXPECT_FALSE(Library.Load("kelm-no-such-library.dll", &Error));
    EXPECT_NE(Error.find("kelm-no-such-library.dll"), std::string::npos) << Error;
    EXPECT_NE(Error.find("(126)"), std::string::npos) << Error; // ERROR_MOD_NOT_FOUND

    ASSERT_TRUE(Library.Load("kernel32.dll", &Error)) << Error;
    EXPECT_NE(Library.Symbol("GetTickCount"), nullptr);
    EXPECT_EQ(Library.Symbol("KelmNoSuchFunction", &Error), nullptr);
    EXPECT_NE(Error.find("KelmNoSuchFunction"), std::string::npos) << Error;
}

TEST_F(WinPlatform, ForceDirectoriesMakesEveryMissingFolder)
{
    WriteFile(FFolder + "file", "x");
    const struct {
        std::string Dir;
        bool Result;
        std::string MustExist;
    } Cases[] = {
        {FFolder + "a\\b\\c", true, FFolder + "a\\b\\c"},
        {FFolder + "d\\e\\", true, FFolder + "d\\e"},
        {FFolder + "f/g", true, FFolder + "f\\g"},
        {FFolder + "h\\\\i", true, FFolder + "h\\i"},
        {FFolder + "a", true, FFolder + "a"},
        {FFolder + "file\\j", false, ""},
        {FFolder + "file", false, ""},
        {FFolder.substr(0, 3), true, FFolder.substr(0, 3)}, // the drive's root
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Dir);
        EXPECT_EQ(kelm::ForceDirectories(Case.Dir), Case.Result);
        if (!Case.MustExist.empty()) {
            EXPECT_TRUE(IsFolder(Case.MustExist));
        }
    }
    EXPECT_THROW(kelm::ForceDirectories(""), std::runtime_error);
}

TEST_F(WinPlatform, AppendToFileCreatesAndAppends)
{
    const std::string File = FFolder + "log.txt";
    ASSERT_TRUE(kelm::AppendToFile(File, "one\r\n", 5));
    ASSERT_TRUE(kelm::AppendToFile(File, "two\r\n", 5));
    EXPECT_EQ(ReadFile(File), "one\r\ntwo\r\n");
    EXPECT_FALSE(kelm::AppendToFile(FFolder + "missing\\log.txt", "x", 1));
}

TEST_F(WinPlatform, ProfileReadsGiveTheDefaultCutToTheBuffer)
{
    const std::string Ini = FFolder + "settings.ini";
    WriteFile(Ini, "[DB]\r\nDBFile=server:/data/kelm.fdb\r\nEmpty=\r\n");
    const struct {
        const char *Key;
        const char *Default;
        std::size_t BufSize;
        std::string Expected;
    } Cases[] = {
        {"DBFile", "x", 2048, "server:/data/kelm.fdb"},
        {"dbfile", "x", 2048, "server:/data/kelm.fdb"},
        {"DBFile", "x", 7, "server"},
        {"Empty", "x", 2048, ""},
        {"Missing", "default", 2048, "default"},
        {"Missing", "default", 4, "def"},
        {"Missing", "default", 0, ""},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Key) + "/" + std::to_string(Case.BufSize));
        EXPECT_EQ(kelm::GetPrivateProfileString("DB", Case.Key, Case.Default, Case.BufSize, Ini), Case.Expected);
    }
    EXPECT_EQ(kelm::GetPrivateProfileString("DB", "DBFile", "none", 2048, FFolder + "missing.ini"), "none");
}

TEST_F(WinPlatform, ProfileWritesReplaceTheFileWholeOrNotAtAll)
{
    const std::string Ini = FFolder + "settings.ini";
    ASSERT_TRUE(kelm::WritePrivateProfileString("DB", "DBFile", "first", Ini));
    ASSERT_TRUE(kelm::WritePrivateProfileString("DB", "DBUser", "SYSDBA", Ini));
    ASSERT_TRUE(kelm::WritePrivateProfileString("DB", "DBFile", "second", Ini));
    ASSERT_TRUE(kelm::WritePrivateProfileString("DB", "DBPass", "", Ini));
    EXPECT_EQ(kelm::GetPrivateProfileString("DB", "DBFile", "", 2048, Ini), "second");
    EXPECT_EQ(kelm::GetPrivateProfileString("DB", "DBUser", "", 2048, Ini), "SYSDBA");
    EXPECT_EQ(kelm::GetPrivateProfileString("DB", "DBPass", "none", 2048, Ini), "");
    // Every write renamed its finished copy over the file: no copy is left.
    EXPECT_EQ(NamesIn(FFolder), std::vector<std::string>{"settings.ini"});

    // A file that may not be written stays as it was, and so does a folder
    // that does not exist.
    const std::string Before = ReadFile(Ini);
    ASSERT_TRUE(SetFileAttributesA(Ini.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(kelm::WritePrivateProfileString("DB", "DBFile", "third", Ini));
    EXPECT_EQ(ReadFile(Ini), Before);
    SetFileAttributesA(Ini.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(NamesIn(FFolder), std::vector<std::string>{"settings.ini"});
    EXPECT_FALSE(kelm::WritePrivateProfileString("DB", "DBFile", "x", FFolder + "missing\\settings.ini"));
    EXPECT_FALSE(IsFolder(FFolder + "missing"));
}

// CallContained under the system's own exception dispatch: exceptions that
// software raises come back as the call's result, one that the code inside
// handles itself never reaches it, and the calls leave the thread able to
// raise, contain and return again (the frame chain and the registers the
// thunk saves put back).
struct TRaise {
    DWORD Code;
    DWORD Flags;
};

void RaiseFromInside(void *Context)
{
    const auto *Raise = static_cast<const TRaise *>(Context);
    RaiseException(Raise->Code, Raise->Flags, 0, nullptr);
}

TEST(WinPlatformContainedCall, ReturnsTheCodeOfAnExceptionThatSoftwareRaised)
{
    const TRaise Cases[] = {
        {0x0EEDFADEu, EXCEPTION_NONCONTINUABLE}, // Object Pascal's exception
        {0xE06D7363u, EXCEPTION_NONCONTINUABLE}, // Visual C++'s throw
        {0xE0434352u, 0},                        // the .NET runtime's exception
        {0x20000001u, 0},                        // any code with the customer bit
        {0x00000001u, 0},                        // any code of the success severity
    };
    for (int Round = 0; Round < 3; ++Round)
        for (const TRaise &Case : Cases) {
            uint32_t Code = 0;
            EXPECT_FALSE(kelm::CallContained(&RaiseFromInside, const_cast<TRaise *>(&Case), Code)) << Case.Code;
            EXPECT_EQ(Code, Case.Code);
        }
    int Calls = 0;
    uint32_t Code = 0;
    EXPECT_TRUE(kelm::CallContained([](void *Count) { ++*static_cast<int *>(Count); }, &Calls, Code));
    EXPECT_EQ(Calls, 1);
}

// Inside the contained call, a frame of its own (here a second contained
// call) takes the exception first; the outer call returns as usual.
TEST(WinPlatformContainedCall, LeavesAnExceptionToAFrameInsideThatHandlesIt)
{
    struct TInner {
        bool Returned = true;
        uint32_t Code = 0;
        bool After = false;
    } Inner;
    uint32_t Code = 0;
    const bool Returned = kelm::CallContained(
        [](void *Context) {
            auto *State = static_cast<TInner *>(Context);
            TRaise Raise{0x0EEDFADEu, EXCEPTION_NONCONTINUABLE};
            State->Returned = kelm::CallContained(&RaiseFromInside, &Raise, State->Code);
            State->After = true;
        },
        &Inner, Code);
    EXPECT_TRUE(Returned);
    EXPECT_FALSE(Inner.Returned);
    EXPECT_EQ(Inner.Code, 0x0EEDFADEu);
    EXPECT_TRUE(Inner.After);
}

} // namespace
