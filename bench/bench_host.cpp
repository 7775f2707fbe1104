// One host of the many-hosts benchmark (bench_hosts starts it). Loads the
// module beside itself (KELMSetup.so, with its KELMSetup.ini), starts it and
// says "ready"; on "go" it sends setup requests one after the other, each
// once the last reply to the one before has come, until it has sent
// --requests of them or --seconds have passed; then it prints one line
// "done COUNT FAILED LATENCY_US..." and keeps the module (and its
// connection) until "exit" or the end of its input.
//
//   bench_host --node N --rows R [--requests M] [--seconds S]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HostReplies.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using kelm::test::THostedModule;

namespace {

constexpr auto ReplyTimeout = std::chrono::seconds(30);

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const int32_t Node = static_cast<int32_t>(Options.Number("node", 17));
        const int Expected = std::max(1, static_cast<int>(Options.Number("rows", 3)));
        const int64_t Requests = Options.Number("requests", 100);
        const int64_t Seconds = Options.Number("seconds", 60);

        THostReplies Replies;
        THostedModule Module(kelm::test::ProgramDir() + "KELMSetup.so");
        Module.Init(&THostReplies::Callback, Replies.UserValue());
        std::cout << "ready" << std::endl;

        std::string Line;
        if (!std::getline(std::cin, Line) || Line != "go")
            return 2;

        const std::string Text = "\x01Node=" + std::to_string(Node);
        const int64_t Deadline = NowNs() + Seconds * 1000000000;
        std::vector<double> Latency;
        int64_t Failed = 0;
        for (uintptr_t Sender = 1; static_cast<int64_t>(Sender) <= Requests && NowNs() < Deadline; ++Sender) {
            Replies.Expect(Sender, Expected);
            const int64_t Start = NowNs();
            Module.Command(Sender, Text);
            if (Replies.Wait(ReplyTimeout))
                Latency.push_back(static_cast<double>(Replies.State().CompletedAt - Start) / 1e3);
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

        while (std::getline(std::cin, Line) && Line != "exit") {
        }
        Module.Finalize();
        return 0;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_host: %s\n", Error.what());
        return 1;
    }
}
