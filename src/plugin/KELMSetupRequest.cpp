// Setup requests: the task list of the named call node, one reply per entry.
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "plugin/KELMSetupConsts.h"
#include "plugin/KELMSetupManager.h"
#include "platform/SysUtils.h"

namespace kelm {

namespace {

constexpr char NodeItemName[] = "Node";
constexpr int32_t NoCallNode = -1;

// SReplyValues cut at its four %d: the reply values are appended piece by
// piece, each number in signed decimal as Format writes %d.
constexpr std::string_view ReplyValuesPattern = SReplyValues;
constexpr std::size_t ReplyValueCount = 4;

// The first "%d" in Text, or npos. Loops of their own here and below:
// string_view::find is no constant expression under GCC's
// UndefinedBehaviorSanitizer.
constexpr std::size_t FindDecimalDirective(std::string_view Text)
{
    for (std::size_t I = 0; I + 1 < Text.size(); ++I)
        if (Text[I] == '%' && Text[I + 1] == 'd')
            return I;
    return std::string_view::npos;
}

constexpr std::array<std::string_view, ReplyValueCount + 1> ReplyPieces()
{
    std::array<std::string_view, ReplyValueCount + 1> Pieces{};
    std::string_view Rest = ReplyValuesPattern;
    for (std::size_t I = 0; I < ReplyValueCount; ++I) {
        const std::size_t At = FindDecimalDirective(Rest);
        Pieces[I] = Rest.substr(0, At);
        Rest.remove_prefix(At + 2);
    }
    Pieces[ReplyValueCount] = Rest;
    return Pieces;
}

constexpr std::array<std::string_view, ReplyValueCount + 1> ReplyValuePieces = ReplyPieces();

constexpr bool PiecesHoldNoDirective()
{
    for (std::string_view Piece : ReplyValuePieces)
        for (char C : Piece)
            if (C == '%')
                return false;
    return true;
}
static_assert(PiecesHoldNoDirective(), "SReplyValues must hold exactly four %d and no other directive");

void AppendDecimal(std::string &Text, int32_t Value)
{
    char Digits[16];
    const auto End = std::to_chars(Digits, Digits + sizeof Digits, Value).ptr;
    Text.append(Digits, static_cast<std::size_t>(End - Digits));
}

void AppendReplyValues(std::string &Text, const TTaskEntry &Entry)
{
    const int32_t Values[ReplyValueCount] = {Entry.CallNode, Entry.KelmType, Entry.KelmNode, Entry.KelmTaskId};
    for (std::size_t I = 0; I < ReplyValueCount; ++I) {
        Text.append(ReplyValuePieces[I]);
        AppendDecimal(Text, Values[I]);
    }
    Text.append(ReplyValuePieces[ReplyValueCount]);
}

} // namespace

void TKELMSetupManager::HandleSetupRequest(uintptr_t Sender, std::string_view RequestText,
                                           std::string_view ReceivedText)
{
    FRequestValues.SetCommaText(RequestText);
    FTasks.clear();
    const int32_t CallNode = StrToIntDef(FRequestValues.Values(NodeItemName), NoCallNode);

    if (DBGetKELMListByCallNode(CallNode, FTasks) <= 0) {
        // Nothing found, or the query failed: the request goes back as it came.
        FReply.assign(ReceivedText);
        Reply(Sender);
        return;
    }
    // An entry leaves the list once its reply is made; after a failed
    // callback the rest stay until the next request or the instance's end.
    while (!FTasks.empty()) {
        const TTaskEntry &Entry = FTasks.front();
        FReply.assign(ReceivedText);
        AppendReplyValues(FReply, Entry);
        Reply(Sender);
        FTasks.pop_front();
    }
}

} // namespace kelm
