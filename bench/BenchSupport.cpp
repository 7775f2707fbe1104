#include "BenchSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kelm::bench {

namespace {

template <typename T> T Resolve(void *Handle, const char *Name)
{
    void *Address = dlsym(Handle, Name);
    if (Address == nullptr)
        throw std::runtime_error(std::string("module lacks ") + Name);
    return reinterpret_cast<T>(Address);
}

// The module log files of ModuleFile: Logs/<day>/<hour>_<ModuleFile>.log.
std::vector<fs::path> ModuleLogFiles(const std::string &ModuleFile, const std::string &HostFolder)
{
    std::vector<fs::path> Files;
    const std::string Suffix = "_" + ModuleFile + ".log";
    std::error_code Error;
    const fs::path Logs = fs::path(HostFolder) / "Logs";
    for (const auto &Day : fs::directory_iterator(Logs, Error)) {
        std::error_code DayError;
        for (const auto &File : fs::directory_iterator(Day.path(), DayError)) {
            const std::string Name = File.path().filename().string();
            if (Name.size() == 2 + Suffix.size() && Name.compare(2, std::string::npos, Suffix) == 0)
                Files.push_back(File.path());
        }
    }
    return Files;
}

} // namespace

TBenchModule::TBenchModule(const std::string &Folder, const std::string &FileName, const std::string &Settings,
                           const std::string &ModulePath)
    : FFileName(FileName)
{
    fs::create_directories(Folder);
    const fs::path Copy = fs::path(Folder) / FileName;
    CopyFile(ModulePath, Copy.string());
    {
        std::ofstream Ini(fs::path(Folder) / (Copy.stem().string() + ".ini"), std::ios::binary | std::ios::trunc);
        Ini << Settings;
        if (!Ini)
            throw std::runtime_error("cannot write the settings of " + Copy.string());
    }
    Load(Copy.string());
}

TBenchModule::TBenchModule(const std::string &Path) : FFileName(fs::path(Path).filename().string())
{
    Load(Path);
}

void TBenchModule::Load(const std::string &Path)
{
    FHandle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FHandle == nullptr)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    FInit = Resolve<Init_Plugin_Proc>(FHandle, "Init_Plugin");
    FCommand = Resolve<Command_Plugin_Proc>(FHandle, "Command_Plugin");
    FFinalize = Resolve<Finalize_Plugin_Proc>(FHandle, "Finalize_Plugin");
}

TBenchModule::~TBenchModule()
{
    if (FStarted)
        Finalize();
    if (FHandle != nullptr)
        dlclose(FHandle);
}

void TBenchModule::Init(PluginCallback Callback, uintptr_t UserValue)
{
    const char *Name = nullptr;
    FInit(&Name, Callback, UserValue);
    FStarted = true;
}

void TBenchModule::Finalize()
{
    FFinalize();
    FStarted = false;
}

std::string DBSettings(const std::string &DBFile, const std::string &User, const std::string &Password,
                       int32_t DBTime)
{
    return "[DB]\nDBFile=" + DBFile + "\nDBUser=" + User + "\nDBPass=" + Password +
           "\nDBLang=WIN1251\nDBTime=" + std::to_string(DBTime) + "\nProtocol=1\n";
}

std::string ProgramDir()
{
    std::error_code Error;
    const fs::path Exe = fs::read_symlink("/proc/self/exe", Error);
    if (Error)
        return "./";
    return Exe.parent_path().string() + "/";
}

void RemoveModuleLogs(const std::string &ModuleFile, const std::string &HostFolder)
{
    for (const fs::path &File : ModuleLogFiles(ModuleFile, HostFolder)) {
        std::error_code Ignored;
        fs::remove(File, Ignored);
    }
}

uint64_t ModuleLogBytes(const std::string &ModuleFile, const std::string &HostFolder)
{
    uint64_t Total = 0;
    for (const fs::path &File : ModuleLogFiles(ModuleFile, HostFolder)) {
        std::error_code Error;
        const auto Size = fs::file_size(File, Error);
        if (!Error)
            Total += Size;
    }
    return Total;
}

void CopyFile(const std::string &From, const std::string &To)
{
    fs::copy_file(From, To, fs::copy_options::overwrite_existing);
}

TChildProcess::TChildProcess(const std::vector<std::string> &Argv, bool ReadOutput, const std::string &WorkDir)
{
    int InputPipe[2];
    int OutputPipe[2] = {-1, -1};
    if (pipe2(InputPipe, O_CLOEXEC) != 0 || (ReadOutput && pipe2(OutputPipe, O_CLOEXEC) != 0))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::vector<char *> Args;
    for (const std::string &Arg : Argv)
        Args.push_back(const_cast<char *>(Arg.c_str()));
    Args.push_back(nullptr);
    const pid_t Parent = getpid();
    const pid_t Child = fork();
    if (Child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (Child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != Parent)
            _exit(127);
        dup2(InputPipe[0], STDIN_FILENO);
        if (ReadOutput) {
            dup2(OutputPipe[1], STDOUT_FILENO);
        } else {
            const int Null = open("/dev/null", O_WRONLY);
            if (Null >= 0)
                dup2(Null, STDOUT_FILENO);
        }
        if (!WorkDir.empty() && chdir(WorkDir.c_str()) != 0)
            _exit(127);
        execv(Args[0], Args.data());
        _exit(127);
    }
    FPid = Child;
    close(InputPipe[0]);
    FInput = InputPipe[1];
    if (ReadOutput) {
        close(OutputPipe[1]);
        FOutput = OutputPipe[0];
    }
}

TChildProcess::~TChildProcess()
{
    CloseInput();
    if (FOutput >= 0)
        close(FOutput);
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        int Status = 0;
        waitpid(FPid, &Status, 0);
    }
}

bool TChildProcess::Write(std::string_view Text)
{
    while (!Text.empty()) {
        const ssize_t Written = ::write(FInput, Text.data(), Text.size());
        if (Written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        Text.remove_prefix(static_cast<std::size_t>(Written));
    }
    return true;
}

void TChildProcess::CloseInput()
{
    if (FInput >= 0)
        close(FInput);
    FInput = -1;
}

bool TChildProcess::ReadLine(std::string &Line, int TimeoutMs)
{
    const int64_t Deadline = NowNs() + int64_t{TimeoutMs} * 1000000;
    for (;;) {
        const std::size_t End = FBuffered.find('\n');
        if (End != std::string::npos) {
            Line = FBuffered.substr(0, End);
            FBuffered.erase(0, End + 1);
            return true;
        }
        if (FOutput < 0)
            return false;
        // Rounded up, and at least one look even when the time is up.
        const int64_t Left = std::max<int64_t>(0, (Deadline - NowNs() + 999999) / 1000000);
        pollfd Poll{FOutput, POLLIN, 0};
        const int Ready = poll(&Poll, 1, static_cast<int>(Left));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready <= 0)
            return false;
        char Buffer[65536];
        const ssize_t Read = ::read(FOutput, Buffer, sizeof Buffer);
        if (Read < 0 && errno == EINTR)
            continue;
        if (Read <= 0)
            return false;
        FBuffered.append(Buffer, static_cast<std::size_t>(Read));
    }
}

int TChildProcess::Wait(int TimeoutMs)
{
    if (FPid <= 0)
        return -1;
    const int64_t Deadline = NowNs() + int64_t{TimeoutMs} * 1000000;
    int Status = 0;
    for (;;) {
        const pid_t Result = waitpid(FPid, &Status, WNOHANG);
        if (Result == FPid)
            break;
        if (Result < 0 || NowNs() > Deadline) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &Status, 0);
            FPid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FPid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

int64_t ProcStatusKiB(int Pid, const std::string &Key)
{
    std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.rfind(Key + ":", 0) == 0)
            return std::stoll(Line.substr(Key.size() + 1));
    }
    return -1;
}

TSummary Summarize(std::vector<double> &Sample)
{
    TSummary Result;
    Result.Count = Sample.size();
    if (Sample.empty())
        return Result;
    std::sort(Sample.begin(), Sample.end());
    double Sum = 0;
    for (double X : Sample)
        Sum += X;
    Result.Mean = Sum / static_cast<double>(Sample.size());
    const auto At = [&](double Fraction) {
        // Nearest rank.
        const auto Rank = static_cast<std::size_t>(std::ceil(Fraction * static_cast<double>(Sample.size())));
        return Sample[std::clamp<std::size_t>(Rank, 1, Sample.size()) - 1];
    };
    Result.Median = At(0.5);
    Result.P99 = At(0.99);
    Result.Min = Sample.front();
    Result.Max = Sample.back();
    return Result;
}

double Median(std::vector<double> Sample)
{
    return Summarize(Sample).Median;
}

TOptions::TOptions(int argc, char **argv)
{
    for (int I = 1; I < argc; ++I) {
        std::string Arg = argv[I];
        if (Arg.rfind("--", 0) != 0)
            throw std::runtime_error("unexpected argument " + Arg);
        Arg.erase(0, 2);
        const std::size_t Equals = Arg.find('=');
        std::string Value = "1";
        if (Equals != std::string::npos) {
            Value = Arg.substr(Equals + 1);
            Arg.resize(Equals);
        } else if (I + 1 < argc && std::string_view(argv[I + 1]).rfind("--", 0) != 0) {
            Value = argv[++I];
        }
        FValues.insert_or_assign(std::move(Arg), std::move(Value));
    }
}

std::string TOptions::Text(const std::string &Name, const std::string &Default) const
{
    const auto Found = FValues.find(Name);
    return Found == FValues.end() ? Default : Found->second;
}

int64_t TOptions::Number(const std::string &Name, int64_t Default) const
{
    const auto Found = FValues.find(Name);
    return Found == FValues.end() ? Default : std::stoll(Found->second);
}

double TOptions::Real(const std::string &Name, double Default) const
{
    const auto Found = FValues.find(Name);
    return Found == FValues.end() ? Default : std::stod(Found->second);
}

void TJsonWriter::Separate(std::string_view Key)
{
    if (!FFirst.back())
        FText += ",";
    FFirst.back() = false;
    if (!Key.empty()) {
        FText += "\"";
        FText.append(Key);
        FText += "\":";
    }
}

TJsonWriter &TJsonWriter::BeginObject(std::string_view Key)
{
    Separate(Key);
    FText += "{";
    FFirst.push_back(true);
    return *this;
}

TJsonWriter &TJsonWriter::EndObject()
{
    FFirst.pop_back();
    FText += "}";
    return *this;
}

TJsonWriter &TJsonWriter::BeginArray(std::string_view Key)
{
    Separate(Key);
    FText += "[";
    FFirst.push_back(true);
    return *this;
}

TJsonWriter &TJsonWriter::EndArray()
{
    FFirst.pop_back();
    FText += "]";
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, double Number)
{
    Separate(Key);
    if (!std::isfinite(Number)) {
        FText += "null";
        return *this;
    }
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%.6g", Number);
    FText += Buffer;
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, int64_t Number)
{
    Separate(Key);
    FText += std::to_string(Number);
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, std::string_view Text)
{
    Separate(Key);
    FText += "\"";
    for (char C : Text) {
        if (C == '"' || C == '\\') {
            FText.push_back('\\');
            FText.push_back(C);
        } else if (static_cast<unsigned char>(C) < 0x20) {
            char Buffer[8];
            std::snprintf(Buffer, sizeof Buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(C)));
            FText += Buffer;
        } else {
            FText.push_back(C);
        }
    }
    FText += "\"";
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, bool Flag)
{
    Separate(Key);
    FText += Flag ? "true" : "false";
    return *this;
}

void TJsonWriter::Save(const std::string &Path) const
{
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << FText << "\n";
    if (!Out)
        throw std::runtime_error("cannot write " + Path);
}

} // namespace kelm::bench
