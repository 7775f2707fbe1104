// The plug-in instance: the command queue and the worker thread that answers
// the commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/KELMDBTools.h"
#include "kelm/plugin.h"
#include "rtl/StringList.h"
#include "rtl/Thread.h"

namespace kelm {

struct TKELMSettings;

// One queued command: the host's sender value and the module's own copy of
// the command buffer (type byte, then payload).
struct TPluginMessage {
    uintptr_t Sender = 0;
    std::unique_ptr<char[]> Data; // Size bytes and a zero byte, so that the
                                  // command can go back as its own echo
    uint32_t Size = 0;            // never 0
};

class TKELMSetupManager : public TThread {
public:
    // Loads Settings (which must outlive the instance), creates the database
    // session and starts the worker. Throws when any of that fails, after
    // releasing what it built. Host thread.
    TKELMSetupManager(TKELMSettings &Settings, PluginCallback Callback, uintptr_t UserValue);
    // Stops the worker (the command in hand is finished, no other is
    // begun), drops the queued commands and closes the database session. Host thread; never the
    // worker, which would wait for itself.
    ~TKELMSetupManager() override;

    // Queues a command; Data holds Size bytes and a zero byte after them.
    // Returns 0. Any thread.
    int32_t PostCommand(uintptr_t Sender, std::unique_ptr<char[]> Data, uint32_t Size);
    // From now on no callback is made: the host is going away without having
    // stopped the plug-in. Any thread.
    void ForgetHost() noexcept;

protected:
    void Execute() override;

private:
    // The oldest command; none when the stop was requested, or when nothing
    // came within a second or before the idle timer's next tick.
    std::optional<TPluginMessage> PopMessage();
    void ClearQueue();

    void HandleMessage(const TPluginMessage &Message);
    void HandleSetupRequest(uintptr_t Sender, std::string_view RequestText, std::string_view ReceivedText);
    // Hands Text, which a zero byte follows, to the host; a text longer than
    // a reply length can tell is logged and not sent.
    void Reply(uintptr_t Sender, std::string_view Text);

    // Guards FQueue, and hands the stop request to a waiting worker.
    std::mutex FQueueLock;
    std::condition_variable FQueueChanged; // a command came, or the stop
    std::deque<TPluginMessage> FQueue;     // oldest first
    std::atomic<PluginCallback> FCallback; // none: no replies
    uintptr_t FUserValue;
    TKELMSettings &FSettings;
    // Made after the settings are loaded, released after the worker ended.
    std::unique_ptr<TKELMDBSession> FDatabase;

    // Worker thread only.
    TStringList FRequestValues; // items of the setup request in hand
    TTaskList FTasks;           // entries of the setup request in hand
    std::string FReply;         // the reply being made, reused
    std::string FReplyValues;   // the values it ends with, reused
    std::string FMessageLine;   // the "MSG: " log line of the command in hand, reused
};

} // namespace kelm
