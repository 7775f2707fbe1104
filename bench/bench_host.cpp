// One host of the many-hosts benchmark (bench_hosts starts it). Loads the
// module beside itself (KELMSetup.so, with its KELMSetup.ini), starts it and
// says "ready". On "warm" it sends --warmup requests (the module's first
// attach and the server's first work for this connection fall into them) and
// says "warm"; until "go" it then sends one request every --keep-ms, so that
// the module's idle close does not end the connection while the other hosts
// warm up. On "go" it sends setup requests one after the other, each once it
// has been woken with the last reply to the one before, until it has sent
// --requests of them or --seconds have passed; then it prints one line
// "done COUNT FAILED LATENCY_US..." (latency as this host saw it) and keeps
// the module (and its connection) until "exit" or the end of its input.
//
// With --floor it is the floor of such a host instead: no module, one kept
// connection of the client library doing a request's calls on this thread
// (TFloorConnection), against --database as user --user, --password; its
// warm-up and keep-alive requests are the same.
//
//   bench_host --node N --rows R [--requests M] [--seconds S] [--warmup W]
//              [--keep-ms MS] [--floor --database DBFILE --user U --password P]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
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
        const int64_t Warmup = Options.Number("warmup", 20);
        const std::chrono::milliseconds KeepInterval(Options.Number("keep-ms", 250));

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
        if (!std::getline(std::cin, Line) || Line != "warm")
            return 2;

        const std::string Text = "\x01Node=" + std::to_string(Node);
        std::vector<TFloorEntry> FloorRows;
        const auto Request = [&](uintptr_t Sender) {
            if (Floor) {
                Floor->Request(Node, FloorRows);
                return static_cast<int>(FloorRows.size()) == Rows;
            }
            Replies.Expect(Sender, std::max(Rows, 1));
            Module->Command(Sender, Text);
            return Replies.Wait(ReplyTimeout);
        };
        // The warm-up and keep-alive requests have senders of their own,
        // above those of the measured ones.
        uintptr_t WarmSender = uintptr_t{1} << 30;
        for (int64_t I = 0; I < Warmup; ++I)
            if (!Request(++WarmSender))
                throw std::runtime_error("a warm-up request failed");
        std::cout << "warm" << std::endl;
        std::future<bool> Go = std::async(std::launch::async, [] {
            std::string Next;
            return std::getline(std::cin, Next) && Next == "go";
        });
        while (Go.wait_for(KeepInterval) != std::future_status::ready)
            Request(++WarmSender);
        if (!Go.get())
            return 2;

        RunRequests(Requests, Seconds, Request);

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
