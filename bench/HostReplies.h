// The replies a benchmark's host thread waits for: counted by the module's
// callback (or by a floor on its worker thread), waited for by the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kelm/plugin.h"

namespace kelm::bench {

class THostReplies {
public:
    // The callback to hand to Init_Plugin, with this object's address as
    // the user value.
    static int32_t KELM_CALL Callback(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                      uintptr_t UserValue);
    uintptr_t UserValue() const { return reinterpret_cast<uintptr_t>(this); }

    // From now on, Count replies to Sender complete the request in hand;
    // replies to other senders are counted as unexpected.
    void Expect(uintptr_t Sender, int Count);
    // Counts one reply to Sender, on the thread that makes it.
    void Reply(uintptr_t Sender);
    // Waits until the request in hand is complete; false on time-out.
    bool Wait(std::chrono::milliseconds Timeout);

    struct TState {
        int Expected;
        int Received;
        int64_t CompletedAt; // NowNs() when the last expected reply came
        // A reply to another sender, or one too many, came since the last
        // Expect or ForgetUnexpected.
        bool Unexpected;
    };
    TState State() const;
    void ForgetUnexpected();

private:
    mutable std::mutex FLock; // guards everything below
    std::condition_variable FDone;
    uintptr_t FSender = 0;
    int FExpected = 0;
    int FReceived = 0;
    int64_t FCompletedAt = 0;
    bool FComplete = false;
    bool FUnexpected = false;
};

} // namespace kelm::bench
