// Setup requests: the task list of the named call node, one reply per entry.
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "log/ModuleLog.h"
#include "plugin/KELMSetupConsts.h"
#include "plugin/KELMSetupManager.h"
#include "platform/ContainedCall.h"
#include "plugin/uPlugInConst.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr char NodeItemName[] = "Node";
constexpr int32_t NoCallNode = -1;
constexpr std::size_t MaxReplyLength = std::numeric_limits<int32_t>::max();
// The length of the reply values at their shortest, for the log line of a
// reply that could not be built.
constexpr std::size_t SReplyValuesLength = sizeof ",CALLNODE=0,KELMTYPE=0,KELMNODE=0,KELMTASKID=0" - 1;
// The failure of a message whose reply the host's callback did not take:
// the callback ended with an exception of another runtime (Windows).
constexpr char SCallbackRaised[] = "the host's callback raised exception %s";

// One call of the host's callback, for CallContained.
struct TCallbackCall {
    PluginCallback Callback;
    uintptr_t Sender;
    std::string_view Text; // a zero byte follows it
    uintptr_t UserValue;
};

void CallCallback(void *Context)
{
    const auto *Call = static_cast<const TCallbackCall *>(Context);
    Call->Callback(Call->Sender, PluginName, Call->Text.data(), static_cast<int32_t>(Call->Text.size()),
                   Call->UserValue);
}

} // namespace

void TKELMSetupManager::HandleSetupRequest(uintptr_t Sender, std::string_view RequestText,
                                           std::string_view ReceivedText)
{
    int32_t CallNode = NoCallNode;
    try {
        FRequestValues.SetCommaText(RequestText);
        FTasks.clear();
        CallNode = StrToIntDef(FRequestValues.Values(NodeItemName), NoCallNode);
    } catch (const std::bad_alloc &) {
        // Too large to read: the request goes back as it came, which takes
        // no memory of its own.
        FRequestValues.Clear();
        FTasks.clear();
        LogFormat(SRequestNotRead, {int64_t{static_cast<int64_t>(ReceivedText.size())}});
        Reply(Sender, ReceivedText);
        return;
    }

    if (FDatabase->DBGetKELMListByCallNode(CallNode, FTasks) <= 0) {
        // Nothing found, or the query failed: the request goes back as it came.
        Reply(Sender, ReceivedText);
        return;
    }
    // An entry leaves the list once its reply is made; after a failed
    // callback the rest stay until the next request or the instance's end.
    bool Replied = false;
    while (!FTasks.empty()) {
        const TTaskEntry &Entry = FTasks.front();
        try {
            FReplyValues.clear();
            AppendFormat(FReplyValues, SReplyValues, {int64_t{Entry.CallNode}, int64_t{Entry.KelmType},
                                                      int64_t{Entry.KelmNode}, int64_t{Entry.KelmTaskId}});
            if (ReceivedText.size() + FReplyValues.size() <= MaxReplyLength) {
                FReply.assign(ReceivedText);
                FReply.append(FReplyValues);
            }
        } catch (const std::bad_alloc &) {
            // No memory for the reply: a host that got nothing yet gets its
            // request back, which takes no memory of its own; the rest of
            // the list is dropped.
            FReply = std::string();
            FTasks.clear();
            LogFormat(SReplyNotBuilt, {int64_t{static_cast<int64_t>(ReceivedText.size() + SReplyValuesLength)}});
            if (!Replied)
                Reply(Sender, ReceivedText);
            return;
        }
        if (ReceivedText.size() + FReplyValues.size() <= MaxReplyLength) {
            Reply(Sender, FReply);
            Replied = true;
        } else {
            LogFormat(SReplyTooLong, {int64_t{static_cast<int64_t>(ReceivedText.size() + FReplyValues.size())}});
        }
        FTasks.pop_front();
    }
}

void TKELMSetupManager::Reply(uintptr_t Sender, std::string_view Text)
{
    if (Text.size() > MaxReplyLength) {
        LogFormat(SReplyTooLong, {int64_t{static_cast<int64_t>(Text.size())}});
        return;
    }
    const PluginCallback Callback = FCallback.load(std::memory_order_acquire);
    if (Callback == nullptr)
        return;
    // An exception of the host's own (a C++ one on POSIX systems passes on
    // by itself) ends the handling of this message: Execute logs it, and
    // the next message is handled as usual.
    TCallbackCall Call{Callback, Sender, Text, FUserValue};
    uint32_t Code = 0;
    if (!CallContained(&CallCallback, &Call, Code)) {
        char CodeText[16];
        std::snprintf(CodeText, sizeof CodeText, "0x%08X", static_cast<unsigned>(Code));
        throw std::runtime_error(Format(SCallbackRaised, {std::string_view(CodeText)}));
    }
}

} // namespace kelm
