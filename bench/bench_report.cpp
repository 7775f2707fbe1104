// kelm-report's reading rate and memory against wc -l on the same files.
//
// The corpus is made from the lines that the module wrote in this
// benchmark's own runs: the built module, loaded as a host loads it, answers
// setup requests from the benchmark's task database on its server (nodes
// with rows, without, and requests without a node), then meets a port that
// refuses and a database that does not exist. Its log lines' messages are
// laid out again, in their order, over many hours of several hosts, each
// hour's file stamped through its hour, until the corpus has the size asked
// for. For each size: wc -l over all files (one process, one
// core), kelm-report on one thread and on every core; each run's wall time
// and peak resident size (the child's own, from wait4).
//
//   bench_report --server URL --user USER --password PASS --corpus DIR --report PATH
//                [--requests N] [--sizes 1024,4096] [--hosts 8] [--file-mib 8] [--out FILE] [--keep 1]
//   bench_report --seed DIR ...   (the module's log files under DIR instead of runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "kelm/plugin.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"
#include "support/TestData.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct TRun {
    double Seconds = 0;
    long PeakKiB = 0;
    int Status = -1;
};

// Runs Argv with its standard output to /dev/null; its wall time, peak RSS and status.
TRun Spawn(const std::vector<std::string> &Argv)
{
    std::vector<char *> Args;
    for (const std::string &A : Argv)
        Args.push_back(const_cast<char *>(A.c_str()));
    Args.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    TRun Run;
    const auto Start = std::chrono::steady_clock::now();
    pid_t Pid = 0;
    if (posix_spawnp(&Pid, Args[0], &Actions, nullptr, Args.data(), environ) != 0) {
        std::fprintf(stderr, "bench_report: cannot run %s\n", Args[0]);
        std::exit(1);
    }
    int Status = 0;
    rusage Usage{};
    wait4(Pid, &Status, 0, &Usage);
    Run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Run.PeakKiB = Usage.ru_maxrss;
    Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    posix_spawn_file_actions_destroy(&Actions);
    return Run;
}

// The messages of every module line under Folder (time stamps taken off),
// in the order of the files' names and of their lines.
std::vector<std::string> SeedMessages(const std::string &Folder)
{
    std::vector<fs::path> Files;
    for (const auto &Entry : fs::recursive_directory_iterator(Folder))
        if (Entry.is_regular_file() && Entry.path().extension() == ".log")
            Files.push_back(Entry.path());
    std::sort(Files.begin(), Files.end());
    std::vector<std::string> Messages;
    for (const fs::path &File : Files) {
        std::ifstream In(File, std::ios::binary);
        std::string Line;
        while (std::getline(In, Line)) {
            if (!Line.empty() && Line.back() == '\r')
                Line.pop_back();
            if (Line.size() > 13 && Line[2] == ':' && Line[5] == ':' && Line[8] == '.' && Line[12] == ' ')
                Messages.push_back(Line.substr(13));
        }
    }
    return Messages;
}

// Writes a corpus of at least Bytes in Folder: Hosts host folders, hourly
// files of about FileBytes each, from 2027-01-04 00 h on. Its files.
std::vector<std::string> MakeCorpus(const std::string &Folder, const std::vector<std::string> &Seed, uint64_t Bytes,
                                    int Hosts, uint64_t FileBytes)
{
    fs::remove_all(Folder);
    std::vector<std::string> Files;
    uint64_t Written = 0;
    std::size_t Next = 0;
    uint64_t AverageLine = 0;
    for (const std::string &M : Seed)
        AverageLine += M.size() + 15;
    AverageLine = std::max<uint64_t>(AverageLine / Seed.size(), 1);
    const uint64_t LinesPerFile = std::max<uint64_t>(FileBytes / AverageLine, 1);
    std::string Buffer;
    for (int Hour = 0; Written < Bytes; ++Hour) {
        for (int Host = 0; Host < Hosts && Written < Bytes; ++Host) {
            const int Day = 4 + Hour / 24;
            char Path[512];
            std::snprintf(Path, sizeof Path, "%s/host%02d/Logs/2027_01_%02d/%02d_KELMSetup.so.log", Folder.c_str(),
                          Host + 1, Day, Hour % 24);
            fs::create_directories(fs::path(Path).parent_path());
            Buffer.clear();
            for (uint64_t I = 0; I < LinesPerFile; ++I) {
                const uint64_t Ms = (Hour % 24) * 3600000ull + I * 3600000ull / LinesPerFile;
                char Stamp[16];
                std::snprintf(Stamp, sizeof Stamp, "%02u:%02u:%02u.%03u ", static_cast<unsigned>(Ms / 3600000),
                              static_cast<unsigned>(Ms / 60000 % 60), static_cast<unsigned>(Ms / 1000 % 60),
                              static_cast<unsigned>(Ms % 1000));
                Buffer += Stamp;
                Buffer += Seed[Next];
                Buffer += "\r\n";
                Next = (Next + 1) % Seed.size();
            }
            std::ofstream(Path, std::ios::binary).write(Buffer.data(), static_cast<std::streamsize>(Buffer.size()));
            Written += Buffer.size();
            Files.push_back(Path);
        }
    }
    return Files;
}

// The replies to the requests of one run: which senders have had theirs.
class TSeen {
public:
    static int32_t KELM_CALL Callback(uintptr_t Sender, const char *, const char *, int32_t, uintptr_t UserValue)
    {
        auto *Self = reinterpret_cast<TSeen *>(UserValue);
        const std::lock_guard<std::mutex> Guard(Self->FLock);
        if (Sender < Self->FSeen.size() && !Self->FSeen[Sender]) {
            Self->FSeen[Sender] = true;
            ++Self->FCount;
            Self->FChanged.notify_all();
        }
        return 0;
    }
    explicit TSeen(std::size_t Senders) : FSeen(Senders + 1, false) {}
    bool WaitFor(std::size_t Count)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        return FChanged.wait_for(Guard, std::chrono::seconds(300), [&] { return FCount >= Count; });
    }

private:
    std::mutex FLock; // guards FSeen and FCount
    std::condition_variable FChanged;
    std::vector<bool> FSeen;
    std::size_t FCount = 0;
};

// One run of the module against Database: Requests setup requests over
// Nodes, waited for; its log files are copied into Seed.
void RunModule(const std::string &Name, const std::string &Database, const std::string &User,
               const std::string &Password, const std::vector<std::string> &Texts, std::size_t Requests,
               const std::string &Seed)
{
    using namespace kelm::test;
    const std::string Folder = ProgramDir() + "work/report/";
    const std::string File = "KELMSetup_report_" + Name + ".so";
    RemoveLogFiles(ProgramDir(), File);
    {
        THostedModule Module(Folder, File);
        Module.WriteSettings(kelm::bench::DBSettings(Database, User, Password, 1200000));
        TSeen Seen(Requests);
        Module.Init(&TSeen::Callback, reinterpret_cast<uintptr_t>(&Seen));
        for (std::size_t I = 1; I <= Requests; ++I)
            Module.Command(I, CommandBuffer(KELM_COMMAND_SETUP_REQUEST, Texts[I % Texts.size()]));
        if (!Seen.WaitFor(Requests))
            std::fprintf(stderr, "bench_report: not every request of %s was answered\n", Name.c_str());
        Module.Finalize();
    }
    for (const std::string &Log : LogFiles(ProgramDir(), File)) {
        const fs::path To = fs::path(Seed) / Name / fs::path(Log).parent_path().filename() / fs::path(Log).filename();
        fs::create_directories(To.parent_path());
        fs::copy_file(Log, To, fs::copy_options::overwrite_existing);
    }
    RemoveLogFiles(ProgramDir(), File);
}

std::vector<uint64_t> Sizes(const std::string &Text)
{
    std::vector<uint64_t> Out;
    std::stringstream In(Text);
    std::string Item;
    while (std::getline(In, Item, ','))
        Out.push_back(std::stoull(Item));
    return Out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string Seed, Corpus, Report, OutPath, SizeList = "1024,4096", Server, User = "SYSDBA", Password;
    std::size_t Requests = 20000;
    int Hosts = 8;
    uint64_t FileMiB = 8;
    bool Keep = false; // leave the corpus in place (to look at it)
    for (int I = 1; I + 1 < argc; I += 2) {
        const std::string Key = argv[I], Value = argv[I + 1];
        if (Key == "--seed")
            Seed = Value;
        else if (Key == "--server")
            Server = Value;
        else if (Key == "--user")
            User = Value;
        else if (Key == "--password")
            Password = Value;
        else if (Key == "--requests")
            Requests = std::stoull(Value);
        else if (Key == "--corpus")
            Corpus = Value;
        else if (Key == "--report")
            Report = Value;
        else if (Key == "--sizes")
            SizeList = Value;
        else if (Key == "--hosts")
            Hosts = std::stoi(Value);
        else if (Key == "--file-mib")
            FileMiB = std::stoull(Value);
        else if (Key == "--out")
            OutPath = Value;
        else if (Key == "--keep")
            Keep = Value == "1";
    }
    if ((Seed.empty() && Server.empty()) || Corpus.empty() || Report.empty()) {
        std::fprintf(stderr, "usage: bench_report --server URL --user USER --password PASS | --seed DIR, --corpus DIR "
                             "--report PATH [--requests N] [--sizes MiB,...] [--hosts N] [--file-mib N] [--out FILE]\n");
        return 2;
    }
    if (Seed.empty()) {
        // The module's own runs: the benchmark's nodes (with 0, 1, 3, 10,
        // 50 and 200 rows), requests without a node, then a refused port
        // and a database that is not there.
        Seed = Corpus + "/seed";
        fs::remove_all(Seed);
        const std::vector<std::string> Nodes = {"Node=17", "Node=18", "Node=99", "Node=30", "Node=20",
                                                "Node=17", "Node=31", "Node=18", "Node=abc", "Node=17"};
        RunModule("server", Server, User, Password, Nodes, Requests, Seed);
        const std::string Refused = "inet://127.0.0.1:1/" + Server.substr(Server.rfind('/') + 1);
        RunModule("refused", Refused, User, Password, Nodes, 50, Seed);
        RunModule("missing", Server + ".missing", User, Password, Nodes, 50, Seed);
        RunModule("again", Server, User, Password, Nodes, Requests / 4, Seed);
    }
    const std::vector<std::string> Messages = SeedMessages(Seed);
    if (Messages.empty()) {
        std::fprintf(stderr, "bench_report: no module lines under %s\n", Seed.c_str());
        return 1;
    }
    const unsigned Cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("seed: %zu lines the module wrote in the benchmark's runs (%s)\n", Messages.size(), Seed.c_str());
    std::printf("%-8s %6s | %-22s | %-34s | %-34s\n", "corpus", "files", "wc -l (1 core)",
                "kelm-report, 1 thread", "kelm-report, all cores");
    std::ostringstream Json;
    Json << "{\"cores\":" << Cores << ",\"seed_lines\":" << Messages.size() << ",\"runs\":[";
    bool FirstRun = true;
    for (const uint64_t MiB : Sizes(SizeList)) {
        const std::string Folder = Corpus + "/" + std::to_string(MiB) + "MiB";
        const std::vector<std::string> Files =
            MakeCorpus(Folder, Messages, MiB << 20, Hosts, FileMiB << 20);
        uint64_t Bytes = 0;
        for (const std::string &F : Files)
            Bytes += fs::file_size(F);
        std::vector<std::string> Wc = {"wc", "-l"};
        Wc.insert(Wc.end(), Files.begin(), Files.end());
        Spawn(Wc); // the files into the page cache, for every run alike
        const TRun WcRun = Spawn(Wc);
        std::vector<std::string> HostFolders;
        for (int H = 0; H < Hosts; ++H) {
            char Name[32];
            std::snprintf(Name, sizeof Name, "/host%02d", H + 1);
            if (fs::exists(Folder + Name))
                HostFolders.push_back(Folder + Name);
        }
        std::vector<std::string> One = {Report, "--threads", "1", "--json", Folder + ".json"};
        One.insert(One.end(), HostFolders.begin(), HostFolders.end());
        std::vector<std::string> All = {Report, "--json", Folder + ".json", "--html", Folder + ".html"};
        All.insert(All.end(), HostFolders.begin(), HostFolders.end());
        const TRun OneRun = Spawn(One);
        const TRun AllRun = Spawn(All);
        const unsigned Used = static_cast<unsigned>(std::min<std::size_t>(Cores, Files.size()));
        const double Mb = static_cast<double>(Bytes) / 1e6;
        const double WcRate = Mb / WcRun.Seconds, OneRate = Mb / OneRun.Seconds, AllRate = Mb / AllRun.Seconds;
        std::printf("%5.0f MB %6zu | %6.0f MB/s (%5.2f s)  | %6.0f MB/s/core, %4.2fx wc, %3ld MiB | %6.0f MB/s = %4.0f "
                    "/core x%u, %4.2fx wc, %3ld MiB\n",
                    Mb, Files.size(), WcRate, WcRun.Seconds, OneRate, OneRate / WcRate, OneRun.PeakKiB / 1024, AllRate,
                    AllRate / Used, Used, AllRate / WcRate, AllRun.PeakKiB / 1024);
        if (OneRun.Status != 0 || AllRun.Status != 0)
            std::printf("  kelm-report exit status %d / %d (see %s.json)\n", OneRun.Status, AllRun.Status,
                        Folder.c_str());
        std::fflush(stdout);
        Json << (FirstRun ? "" : ",") << "{\"bytes\":" << Bytes << ",\"files\":" << Files.size()
             << ",\"wc_mb_s\":" << WcRate << ",\"one_thread_mb_s\":" << OneRate
             << ",\"one_thread_peak_kib\":" << OneRun.PeakKiB << ",\"all_cores_mb_s\":" << AllRate
             << ",\"threads\":" << Used << ",\"all_cores_peak_kib\":" << AllRun.PeakKiB
             << ",\"status\":[" << OneRun.Status << "," << AllRun.Status << "]}";
        FirstRun = false;
        if (!Keep)
            fs::remove_all(Folder);
    }
    Json << "]}\n";
    if (!OutPath.empty())
        std::ofstream(OutPath) << Json.str();
    return 0;
}
