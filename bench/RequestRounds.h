// What the setup-request benchmarks of every system share (bench_requests on
// Linux, win/bench_requests_win under Wine): the nodes and their request
// text, the floor worker, one engine's module and floors, the rounds in which
// they take turns in an order drawn anew for every round and node, and the
// figures' JSON. What is the system's own (how the worker is woken, how a
// floor appends a log line, the module copy's folder and name, which sides
// there are) each program hands in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FbClientApi.h"
#include "HostReplies.h"
#include "support/HostedModule.h"

namespace kelm::bench {

constexpr auto ReplyTimeout = std::chrono::seconds(30);
constexpr int WarmUpRequests = 20;
constexpr const char *RequestCharset = "WIN1251";

// A node of the task list and the number of rows it must have.
struct TNode {
    int32_t Node;
    int Rows;
};

// The setup request for Node, as the host sends it.
std::string RequestText(int32_t Node);
// "NODE:ROWS,..." (--nodes); throws std::runtime_error on an item without
// a colon.
std::vector<TNode> ParseNodes(const std::string &Text);

// The options every request benchmark reads: --user, --password, --nodes,
// --requests (K per side, node and round) and --rounds.
struct TRequestOptions {
    explicit TRequestOptions(const TOptions &Options);
    std::string User;
    std::string Password;
    std::vector<TNode> Nodes;
    int K;
    int Rounds;
};

// Appends Line to File as a floor does on its system; throws
// std::runtime_error when the file cannot be opened or written.
using TAppendLine = void (*)(const std::string &File, const std::string &Line);

// How the host wakes the floor worker. Post is called by the host thread;
// Wait by the worker only, and returns false when it gave up waiting
// without a Post (the worker then looks at its stop flag and waits again).
class TFloorWake {
public:
    virtual ~TFloorWake() = default;
    virtual void Post() = 0;
    virtual bool Wait() = 0;
};

// A thread that answers one floor request at a time for the host thread: it
// is woken through its TFloorWake, makes the floor calls (with the two log
// lines around them when it is given an append) and hands each row to the
// host's THostReplies, as the module's worker hands each reply to the
// callback.
class TFloorWorker {
public:
    TFloorWorker(TFloorConnection &Floor, THostReplies &Replies, std::unique_ptr<TFloorWake> Wake);
    ~TFloorWorker();
    TFloorWorker(const TFloorWorker &) = delete;
    TFloorWorker &operator=(const TFloorWorker &) = delete;

    // Hands Node to the worker; with Append not null it writes the two
    // lines of a request to LogFile with it. The host then waits on its
    // THostReplies, which expects the request's replies under Sender.
    void Post(const TNode &Node, uintptr_t Sender, TAppendLine Append, const std::string &LogFile);
    // After the host has been woken: the rows read; throws the failure, if
    // any, as std::runtime_error.
    std::size_t RowsRead();

private:
    void Run();

    TFloorConnection &FFloor;
    THostReplies &FReplies;
    std::unique_ptr<TFloorWake> FWake;
    std::atomic<bool> FStop{false};
    std::mutex FLock; // guards the fields below but FRows
    TNode FNode{0, 0};
    uintptr_t FSender = 0;
    TAppendLine FAppend = nullptr;
    std::string FLogFile;
    std::string FError;
    std::vector<TFloorEntry> FRows; // written by the worker between a wake and its replies
    std::thread FThread;
};

// One engine's module copy, its floor connection and floor worker, all
// driven from the host thread. Each program names its sides and answers
// Request for them from the requests below.
class TRequestRun {
public:
    // Loads a copy of ModulePath as Folder + FileName with the settings of
    // Database, and starts it; the floor connection attaches to Database.
    TRequestRun(const std::string &Name, const std::string &Folder, const std::string &FileName,
                const std::string &ModulePath, const std::string &Database, const std::string &User,
                const std::string &Password, std::unique_ptr<TFloorWake> Wake);
    virtual ~TRequestRun();
    TRequestRun(const TRequestRun &) = delete;
    TRequestRun &operator=(const TRequestRun &) = delete;

    // One request of Side; its latency in nanoseconds as the host sees it.
    virtual double Request(int Side, const TNode &Node) = 0;
    // K requests of Side, one after the other; their latencies.
    std::vector<double> Batch(int Side, const TNode &Node, int K);
    // K requests of the module queued at once; the time until the host has
    // the last reply of the last.
    double ModulePipelined(const TNode &Node, int K);

    const std::string &Name() const { return FName; }

protected:
    // The module: from Command_Plugin until the last reply.
    double ModuleRequest(const TNode &Node);
    // (a) the floor calls on the host's thread.
    double FloorRequest(const TNode &Node);
    // (b) the floor calls on the worker, or with Append (c) with the two log
    // lines appended by it to the floor's log file.
    double WorkerRequest(const TNode &Node, TAppendLine Append);
    // What a failed module request's message adds (empty here).
    virtual std::string ModuleFailureDetail() const;
    const kelm::test::THostedModule &HostedModule() const { return FModule; }

private:
    void CheckRows(std::size_t Read, const TNode &Node) const;
    // The floor's log file, beside the module's log file of this hour (found
    // after the module's first request).
    const std::string &FloorLog();

    std::string FName;
    THostReplies FModuleReplies; // outlive the module and the worker, which call them
    THostReplies FFloorReplies;
    kelm::test::THostedModule FModule;
    TFloorConnection FFloor;
    TFloorWorker FWorker;
    std::vector<TFloorEntry> FRows;
    std::string FFloorLog;
    uintptr_t FSender = 0;
};

// A side's figures over all rounds.
struct TSeries {
    std::vector<double> Latency;     // ns, every request
    std::vector<double> RoundMedian; // ns, the median of each round's batch
    double BatchNs = 0;              // wall time of all batches
    int Requests = 0;
};
// One node's series, a series per side.
using TSideSeries = std::vector<TSeries>;
// The summary of every side's latencies, in the order of Series.
std::vector<TSummary> SummariesOf(const TSideSeries &Series);

// The requests of Sides, WarmUpRequests of every node on each, so that the
// connections, the caches and the log files exist before anything is
// measured.
void WarmUp(TRequestRun &Run, const std::vector<TNode> &Nodes, const std::vector<int> &Sides);

// One batch of Side for Node: its latencies (ns), or nothing for a side
// that is left out.
using TBatchOf = std::function<std::optional<std::vector<double>>(int Side, const TNode &Node)>;

// Rounds of one batch per node and side, the sides (Sides(), asked anew for
// every round and node) in an order drawn anew for every round and node
// from a generator seeded by Name. Figures holds a TSideSeries per node.
void MeasureRounds(const std::string &Name, const std::vector<TNode> &Nodes, int Rounds,
                   const std::function<std::vector<int>()> &Sides, const TBatchOf &BatchOf,
                   std::vector<TSideSeries> &Figures);

// The series' object under Key: the request count, median, 99th percentile
// and mean (us), and with Spread the minimum, maximum (us) and the rate of
// its batches (per_s).
void WriteSeries(TJsonWriter &Json, std::string_view Key, const TSeries &Series, bool Spread);

// The module against one floor: the ratios of the medians and of the 99th
// percentiles over all requests, and the spread of the per-round ratio.
struct TRatio {
    double Median = 0, P99 = 0;
    double RoundMin = 0, RoundMedian = 0, RoundMax = 0;
};
TRatio RatioOf(const TSeries &ModuleSeries, const TSeries &Floor);
void WriteRatio(TJsonWriter &Json, std::string_view Key, const TRatio &Ratio);

// What a report reads of one node: the summary of every side's latencies
// and the module against every side, both indexed by side.
struct TNodeFigures {
    std::vector<TSummary> Summary;
    std::vector<TRatio> ToModule;
};
// Cells of a report's row: " | p50 p99" of each of Sides, in us (%8.1f).
std::string LatencyCells(const std::vector<TSummary> &Summary, std::initializer_list<int> Sides);
// "p50 p99 min/median/max" of Ratio, p50 and p99 Width wide.
std::string RatioCells(const TRatio &Ratio, int Width);

// An object per node in the array Json has open: "node" and "rows", then
// what Row (which prints the node's line of the table) writes into it.
// Figures holds a TSideSeries per node; ModuleSide is the module's side.
void ReportNodes(TJsonWriter &Json, const std::vector<TNode> &Nodes, const std::vector<TSideSeries> &Figures,
                 int ModuleSide,
                 const std::function<void(std::size_t N, const TSideSeries &Series, const TNodeFigures &Node)> &Row);

} // namespace kelm::bench
