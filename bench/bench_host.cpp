// One host of the many-hosts benchmark (bench_hosts starts it). Loads the
// module beside itself (KELMSetup.so, with its KELMSetup.ini), starts it and
// says "ready"; on "go" it sends setup requests one after the other, each
// once it has been woken with the last reply to the one before, until it has
// sent --requests of them or --seconds have passed; then it prints one line
// "done COUNT FAILED LATENCY_US..." (latency as this host saw it) and keeps
// the module (and its connection) until "exit" or the end of its input.
//
// With --floor it is the floor of such a host instead: no module, one kept
// connection of the client library doing a request's calls on this thread
// (TFloorConnection), against --database as user --user, --password.
//
//   bench_host --node N --rows R [--requests M] [--seconds S]
//              [--floor --database DBFILE --user U --password P]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FbClientApi.h"
#include "HostReplies.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using kelm::test::THostedModule;

namespace {

constexpr auto ReplyTimeout = std::chrono::seconds(30);

// Runs Requests requests (or fewer when Seconds pass first) with Request,
// which returns false for a failed one; prints the "done" line.
void RunRequests(int64_t Requests, int64_t Seconds, const std::function<bool(uintptr_t)> &Request)
{
    const int64_t Deadline = NowNs() + Seconds * 1000000000;
    std::vector<double> Latency;
    int64_t Failed = 0;
    for (uintptr_t Sender = 1; static_cast<int64_t>(Sender) <= Requests && NowNs() < Deadline; ++Sender) {
        const int64_t Start = NowNs();
        if (Request(Sender))
            Latency.push_back(static_cast<double>(NowNs() - Start) / 1e3);
        else
            ++Failed;
    }
    std::string Result = "done " + std::to_string(Latency.size()) + " " + std::to_string(Failed);
    char Number[32];
    for (double Value : Latency) {
        std::snprintf(Number, sizeof Number, " %.1f", Value);
        Result += Number;
    }
    std::cout << Result << std::endl;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const int32_t Node = static_cast<int32_t>(Options.Number("node", 17));
        const int Rows = static_cast<int>(Options.Number("rows", 3));
        const int64_t Requests = Options.Number("requests", 100);
        const int64_t Seconds = Options.Number("seconds", 60);

        THostReplies Replies;
        std::unique_ptr<THostedModule> Module;
        std::unique_ptr<TFloorConnection> Floor;
        if (Options.Has("floor"))
            Floor = std::make_unique<TFloorConnection>(Options.Text("database"), Options.Text("user", "SYSDBA"),
                                                       Options.Text("password"), "WIN1251");
        else {
            Module = std::make_unique<THostedModule>(kelm::test::ProgramDir() + "KELMSetup.so");
            Module->Init(&THostReplies::Callback, Replies.UserValue());
        }
        std::cout << "ready" << std::endl;

        std::string Line;
        if (!std::getline(std::cin, Line) || Line != "go")
            return 2;

        const std::string Text = "\x01Node=" + std::to_string(Node);
        std::vector<TFloorEntry> FloorRows;
        RunRequests(Requests, Seconds, [&](uintptr_t Sender) {
            if (Floor) {
                Floor->Request(Node, FloorRows);
                return static_cast<int>(FloorRows.size()) == Rows;
            }
            Replies.Expect(Sender, std::max(Rows, 1));
            Module->Command(Sender, Text);
            return Replies.Wait(ReplyTimeout);
        });

        while (std::getline(std::cin, Line) && Line != "exit") {
        }
        if (Module)
            Module->Finalize();
        return 0;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_host: %s\n", Error.what());
        return 1;
    }
}
