// Setup requests: the task list of the named call node, one reply per entry.
#include "plugin/KELMSetupConsts.h"
#include "plugin/KELMSetupManager.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr char NodeItemName[] = "Node";
constexpr int32_t NoCallNode = -1;

} // namespace

void TKELMSetupManager::HandleSetupRequest(uintptr_t Sender, std::string_view RequestText,
                                           std::string_view ReceivedText)
{
    FRequestValues.SetCommaText(RequestText);
    FTasks.clear();
    const int32_t CallNode = StrToIntDef(FRequestValues.Values(NodeItemName), NoCallNode);

    if (FDatabase->DBGetKELMListByCallNode(CallNode, FTasks) <= 0) {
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
        AppendFormat(FReply, SReplyValues, {int64_t{Entry.CallNode}, int64_t{Entry.KelmType},
                                            int64_t{Entry.KelmNode}, int64_t{Entry.KelmTaskId}});
        Reply(Sender);
        FTasks.pop_front();
    }
}

} // namespace kelm
