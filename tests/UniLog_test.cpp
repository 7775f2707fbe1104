// The module log handing its lines to a log-server client library: through a
// loaded module copy whose host INI file names a log server, and, for the
// write operations the module itself never calls, through a tUniLog of this
// program. The stand-in libraries record every call they get (see
// logserver/test/RecordingLogServer.cpp) into a file of the test's own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/LogDates.h"
#include "log/ModuleLogNames.h"
#include "log/UniLog.h"
#include "platform/DynLib.h"
#include "support/HostFiles.h"
#include "support/TestFiles.h"
#include "support/TestLogs.h"
#include "support/TestData.h"
#include "support/TestModule.h"
#include "support/Wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

constexpr const char *RecordVariable = "KELM_TEST_LOGSERVER_RECORD";
// A zone east of UTC by a fraction of an hour: a time passed in UTC, or with
// the offset's sign or minutes lost, cannot pass for local time.
constexpr const char *TestZone = "KTT-5:45";
constexpr double MillisecondsPerDay = 86400000.0;
// Half a millisecond, in days: the library gets the time to the millisecond.
constexpr double TimeTolerance = 0.5 / MillisecondsPerDay;

// One event recorded by a stand-in library.
struct TRecord {
    std::string Kind; // load, init, msg, met, finalize, unload
    // init: the server name; msg: host exe, module file, prefix, message.
    std::vector<std::string> Texts;
    std::string Value; // init: the integer; met: 1 or 0; msg: the time
    double Time = 0;   // msg
};

// Parses the record file written by the stand-in libraries.
std::vector<TRecord> ParseRecords(const std::string &Bytes)
{
    std::vector<TRecord> Records;
    std::size_t Pos = 0;
    auto Token = [&](char End) {
        const std::size_t Stop = Bytes.find(End, Pos);
        if (Stop == std::string::npos)
            throw std::runtime_error("truncated record");
        std::string Result = Bytes.substr(Pos, Stop - Pos);
        Pos = Stop + 1;
        return Result;
    };
    auto Counted = [&](char End) {
        const std::size_t Length = std::stoul(Token(':'));
        std::string Text = Bytes.substr(Pos, Length);
        Pos += Length;
        if (Pos >= Bytes.size() || Bytes[Pos] != End)
            throw std::runtime_error("malformed counted text");
        ++Pos;
        return Text;
    };
    while (Pos < Bytes.size()) {
        TRecord Record;
        const std::size_t Stop = Bytes.find_first_of(" \n", Pos);
        if (Stop == std::string::npos)
            throw std::runtime_error("truncated record");
        Record.Kind = Bytes.substr(Pos, Stop - Pos);
        Pos = Stop + 1;
        if (Record.Kind == "init") {
            Record.Texts.push_back(Counted(' '));
            Record.Value = Token('\n');
        } else if (Record.Kind == "msg") {
            Record.Value = Token(' ');
            Record.Time = std::stod(Record.Value);
            for (int I = 0; I < 3; ++I)
                Record.Texts.push_back(Counted(' '));
            Record.Texts.push_back(Counted('\n'));
        } else if (Record.Kind == "met") {
            Record.Value = Token('\n');
        }
        Records.push_back(std::move(Record));
    }
    return Records;
}

std::vector<std::string> KindsOf(const std::vector<TRecord> &Records)
{
    std::vector<std::string> Kinds;
    for (const TRecord &Record : Records)
        Kinds.push_back(Record.Kind);
    return Kinds;
}

// The messages offered, in the order the library got them.
std::vector<std::string> OfferedOf(const std::vector<TRecord> &Records)
{
    std::vector<std::string> Messages;
    for (const TRecord &Record : Records)
        if (Record.Kind == "msg")
            Messages.push_back(Record.Texts[3]);
    return Messages;
}

// The local date and time now as an OLE Automation date, to the millisecond.
double OleNow()
{
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    tm Local{};
    localtime_r(&Now.tv_sec, &Local);
    const int64_t LocalMs = (static_cast<int64_t>(Now.tv_sec) + Local.tm_gmtoff) * 1000 + Now.tv_nsec / 1000000;
    return 25569.0 + static_cast<double>(LocalMs) / MillisecondsPerDay;
}

// Each test gets its own record file, named to the libraries through the
// environment when they are loaded, and runs in a time zone of its own. The
// host folder holds no client library unless the test puts one there.
class UniLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        THostFolderLibrary::Remove();
        setenv(RecordVariable, RecordPath.c_str(), 1);
        if (const char *Zone = std::getenv("TZ"))
            SavedZone = Zone;
        setenv("TZ", TestZone, 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv(RecordVariable);
        if (SavedZone)
            setenv("TZ", SavedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::vector<TRecord> Records() const { return ParseRecords(ReadFile(RecordPath)); }

    // A module copy loaded while the host's INI file names LogServerName for
    // it (no "Debug" section when empty).
    static std::unique_ptr<TTestModule> LoadModule(const std::string &LogServerName)
    {
        const THostIni Ini(LogServerName.empty() ? std::string()
                                                 : THostIni::DebugSection(TTestModule::NextFileName(), LogServerName));
        return std::make_unique<TTestModule>();
    }

    // Start, a name query, one command for the worker, stop. Returns once the
    // worker's line has reached the library or the file.
    void RunScenario(TTestModule &Module)
    {
        Module.Init(false);
        Module.GetName();
        Module.Command(0, CommandBuffer(KELM_COMMAND_IGNORED, "scenario"));
        const std::string Line = "MSG: scenario";
        ASSERT_TRUE(WaitUntil([&] {
            return CountLines(Module.LogMessages(), Line) > 0 || CountLines(OfferedOf(Records()), Line) > 0;
        }));
        Module.Finalize();
    }

    // What the module's files hold after the scenario when no library is bound.
    std::vector<std::string> ReferenceLines()
    {
        TTestModule Plain;
        RunScenario(Plain);
        return Plain.LogMessages();
    }

    TTempDir Temp;
    const std::string RecordPath = Temp / "record";
    std::optional<std::string> SavedZone;
};

struct TBoundCase {
    const char *ServerName;
    bool Takes; // the library's answer counts as taken
};

class UniLogBound : public UniLog, public ::testing::WithParamInterface<TBoundCase> {};

TEST_P(UniLogBound, EveryLineIsOfferedOnceWithItsArgumentsAndOnlyRefusedOnesReachTheFile)
{
    const TBoundCase &Case = GetParam();
    const std::vector<std::string> Reference = ReferenceLines();
    ASSERT_FALSE(Reference.empty());
    const THostFolderLibrary Library(KELM_TEST_RECORDING_LOGSERVER);
    // The log folder is made by the file fallback only.
    fs::remove_all(ProgramDir() + "Logs");

    const double Before = OleNow();
    std::unique_ptr<TTestModule> Module = LoadModule(Case.ServerName);
    {
        const std::vector<TRecord> AtLoad = Records();
        ASSERT_EQ(KindsOf(AtLoad), (std::vector<std::string>{"load", "init"}));
        EXPECT_EQ(AtLoad[1].Texts[0], Case.ServerName);
        EXPECT_EQ(AtLoad[1].Value, "500");
    }
    RunScenario(*Module);
    const double After = OleNow();

    const std::vector<TRecord> Running = Records();
    EXPECT_EQ(OfferedOf(Running), Reference);
    for (const TRecord &Record : Running) {
        if (Record.Kind != "msg")
            continue;
        EXPECT_EQ(Record.Texts[0], ProgramName());
        EXPECT_EQ(Record.Texts[1], Module->FileName());
        EXPECT_EQ(Record.Texts[2], "");
        EXPECT_GE(Record.Time, Before - TimeTolerance) << Record.Texts[3];
        EXPECT_LE(Record.Time, After + TimeTolerance) << Record.Texts[3];
    }
    EXPECT_EQ(CountLines(KindsOf(Running), "finalize"), 0u);
    EXPECT_EQ(CountLines(KindsOf(Running), "unload"), 0u);

    if (Case.Takes) {
        EXPECT_FALSE(fs::exists(ProgramDir() + "Logs"));
    } else {
        EXPECT_EQ(Module->LogMessages(), Reference);
    }

    Module.reset();
    const std::vector<std::string> Kinds = KindsOf(Records());
    ASSERT_GE(Kinds.size(), 4u);
    EXPECT_EQ(CountLines(Kinds, "init"), 1u);
    EXPECT_EQ(CountLines(Kinds, "finalize"), 1u);
    EXPECT_EQ(std::vector<std::string>(Kinds.end() - 2, Kinds.end()),
              (std::vector<std::string>{"finalize", "unload"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, UniLogBound,
                         ::testing::Values(TBoundCase{"take", true}, TBoundCase{"refuse", false},
                                           TBoundCase{"256", false}),
                         [](const auto &Info) { return std::string("answer_") + Info.param.ServerName; });

struct TUnboundCase {
    const char *Name;
    const char *Library;    // put in the host folder, or none
    const char *ServerName; // in the host's INI file, or empty
    std::vector<std::string> RecordsAtLoad;
};

class UniLogUnbound : public UniLog, public ::testing::WithParamInterface<TUnboundCase> {};

TEST_P(UniLogUnbound, TheModuleLogsToItsFilesAsWithoutALibrary)
{
    const TUnboundCase &Case = GetParam();
    const std::vector<std::string> Reference = ReferenceLines();
    std::optional<THostFolderLibrary> Library;
    if (Case.Library != nullptr)
        Library.emplace(Case.Library);

    std::unique_ptr<TTestModule> Module = LoadModule(Case.ServerName);
    EXPECT_EQ(KindsOf(Records()), Case.RecordsAtLoad);
    RunScenario(*Module);
    EXPECT_EQ(Module->LogMessages(), Reference);
    Module.reset();
    EXPECT_EQ(KindsOf(Records()), Case.RecordsAtLoad);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniLogUnbound,
    ::testing::Values(
        // Nothing is loaded without a "Debug" key, even with a library at hand.
        TUnboundCase{"no_debug_key", KELM_TEST_RECORDING_LOGSERVER, "", {}},
        TUnboundCase{"no_library_anywhere", nullptr, "take", {}},
        // Loaded, found lacking, unloaded at once, never initialised.
        TUnboundCase{"lacks_finalize", KELM_TEST_NOFINALIZE_LOGSERVER, "take", {"load", "unload"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(UniLog, ALibraryBesideTheModuleOnlyIsNotFound)
{
    const std::string ModuleFile = "KELMSetup_beside_" + std::to_string(getpid()) + ".so";
    fs::copy_file(KELM_MODULE_PATH, Temp / ModuleFile);
    fs::copy_file(KELM_TEST_RECORDING_LOGSERVER, Temp / KELM_LOGSERVER_LIBRARY);
    void *Handle = nullptr;
    {
        const THostIni Ini(THostIni::DebugSection(ModuleFile, "take"));
        Handle = dlopen((Temp / ModuleFile).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ASSERT_NE(Handle, nullptr) << dlerror();
    auto GetName = reinterpret_cast<GetName_Plugin_Proc>(dlsym(Handle, "GetName_Plugin"));
    ASSERT_NE(GetName, nullptr);
    const char *Name = nullptr;
    GetName(&Name);
    dlclose(Handle);

    EXPECT_TRUE(Records().empty());
    const std::vector<std::string> Lines = ReadLogMessages(ProgramDir(), ModuleFile);
    RemoveLogFiles(ProgramDir(), ModuleFile);
    EXPECT_EQ(Lines, std::vector<std::string>{"GetName_Plugin"});
}

TEST_F(UniLog, AnErrorInInitializeFinalizesAndUnloadsTheLibraryAndLeavesNoLog)
{
    const THostFolderLibrary Library(KELM_TEST_RECORDING_LOGSERVER);
    std::unique_ptr<TTestModule> Module = LoadModule("throw-init");
    EXPECT_EQ(KindsOf(Records()), (std::vector<std::string>{"load", "init", "finalize", "unload"}));
    EXPECT_STREQ(Module->Init(false), "KELMSetup");
    Module->GetName();
    Module->Finalize();
    EXPECT_TRUE(LogFiles(ProgramDir(), Module->FileName()).empty());
    Module.reset();
    EXPECT_EQ(KindsOf(Records()), (std::vector<std::string>{"load", "init", "finalize", "unload"}));
}

TEST_F(UniLog, TheLibraryGetsTheWholeMessageUpToAZeroByteAndTheFileTheCutLine)
{
    struct Case {
        std::string Payload;
        std::string Offered;  // what the library receives
        std::string FileLine; // the file's line without its time stamp
    };
    // "MSG: " and 9995 bytes: a 10000-byte message. A time-stamped file line
    // holds at most 8176 bytes of it.
    const std::string Long(9995, 'L');
    const std::string LongMessage = "MSG: " + Long;
    const std::string WithZero("ab\0cd", 5);
    const std::vector<Case> Cases = {
        {Long, LongMessage, LongMessage.substr(0, 8176)},
        {WithZero, "MSG: ab", "MSG: " + WithZero},
    };

    const THostFolderLibrary Library(KELM_TEST_RECORDING_LOGSERVER);
    std::unique_ptr<TTestModule> Module = LoadModule("refuse");
    Module->Init(false);
    for (const Case &C : Cases)
        Module->Command(0, CommandBuffer(KELM_COMMAND_IGNORED, C.Payload));
    ASSERT_TRUE(WaitUntil([&] { return CountLines(Module->LogMessages(), Cases.back().FileLine) > 0; }));
    Module->Finalize();

    const std::vector<std::string> Offered = OfferedOf(Records());
    const std::vector<std::string> Lines = Module->LogMessages();
    for (const Case &C : Cases) {
        EXPECT_EQ(CountLines(Offered, C.Offered), 1u) << C.Offered.size();
        EXPECT_EQ(CountLines(Lines, C.FileLine), 1u) << C.FileLine.size();
    }
}

TEST_F(UniLog, HostThreadsAndTheWorkerCallTheLibraryAtTheSameTime)
{
    const THostFolderLibrary Library(KELM_TEST_RECORDING_LOGSERVER);
    std::unique_ptr<TTestModule> Module = LoadModule("meet");

    // The library holds each of the first two calls until the other one is
    // inside too: a lock around the call would keep them apart.
    {
        std::thread First([&] { Module->GetName(); });
        std::thread Second([&] { Module->GetName(); });
        First.join();
        Second.join();
    }
    std::vector<std::string> Met;
    for (const TRecord &Record : Records())
        if (Record.Kind == "met")
            Met.push_back(Record.Value);
    EXPECT_EQ(Met, (std::vector<std::string>{"1", "1"}));

    constexpr int Threads = 8;
    constexpr int PerThread = 25;
    Module->Init(false);
    std::vector<std::thread> Hosts;
    for (int T = 0; T < Threads; ++T)
        Hosts.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I) {
                Module->GetName();
                Module->Command(0, CommandBuffer(KELM_COMMAND_IGNORED, "t" + std::to_string(T) + "-" + std::to_string(I)));
            }
        });
    for (std::thread &Host : Hosts)
        Host.join();
    ASSERT_TRUE(WaitUntil([&] {
        std::size_t Count = 0;
        for (const std::string &Line : Module->LogMessages())
            Count += Line.rfind("MSG: t", 0) == 0 ? 1 : 0;
        return Count == Threads * PerThread;
    }));
    Module->Finalize();

    // The library refuses everything: each line was offered once and written once.
    const std::vector<std::string> Offered = OfferedOf(Records());
    const std::vector<std::string> Lines = Module->LogMessages();
    EXPECT_EQ(CountLines(Offered, "GetName_Plugin"), 2u + Threads * PerThread);
    EXPECT_EQ(CountLines(Lines, "GetName_Plugin"), 2u + Threads * PerThread);
    for (int T = 0; T < Threads; ++T)
        for (int I = 0; I < PerThread; ++I) {
            const std::string Line = "MSG: t" + std::to_string(T) + "-" + std::to_string(I);
            EXPECT_EQ(CountLines(Offered, Line), 1u) << Line;
            EXPECT_EQ(CountLines(Lines, Line), 1u) << Line;
        }
}

// The four write operations of a tUniLog made by this program, bound to a
// library that refuses every line.
class UniLogWrites : public UniLog {
protected:
    void SetUp() override
    {
        UniLog::SetUp();
        SavedHostExe = kelm::HostExeName();
        SavedModuleFile = kelm::ModuleFileName();
        kelm::HostExeName() = "host.exe";
        kelm::ModuleFileName() = "direct.so";
    }
    void TearDown() override
    {
        kelm::HostExeName() = SavedHostExe;
        kelm::ModuleFileName() = SavedModuleFile;
        UniLog::TearDown();
    }

    std::string SavedHostExe;
    std::string SavedModuleFile;
};

TEST_F(UniLogWrites, EachOperationPassesItsTimeAndPrefixAndFallsBackToItsOwnFileOperation)
{
    enum class TOp { Write, WriteTo, WriteRaw, WriteRawTo };
    struct Case {
        TOp Op;
        const char *Message;
        const char *Prefix;
        bool TimeStamped;     // the library gets the time now, else 0
        const char *FilePrefix; // the file the line goes to: "X_" in front, or none
    };
    const Case Cases[] = {
        {TOp::Write, "write", "", true, ""},
        {TOp::WriteTo, "write-to", "X", true, "X_"},
        {TOp::WriteTo, "write-to-empty", "", true, ""},
        {TOp::WriteRaw, "raw", "", false, ""},
        {TOp::WriteRawTo, "raw-to", "X", false, "X_"},
    };

    const THostFolderLibrary Library(KELM_TEST_RECORDING_LOGSERVER);
    const double Before = OleNow();
    {
        kelm::tUniLog Log(kelm::ModuleLogPattern(Temp.Path(), "direct.so"), "refuse");
        for (const Case &C : Cases) {
            bool Result = false;
            switch (C.Op) {
            case TOp::Write: Result = Log.Write(C.Message); break;
            case TOp::WriteTo: Result = Log.WriteTo(C.Message, C.Prefix); break;
            case TOp::WriteRaw: Result = Log.WriteRaw(C.Message); break;
            case TOp::WriteRawTo: Result = Log.WriteRawTo(C.Message, C.Prefix); break;
            }
            EXPECT_TRUE(Result) << C.Message;
        }
    }
    const double After = OleNow();

    const std::vector<TRecord> Records = this->Records();
    std::vector<TRecord> Messages;
    for (const TRecord &Record : Records)
        if (Record.Kind == "msg")
            Messages.push_back(Record);
    ASSERT_EQ(Messages.size(), std::size(Cases));
    EXPECT_EQ(KindsOf(Records).back(), "unload");

    // The files of the day's folder (or folders, around midnight): the
    // hour's file and its variant with the prefix X.
    std::string Plain, Prefixed;
    for (const auto &Entry : fs::recursive_directory_iterator(Temp / "Logs"))
        if (Entry.is_regular_file())
            (Entry.path().filename().string().rfind("X_", 0) == 0 ? Prefixed : Plain) += ReadFile(Entry.path());

    for (std::size_t I = 0; I < std::size(Cases); ++I) {
        const Case &C = Cases[I];
        const TRecord &Got = Messages[I];
        EXPECT_EQ(Got.Texts, (std::vector<std::string>{"host.exe", "direct.so", C.Prefix, C.Message}));
        if (C.TimeStamped) {
            EXPECT_GE(Got.Time, Before - TimeTolerance) << C.Message;
            EXPECT_LE(Got.Time, After + TimeTolerance) << C.Message;
        } else {
            EXPECT_EQ(Got.Value, "0") << C.Message;
        }
        const std::string &File = *C.FilePrefix != '\0' ? Prefixed : Plain;
        const std::string Line = std::string(C.Message) + "\r\n";
        const std::size_t At = File.find(Line);
        ASSERT_NE(At, std::string::npos) << C.Message;
        // A time-stamped line has its 13-character stamp right before the
        // message, a raw line starts with it.
        if (C.TimeStamped)
            EXPECT_TRUE(At >= 13 && HasTimeStamp(File.substr(At - 13))) << C.Message;
        else
            EXPECT_TRUE(At == 0 || File.compare(At - 2, 2, "\r\n") == 0) << C.Message;
    }
}

TEST(OleDate, CountsDaysFrom18991230AndTheTimeAsTheFractionOfADay)
{
    struct Case {
        kelm::TSystemTime Time;
        double Expected;
    };
    const Case Cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1899, 12, 31, 6, 0, 0, 0}, 1.25},
        {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{1900, 3, 1, 0, 0, 0, 0}, 61.0}, // 1900 has no 29 February
        {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
        {{2017, 6, 2, 16, 5, 9, 42}, 42888.0 + (16 * 3600000.0 + 5 * 60000.0 + 9042.0) / MillisecondsPerDay},
        {{2017, 6, 2, 23, 59, 59, 999}, 42889.0 - 1.0 / MillisecondsPerDay},
    };
    for (const Case &C : Cases)
        EXPECT_NEAR(kelm::DateTimeToOleDate(C.Time), C.Expected, 1e-10)
            << C.Time.Year << "-" << C.Time.Month << "-" << C.Time.Day;
}

TEST_F(UniLog, LoadLibraryWithHostFallbackTriesTheHostFolderOnlyForABareName)
{
    const std::string Name = "libkelm_probe_" + std::to_string(getpid()) + ".so";
    const std::string HostDir = ProgramDir();
    fs::create_directories(HostDir + "probe_sub");
    fs::copy_file(KELM_TEST_RECORDING_LOGSERVER, HostDir + Name, fs::copy_options::overwrite_existing);
    fs::copy_file(KELM_TEST_RECORDING_LOGSERVER, HostDir + "probe_sub/" + Name, fs::copy_options::overwrite_existing);
    // A relative name with a folder is looked up from the current folder,
    // which must not be the host folder here.
    const fs::path SavedDir = fs::current_path();
    fs::current_path(Temp.Path());

    struct Case {
        std::string FileName;
        bool Loaded;
    };
    const Case Cases[] = {
        {"libc.so.6", true},             // the system's search
        {Name, true},                    // the host folder
        {"probe_sub/" + Name, false},    // has a folder part: no second try
        {"libkelm_missing.so", false},   // nowhere
    };
    for (const Case &C : Cases)
        EXPECT_EQ(kelm::LoadLibraryWithHostFallback(C.FileName).Loaded(), C.Loaded) << C.FileName;

    fs::current_path(SavedDir);
    fs::remove(HostDir + Name);
    fs::remove_all(HostDir + "probe_sub");
}

} // namespace
