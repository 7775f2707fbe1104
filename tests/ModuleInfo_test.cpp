// The full file names of this module and of the host executable, and loading
// libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/DynLib.h"
#include "platform/ModuleInfo.h"
#include "support/TempDir.h"

namespace kelm {
namespace {

using test::TTempDir;

// ASSERT_FALSE stops the test on an empty path, because front() on an empty string is undefined.
TEST(ModuleInfo, NamesTheTestProgram)
{
    const std::string Module = ModuleFullPath();
    ASSERT_FALSE(Module.empty());
    EXPECT_EQ(Module.front(), '/');
    EXPECT_TRUE(std::filesystem::is_regular_file(Module)) << Module;
    // linked into the program itself, this code's file is the executable
    EXPECT_EQ(Module, HostExeFullPath());
    // canonical() resolves symbolic links and dot segments, so equality means the reported path
    // already holds none.
    EXPECT_EQ(std::filesystem::canonical(Module).string(), Module);
}

TEST(ModuleInfo, IsAbsoluteWhateverTheCurrentFolder)
{
    TTempDir Temp;
    const std::string Before = ModuleFullPath();
    // The current folder belongs to the whole process, so it is put back before the checks and
    // before Temp goes out of scope.
    const std::filesystem::path Previous = std::filesystem::current_path();
    std::filesystem::current_path(Temp.Path());
    const std::string Module = ModuleFullPath();
    const std::string Host = HostExeFullPath();
    std::filesystem::current_path(Previous);
    EXPECT_EQ(Module, Before);
    EXPECT_EQ(Host, Before);
}

TEST(DynLib, LoadsAndResolvesSymbols)
{
    TDynamicLibrary Library;
    std::string Error;
    // A failed load ends the test here, since the calls below need a loaded library.
    ASSERT_TRUE(Library.Load("libm.so.6", &Error)) << Error;
    EXPECT_TRUE(Library.Loaded());
    using TCos = double (*)(double);
    const auto Cos = reinterpret_cast<TCos>(Library.Symbol("cos"));
    ASSERT_NE(Cos, nullptr);
    EXPECT_EQ(Cos(0.0), 1.0);
    EXPECT_EQ(Library.Symbol("no_such_symbol_here"), nullptr);

    // The move hands the library over: the source reports nothing loaded, and Moved can still free
    // it.
    TDynamicLibrary Moved(std::move(Library));
    EXPECT_FALSE(Library.Loaded());
    EXPECT_TRUE(Moved.Loaded());
    Moved.Free();
    EXPECT_FALSE(Moved.Loaded());
    // After Free a lookup gives null, even for a name that resolved a moment ago.
    EXPECT_EQ(Moved.Symbol("cos"), nullptr);
}

TEST(DynLib, FailureNamesTheLibraryAndTheSystemMessage)
{
    TTempDir Temp;
    // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk
    // before the load. That is longer than an ELF header, so the loader objects to the contents
    // and not to a short file.
    std::ofstream(Temp / "not-a-library.so") << std::string(4096, 't');
    struct Case {
        std::string FileName;
        const char *SystemMessage;
    };
    const Case Cases[] = {
        {"libkelm-does-not-exist.so.7", "No such file or directory"},
        {Temp / "missing.so", "No such file or directory"},
        {Temp / "not-a-library.so", "invalid ELF header"},
    };
    for (const Case &C : Cases) {
        TDynamicLibrary Library;
        std::string Error;
        EXPECT_FALSE(Library.Load(C.FileName, &Error));
        EXPECT_FALSE(Library.Loaded());
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // system's own text follows the prefix.
        EXPECT_EQ(Error.rfind("Unable to load library \"" + C.FileName + "\": ", 0), 0u) << Error;
        EXPECT_NE(Error.find(C.SystemMessage), std::string::npos) << Error;
        EXPECT_FALSE(Library.Load(C.FileName)); // without a place for the message
    }
}

} // namespace
} // namespace kelm
