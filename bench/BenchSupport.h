// Helpers shared by the benchmark programs: a copy of the built module loaded
// through its entry points, a clock, statistics and a small JSON writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/plugin.h"

namespace kelm::bench {

// Nanoseconds on the monotonic clock.
inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A copy of the module under its own file name in Folder (made when
// missing), with the settings file Settings beside it, loaded with dlopen.
// Each copy has its own module state; its log goes to the hourly file named
// after the copy, in Logs/ beside the running program. Throws
// std::runtime_error when the copy cannot be made or loaded.
class TBenchModule {
public:
    TBenchModule(const std::string &Folder, const std::string &FileName, const std::string &Settings,
                 const std::string &ModulePath = KELM_MODULE_PATH);
    // Loads the module at Path as it stands, with the settings file beside it.
    explicit TBenchModule(const std::string &Path);
    // Finalizes a started plug-in and unloads the module.
    ~TBenchModule();
    TBenchModule(const TBenchModule &) = delete;
    TBenchModule &operator=(const TBenchModule &) = delete;

    void Init(PluginCallback Callback, uintptr_t UserValue);
    void Finalize();
    int32_t Command(uintptr_t Sender, const void *Data, uint32_t Size) const { return FCommand(Sender, Data, Size); }
    Command_Plugin_Proc CommandProc() const { return FCommand; }
    const std::string &FileName() const { return FFileName; }

private:
    void Load(const std::string &Path);

    std::string FFileName;
    void *FHandle = nullptr;
    bool FStarted = false;
    Init_Plugin_Proc FInit = nullptr;
    Command_Plugin_Proc FCommand = nullptr;
    Finalize_Plugin_Proc FFinalize = nullptr;
};

// The [DB] section for a module copy.
std::string DBSettings(const std::string &DBFile, const std::string &User, const std::string &Password,
                       int32_t DBTime);

// The folder of the running program, with a trailing '/'.
std::string ProgramDir();
// Removes the module log files of the copy named ModuleFile in Logs/ of
// HostFolder (all days, all hours); HostFolder defaults to the folder of the
// running program.
void RemoveModuleLogs(const std::string &ModuleFile, const std::string &HostFolder = ProgramDir());
// Total size in bytes of those files.
uint64_t ModuleLogBytes(const std::string &ModuleFile, const std::string &HostFolder = ProgramDir());

// Copies the file From to To (replacing it), keeping its permissions.
void CopyFile(const std::string &From, const std::string &To);

// A child process whose standard input (and, when asked, standard output)
// is a pipe of ours; its standard error is ours. It gets SIGKILL when this
// process ends. The destructor kills a child that is still running.
class TChildProcess {
public:
    // Runs Argv[0] (a path) with Argv in the folder WorkDir (when given).
    // Throws std::runtime_error when it cannot be started.
    TChildProcess(const std::vector<std::string> &Argv, bool ReadOutput, const std::string &WorkDir = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess &) = delete;
    TChildProcess &operator=(const TChildProcess &) = delete;

    int Pid() const { return FPid; }
    // Writes all of Text to the child's input; false when the pipe broke.
    bool Write(std::string_view Text);
    void CloseInput();
    // The next line of the child's output (without its line feed); false at
    // its end or when TimeoutMs passed first.
    bool ReadLine(std::string &Line, int TimeoutMs);
    // Waits at most TimeoutMs for the child's end (killing it then); its
    // exit status, or -1 when it was killed or ended by a signal.
    int Wait(int TimeoutMs);

private:
    int FPid = -1;
    int FInput = -1;
    int FOutput = -1;
    std::string FBuffered;
};

// A value of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"); -1 when absent.
int64_t ProcStatusKiB(int Pid, const std::string &Key);

// Statistics of a sample (nanoseconds or any other unit). The sample is
// sorted in place.
struct TSummary {
    std::size_t Count = 0;
    double Mean = 0;
    double Median = 0;
    double P99 = 0;
    double Min = 0;
    double Max = 0;
};
TSummary Summarize(std::vector<double> &Sample);
double Median(std::vector<double> Sample);

// Command-line options of the form --name=value or --name value; flags
// without a value read as "1".
class TOptions {
public:
    TOptions(int argc, char **argv);
    bool Has(const std::string &Name) const { return FValues.count(Name) != 0; }
    std::string Text(const std::string &Name, const std::string &Default = std::string()) const;
    int64_t Number(const std::string &Name, int64_t Default) const;
    double Real(const std::string &Name, double Default) const;

private:
    std::map<std::string, std::string> FValues;
};

// Appends JSON to a text: objects and arrays written in order, with commas
// put in by the writer.
class TJsonWriter {
public:
    TJsonWriter &BeginObject(std::string_view Key = {});
    TJsonWriter &EndObject();
    TJsonWriter &BeginArray(std::string_view Key = {});
    TJsonWriter &EndArray();
    TJsonWriter &Value(std::string_view Key, double Number);
    TJsonWriter &Value(std::string_view Key, int64_t Number);
    TJsonWriter &Value(std::string_view Key, int Number) { return Value(Key, static_cast<int64_t>(Number)); }
    TJsonWriter &Value(std::string_view Key, std::string_view Text);
    TJsonWriter &Value(std::string_view Key, const char *Text) { return Value(Key, std::string_view(Text)); }
    TJsonWriter &Value(std::string_view Key, bool Flag);
    const std::string &Text() const { return FText; }
    // Writes the text to Path; throws std::runtime_error on failure.
    void Save(const std::string &Path) const;

private:
    void Separate(std::string_view Key);
    std::string FText;
    std::vector<bool> FFirst{true};
};

} // namespace kelm::bench
