/*
 * Keeps what a module says through its host callback and judges it against the expected rows.
 * RecordReply turns the user value back into a TReplies and adds a copy of the call under FLock;
 * Add then wakes the threads waiting in WaitForCount or RepliesBefore. These replies can then go
 * through Answers, which groups them by sender, and KindOf, which rates one group.
 */
#include "support/Replies.h"

#include <algorithm>
#include <stdexcept>

namespace kelm::test {

TReply ReplyOf(uintptr_t Sender, const char *Name, const char *Text, int32_t Length, uintptr_t UserValue)
{
    // Text must be readable at index Length, one byte past the text itself, because that byte is
    // tested for zero.
    return TReply{Sender,
                  Name != nullptr ? std::string(Name) : std::string(),
                  std::string(Text, static_cast<std::size_t>(std::max(Length, 0))),
                  Length,
                  Text[Length] == '\0',
                  UserValue,
                  std::this_thread::get_id()};
}

void TReplies::Add(TReply Reply)
{
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FReplies.push_back(std::move(Reply));
    }
    FChanged.notify_all();
}

std::vector<TReply> TReplies::All() const
{
    const std::lock_guard<std::mutex> Guard(FLock);
    return FReplies;
}

bool TReplies::WaitForCount(std::size_t Count, TDuration Timeout) const
{
    std::unique_lock<std::mutex> Guard(FLock);
    return FChanged.wait_for(Guard, Timeout, [&] { return FReplies.size() >= Count; });
}

std::vector<TReply> TReplies::RepliesBefore(const std::string &Start, TDuration Timeout) const
{
    std::unique_lock<std::mutex> Guard(FLock);
    std::size_t Found = 0; // each wake-up looks only at the replies that came since the last
    const bool Came = FChanged.wait_for(Guard, Timeout, [&] {
        // Found stops on the matching reply, so it ends as the number of replies before it. Clear
        // must not run during the wait, or Found would point past replies added later.
        for (; Found < FReplies.size(); ++Found)
            if (FReplies[Found].Text.rfind(Start, 0) == 0)
                return true;
        return false;
    });
    if (!Came)
        throw std::runtime_error("no reply to " + Start.substr(1) + " within the limit");
    std::vector<TReply> Before;
    for (std::size_t I = 0; I < Found; ++I)
        if (!IsMarkerReply(FReplies[I].Text))
            Before.push_back(FReplies[I]);
    return Before;
}

void TReplies::Clear()
{
    const std::lock_guard<std::mutex> Guard(FLock);
    FReplies.clear();
}

int32_t KELM_CALL RecordReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                              uintptr_t UserValue)
{
    // Only UserValueOf makes the user values this callback is started with.
    auto *Replies = reinterpret_cast<TReplies *>(UserValue ^ HighBits);
    Replies->Add(ReplyOf(Sender, Name, Text, Length, UserValue));
    return 0;
}

std::vector<TAnswer> Answers(const std::vector<TReply> &Replies)
{
    std::vector<TAnswer> Result;
    for (const TReply &Reply : Replies) {
        // Only neighbours are merged: replies from senders 5, 5, 6, 5 give three groups, not two.
        if (Result.empty() || Result.back().Sender != Reply.Sender)
            Result.push_back({Reply.Sender, {}});
        Result.back().Texts.push_back(Reply.Text);
    }
    return Result;
}

TAnswerKind KindOf(const TAnswer &Answer, const std::string &Received, int Node, TFixture Fixture)
{
    // Full is tested first because a node without rows expects just the echo, which must count as
    // Full, not Echo.
    if (Answer.Texts == FixtureReplies(Fixture, Received, Node))
        return TAnswerKind::Full;
    if (Answer.Texts == std::vector<std::string>{Received})
        return TAnswerKind::Echo;
    return TAnswerKind::Wrong;
}

} // namespace kelm::test
