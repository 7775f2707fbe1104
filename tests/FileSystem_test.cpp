// Folder creation and appending to files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

namespace kelm {
namespace {

using test::ReadFile;
using test::TTempDir;

// Checks folder creation, the folder test and appending to files against the real file system,
// inside a temporary folder. Results are confirmed by other means than the functions under test:
// std::filesystem, stat and reading the bytes back. The tests go from single calls, with their
// refusals, to several threads appending to one file at once. Each test runs on a fixture object
// of its own, so none relies on files another one left.
class FileSystemTest : public ::testing::Test {
protected:
    static bool IsFolder(const std::string &Path) { return std::filesystem::is_directory(Path); }
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // before the caller goes on. A file already there is replaced.
    static void MakeFile(const std::string &Path, const std::string &Bytes)
    {
        std::ofstream(Path, std::ios::binary) << Bytes;
    }

    TTempDir FTemp;
};

TEST_F(FileSystemTest, ForceDirectoriesCreatesEveryMissingFolder)
{
    const std::string Cases[] = {
        FTemp / "one",
        FTemp / "a/b/c/d",
        FTemp / "trailing/slash/",
        FTemp / "doubled//delimiter",
        FTemp / "Logs/2017_06_02",
    };
    for (const std::string &Dir : Cases) {
        EXPECT_TRUE(ForceDirectories(Dir)) << Dir;
        EXPECT_TRUE(IsFolder(Dir)) << Dir;
        // a folder that is already there counts as present
        EXPECT_TRUE(ForceDirectories(Dir)) << Dir;
    }
    EXPECT_TRUE(ForceDirectories("/"));
    EXPECT_TRUE(ForceDirectories(FTemp.Path()));
}

TEST_F(FileSystemTest, DirectoryExistsOnlyForAFolderThatIsThere)
{
    std::filesystem::create_directories(FTemp / "folder");
    MakeFile(FTemp / "file", "x");
    // A trailing slash must not change the answer: "folder/" is still a folder and "file/" still
    // is not.
    const struct {
        std::string Path;
        bool Expected;
    } Cases[] = {
        {FTemp / "folder", true},  {FTemp / "folder/", true}, {"/", true},
        {FTemp / "file", false},   {FTemp / "file/", false},  {FTemp / "missing", false},
        {FTemp / "missing/", false}, {"", false},
    };
    for (const auto &Case : Cases)
        EXPECT_EQ(DirectoryExists(Case.Path), Case.Expected) << "'" << Case.Path << "'";
}

TEST_F(FileSystemTest, ForceDirectoriesCreatesRelativeFolders)
{
    const std::filesystem::path Previous = std::filesystem::current_path();
    std::filesystem::current_path(FTemp.Path());
    const bool Made = ForceDirectories("rel/a/b");
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked.
    std::filesystem::current_path(Previous);
    EXPECT_TRUE(Made);
    EXPECT_TRUE(IsFolder(FTemp / "rel/a/b"));
}

TEST_F(FileSystemTest, ForceDirectoriesFailsWhenAFileStandsInTheWay)
{
    MakeFile(FTemp / "file", "x");
    // The file blocks as the last part of the path and as a parent one or two levels up.
    const std::string Cases[] = {FTemp / "file", FTemp / "file/", FTemp / "file/sub", FTemp / "file/sub/deeper"};
    for (const std::string &Dir : Cases) {
        EXPECT_FALSE(ForceDirectories(Dir)) << Dir;
    }
    EXPECT_EQ(ReadFile(FTemp / "file"), "x");
}

TEST_F(FileSystemTest, ForceDirectoriesThrowsForAnEmptyName)
{
    try {
        ForceDirectories("");
        FAIL() << "no exception";
    } catch (const std::runtime_error &Error) {
        EXPECT_STREQ(Error.what(), "Unable to create directory");
    }
}

TEST_F(FileSystemTest, AppendToFileCreatesAndAppends)
{
    const std::string Name = FTemp / "log.txt";
    ASSERT_TRUE(AppendToFile(Name, "first\r\n", 7));
    struct stat Info {};
    ASSERT_EQ(::stat(Name.c_str(), &Info), 0);
    // umask can only be read by setting it, hence the second call that restores it. With a mask of
    // 027 the expected mode is 0640.
    const mode_t Umask = ::umask(0);
    ::umask(Umask);
    EXPECT_EQ(Info.st_mode & 0777, 0644u & ~Umask);

    // The zero byte shows that the given length counts, not a terminator: 7 + 3 + 0 bytes make the
    // 10 compared below.
    const char WithZero[] = {'a', '\0', 'b'};
    ASSERT_TRUE(AppendToFile(Name, WithZero, sizeof WithZero));
    ASSERT_TRUE(AppendToFile(Name, "", 0));
    EXPECT_EQ(ReadFile(Name), std::string("first\r\na\0b", 10));

    // an existing file is never emptied
    MakeFile(FTemp / "old.txt", "kept");
    ASSERT_TRUE(AppendToFile(FTemp / "old.txt", "+", 1));
    EXPECT_EQ(ReadFile(FTemp / "old.txt"), "kept+");
}

TEST_F(FileSystemTest, AppendToFileFailsWhenTheFileCannotBeOpened)
{
    ForceDirectories(FTemp / "folder");
    EXPECT_FALSE(AppendToFile(FTemp / "folder", "x", 1));
    EXPECT_FALSE(AppendToFile(FTemp / "missing/file.txt", "x", 1));
    EXPECT_FALSE(AppendToFile("", "x", 1));
    // A failed append must not leave the missing parent folder behind.
    EXPECT_FALSE(std::filesystem::exists(FTemp / "missing"));
}

TEST_F(FileSystemTest, ConcurrentAppendersNeitherMixNorLoseBlocks)
{
    constexpr int Writers = 8;
    constexpr int BlocksPerWriter = 300;
    constexpr std::size_t BlockSize = 5000; // larger than a pipe's atomic write
    const std::string Name = FTemp / "shared.log";

    // Gives the same text for the same arguments, so the reader can rebuild what was written.
    // Block(2, 17) is "2:17:", then 4994 times 'c' and a newline, 5000 bytes in all.
    auto Block = [](int Writer, int Index) {
        std::string Text = std::to_string(Writer) + ":" + std::to_string(Index) + ":";
        Text.append(BlockSize - Text.size() - 1, static_cast<char>('a' + Writer));
        Text.push_back('\n');
        return Text;
    };

    std::vector<std::thread> Threads;
    // Sized before the threads start, and each thread touches only its own element, so no lock is
    // needed.
    std::vector<int> Failures(Writers, 0);
    for (int W = 0; W < Writers; ++W) {
        // W is copied because the loop goes on changing it; the rest is shared by reference and
        // outlives the joins.
        Threads.emplace_back([&, W] {
            for (int I = 0; I < BlocksPerWriter; ++I) {
                const std::string Text = Block(W, I);
                if (!AppendToFile(Name, Text.data(), Text.size()))
                    ++Failures[W];
            }
        });
    }
    for (std::thread &T : Threads)
        T.join();
    EXPECT_EQ(std::count(Failures.begin(), Failures.end(), 0), Writers);

    const std::string Bytes = ReadFile(Name);
    // 8 * 300 * 5000 = 12000000 bytes. The walk below steps by whole blocks and needs this to
    // hold.
    ASSERT_EQ(Bytes.size(), Writers * BlocksPerWriter * BlockSize);
    std::map<int, int> NextIndex; // blocks of one writer stand in its order
    for (std::size_t Pos = 0; Pos < Bytes.size(); Pos += BlockSize) {
        const std::string Text = Bytes.substr(Pos, BlockSize);
        // stoi stops at the first colon, so "2:17:ccc" gives writer 2.
        const int Writer = std::stoi(Text);
        const int Index = std::stoi(Text.substr(Text.find(':') + 1));
        ASSERT_EQ(Text, Block(Writer, Index)) << "block at offset " << Pos;
        // A new map entry starts at 0, so a writer's first block must have index 0, the next 1; a
        // lost or repeated block breaks the sequence.
        ASSERT_EQ(Index, NextIndex[Writer]++) << "writer " << Writer;
    }
    for (int W = 0; W < Writers; ++W)
        EXPECT_EQ(NextIndex[W], BlocksPerWriter);
}

} // namespace
} // namespace kelm
