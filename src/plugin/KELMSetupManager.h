// The plug-in instance: the command queue and the worker thread that answers
// the commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/KELMDBTools.h"
#include "kelm/plugin.h"
#include "platform/SyncObjs.h"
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
    uint32_t Size = 0;        // never 0
    TPluginMessage *Next = nullptr; // link in the queue that owns the message
};

class TKELMSetupManager : public TThread {
public:
    // Loads Settings (which must outlive the instance), creates the database
    // session and starts the worker. Throws when any of that fails, after
    // releasing what it built. Host thread.
    TKELMSetupManager(TKELMSettings &Settings, PluginCallback Callback, uintptr_t UserValue);
    // Stops the worker (the command in hand is finished), drops the queued
    // commands and closes the database session. Host thread; never the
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
    void PushMessage(std::unique_ptr<TPluginMessage> Message);
    // Waits at most a second; nullptr when nothing came.
    std::unique_ptr<TPluginMessage> PopMessage();
    void ClearQueue();

    void HandleMessage(const TPluginMessage &Message);
    void HandleSetupRequest(uintptr_t Sender, std::string_view RequestText, std::string_view ReceivedText);
    // Hands Text, which a zero byte follows, to the host; a text longer than
    // a reply length can tell is logged and not sent.
    void Reply(uintptr_t Sender, std::string_view Text);

    // Guards FQueueHead and FQueueTail. Never entered twice by one thread,
    // so a plain (not re-entrant) lock, the cheapest for Command_Plugin.
    std::mutex FQueueLock;
    TPluginMessage *FQueueHead = nullptr; // oldest command; the queue owns the list
    TPluginMessage *FQueueTail = nullptr;
    std::unique_ptr<TSemaphore> FQueueSemaphore; // one count per queued command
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
