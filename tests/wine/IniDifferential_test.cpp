// The INI table that the Linux reader and writer are tested with, run through
// the system's own GetPrivateProfileStringA and WritePrivateProfileStringA:
// where the two disagree, one side is wrong.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/IniCases.h"
#include "support/TestFiles.h"

namespace {

using namespace kelm::test;

std::string Visible(std::string_view Text)
{
    std::string Result;
    for (const char C : Text) {
        if (C == '\r') {
            Result += "\\r";
        } else if (C == '\n') {
            Result += "\\n";
        } else if (static_cast<unsigned char>(C) < 32 || static_cast<unsigned char>(C) > 126) {
            char Hex[5];
            std::snprintf(Hex, sizeof Hex, "\\x%02x", static_cast<unsigned char>(C));
            Result += Hex;
        } else {
            Result += C;
        }
    }
    return Result;
}

std::string Read(std::string_view Section, std::string_view Key, const std::string &File)
{
    char Buffer[2048] = {};
    const DWORD Length = GetPrivateProfileStringA(std::string(Section).c_str(), std::string(Key).c_str(), "DEF",
                                                  Buffer, sizeof Buffer, File.c_str());
    return std::string(Buffer, Length);
}

// Each case gets a file name of its own: the system may keep a parsed copy
// of a profile file that it has read, keyed by its name.
class IniDifferential : public ::testing::Test {
protected:
    void SetUp() override
    {
        char Temp[MAX_PATH] = {};
        ASSERT_GT(GetTempPathA(MAX_PATH, Temp), 0u);
        FFolder = std::string(Temp) + "kelm-ini-" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(CreateDirectoryA(FFolder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    void TearDown() override
    {
        for (int I = 0; I < FCount; ++I)
            DeleteFileA(FileName(I).c_str());
        RemoveDirectoryA(FFolder.c_str());
    }

    std::string NextFile() { return FileName(FCount++); }
    std::string FileName(int I) const { return FFolder + "case" + std::to_string(I) + ".ini"; }

    std::string FFolder;
    int FCount = 0;
};

TEST_F(IniDifferential, ReadsAsTheTableSays)
{
    for (const TIniReadCase &C : IniReadCases) {
        const std::string File = NextFile();
        WriteFile(File, C.Content);
        EXPECT_EQ(Read(C.Section, C.Key, File), C.Expected)
            << "content \"" << Visible(C.Content) << "\", [" << C.Section << "] " << C.Key;
    }
    std::printf("[ wine     ] %zu read cases\n", std::size(IniReadCases));
}

// The sections, keys and values that the system's reader sees in File, in
// its order, one "[section] key=value" line each.
std::string WhatAReaderSees(const std::string &File)
{
    // Double-zero-terminated lists of names.
    const auto Names = [](const char *Buffer, DWORD Length) {
        std::vector<std::string> Result;
        for (DWORD I = 0; I < Length && Buffer[I] != '\0'; I += static_cast<DWORD>(Result.back().size()) + 1)
            Result.emplace_back(Buffer + I);
        return Result;
    };
    std::string Seen;
    char Sections[8192] = {};
    const DWORD SectionsLength = GetPrivateProfileSectionNamesA(Sections, sizeof Sections, File.c_str());
    for (const std::string &Section : Names(Sections, SectionsLength)) {
        char Keys[8192] = {};
        const DWORD KeysLength =
            GetPrivateProfileStringA(Section.c_str(), nullptr, "", Keys, sizeof Keys, File.c_str());
        for (const std::string &Key : Names(Keys, KeysLength))
            Seen += "[" + Section + "] " + Key + "=" + Read(Section, Key, File) + "\n";
    }
    return Seen;
}

// Windows changes only the line of the key (or adds one); Wine writes the
// whole file anew from what it parsed, with CR LF line ends and without
// blanks around names and values, comments and blank lines. So the bytes of
// the two writers are not compared under Wine (the Linux tests hold ours to
// Windows' rule); what the system's reader sees in the file that Wine's
// writer left and in the file that ours leaves (the row's After) must be
// the same, and the key must read back as written.
TEST_F(IniDifferential, WritesAsTheTableSays)
{
    for (const TIniWriteCase &C : IniWriteCases) {
        const std::string File = NextFile();
        WriteFile(File, C.Before);
        const std::string Key(C.Key);
        const std::string Value(C.Value);
        ASSERT_TRUE(WritePrivateProfileStringA("DB", Key.c_str(), Value.c_str(), File.c_str()));
        const std::string Theirs = ReadFile(File);
        SCOPED_TRACE("before \"" + Visible(C.Before) + "\", " + Key + "=" + Value + ", Wine's after \"" +
                     Visible(Theirs) + "\", ours \"" + Visible(C.After) + "\"");
        EXPECT_EQ(Read("DB", C.Key, File), C.Value);
        const std::string Ours = NextFile();
        WriteFile(Ours, C.After);
        EXPECT_EQ(WhatAReaderSees(Ours), WhatAReaderSees(File));
    }
    std::printf("[ wine     ] %zu write cases\n", std::size(IniWriteCases));
}

} // namespace
