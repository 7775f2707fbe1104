/*
 * Counts callback replies for one request at a time and lets the host thread sleep until the
 * expected number has come. Expect resets the state, so it must run before the request is sent;
 * Reply counts on the calling thread and wakes Wait.
 */
#include "HostReplies.h"

#include "BenchSupport.h"

namespace kelm::bench {

int32_t KELM_CALL THostReplies::Callback(uintptr_t Sender, const char *, const char *, int32_t, uintptr_t UserValue)
{
    // Only this class hands out its own address as the user value.
    reinterpret_cast<THostReplies *>(UserValue)->Reply(Sender);
    return 0;
}

void THostReplies::Expect(uintptr_t Sender, int Count)
{
    std::lock_guard<std::mutex> Guard(FLock);
    FSender = Sender;
    FExpected = Count;
    FReceived = 0;
    FComplete = false;
    FUnexpected = false;
}

void THostReplies::Reply(uintptr_t Sender)
{
    // Taken before the lock, so waiting for FLock does not add to the completion time.
    const int64_t Now = NowNs();
    std::lock_guard<std::mutex> Guard(FLock);
    if (Sender != FSender || FComplete) {
        FUnexpected = true;
        return;
    }
    if (++FReceived == FExpected) {
        FCompletedAt = Now;
        FComplete = true;
        FDone.notify_all();
    }
}

bool THostReplies::Wait(std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Guard(FLock);
    // The predicate returns at once if the last reply came before the wait began.
    return FDone.wait_for(Guard, Timeout, [this] { return FComplete; });
}

THostReplies::TState THostReplies::State() const
{
    std::lock_guard<std::mutex> Guard(FLock);
    return {FExpected, FReceived, FCompletedAt, FUnexpected};
}

void THostReplies::ForgetUnexpected()
{
    std::lock_guard<std::mutex> Guard(FLock);
    FUnexpected = false;
}

} // namespace kelm::bench
