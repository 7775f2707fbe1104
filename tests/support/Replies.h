// The replies a module makes through the host callback: their record, a
// recording callback with waits, the answers they make up and how an answer
// compares with what a database gives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelm/plugin.h"
#include "support/TestData.h"

namespace kelm::test {

// One call of the host callback.
struct TReply {
    uintptr_t Sender;
    std::string Name;      // up to its zero byte
    std::string Text;      // Length bytes
    int32_t Length;
    bool ZeroAfterText;    // a zero byte followed the Length bytes
    uintptr_t UserValue;
    std::thread::id Thread;
};

// The record of one callback, made on the thread that calls it.
TReply ReplyOf(uintptr_t Sender, const char *Name, const char *Text, int32_t Length, uintptr_t UserValue);

// The replies of one module instance, added on its worker thread; any
// thread may read and wait.
class TReplies {
public:
    using TDuration = std::chrono::milliseconds;
    static constexpr TDuration DefaultWait{120000}; // a failure limit, not a measure

    void Add(TReply Reply);
    std::vector<TReply> All() const;
    // Waits until at least Count replies have come; false on time-out.
    bool WaitForCount(std::size_t Count, TDuration Timeout = DefaultWait) const;
    // Waits for the first reply whose text begins with Start; the replies
    // that came before it, less those to markers (an earlier marker may
    // have more replies than the first, which its waiter did not wait for).
    // Throws std::runtime_error when it does not come within Timeout.
    std::vector<TReply> RepliesBefore(const std::string &Start, TDuration Timeout = DefaultWait) const;
    void Clear();

private:
    mutable std::mutex FLock; // guards FReplies
    mutable std::condition_variable FChanged;
    std::vector<TReply> FReplies;
};

// Bit 31 and, where a pointer has them (64-bit systems), bits above it: a
// sender or user value with these set comes back changed from a module
// that keeps it in 32 bits or widens it with its sign.
inline constexpr uintptr_t HighBits = static_cast<uintptr_t>(UINT64_C(0xA5C3000080000000));

// The user value under which a module is started with RecordReply for
// Replies: their address with HighBits flipped, which RecordReply flips back.
inline uintptr_t UserValueOf(const TReplies &Replies)
{
    return reinterpret_cast<uintptr_t>(&Replies) ^ HighBits;
}
// The host callback that adds each reply to the TReplies its user value
// names (UserValueOf).
int32_t KELM_CALL RecordReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                              uintptr_t UserValue);

// The replies to one command, in the order they came.
struct TAnswer {
    uintptr_t Sender;
    std::vector<std::string> Texts;
};
// The replies grouped by command: the worker answers a command in full
// before it takes the next, so a sender that turns up again after another
// command's replies is a separate group, and a split answer shows.
std::vector<TAnswer> Answers(const std::vector<TReply> &Replies);

// How a request for Node with the text Received (its type byte included)
// was answered: with the rows that Fixture gives (for a node without rows,
// the request echoed), echoed once (the database was not reached), or
// wrongly.
enum class TAnswerKind { Full, Echo, Wrong };
TAnswerKind KindOf(const TAnswer &Answer, const std::string &Received, int Node,
                   TFixture Fixture = TFixture::Demo);

} // namespace kelm::test
