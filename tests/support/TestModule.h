// A fresh copy of the built module, loaded and driven through its four entry
// points as a host would, recording every reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelm/plugin.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"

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

class TTestModule {
public:
    using TDuration = std::chrono::milliseconds;
    static constexpr TDuration DefaultWait{120000};

    // Copies the module into a folder of its own under a unique file name,
    // so that each copy has its own module state, settings file and log
    // file, and loads it. ModulePath defaults to the built module.
    explicit TTestModule(const std::string &ModulePath = KELM_MODULE_PATH);
    // Finalizes a started plug-in, unloads the module and removes its log files.
    ~TTestModule();
    TTestModule(const TTestModule &) = delete;
    TTestModule &operator=(const TTestModule &) = delete;

    // The file name that the next copy made in this process gets, so that a
    // test can prepare what the module reads when it is loaded (the host's
    // INI file). Only meaningful while no other thread makes copies.
    static std::string NextFileName();

    const std::string &Dir() const { return FDir.Path(); }
    const std::string &FileName() const { return FModule->FileName(); } // e.g. KELMSetup_123_4.so
    std::string SettingsPath() const { return FModule->SettingsPath(); } // the INI file beside the copy
    void WriteSettings(const std::string &Content) const { FModule->WriteSettings(Content); }
    std::string ReadSettings() const { return FModule->ReadSettings(); }

    // Init_Plugin with the recording callback (or none), and this object's
    // address as the user value. Returns the name address it stored.
    const char *Init(bool WithCallback = true);
    // Init_Plugin with a callback of the test's own; nothing is recorded.
    const char *Init(PluginCallback Callback, uintptr_t UserValue) { return FModule->Init(Callback, UserValue); }
    const char *GetName() { return FModule->GetName(); }
    int32_t Command(uintptr_t Sender, std::string_view Data) { return FModule->Command(Sender, Data); }
    int32_t Command(uintptr_t Sender, const void *Data, uint32_t Size) { return FModule->Command(Sender, Data, Size); }
    // Finalize_Plugin; may be called on another thread than Init.
    void Finalize() { FModule->Finalize(); }
    uintptr_t UserValue() const { return reinterpret_cast<uintptr_t>(this); }

    // Called on the module's worker thread inside each callback, before the
    // reply is recorded; set it before Init. A test can block the worker here.
    std::function<void(const TReply &)> OnEachReply;

    std::vector<TReply> Replies() const;
    // Waits until at least Count replies have come; false on time-out.
    bool WaitForReplies(std::size_t Count, TDuration Timeout = DefaultWait) const;
    // Waits until the log holds Line as a whole message; false on time-out.
    bool WaitForLogLine(const std::string &Line, TDuration Timeout = DefaultWait) const;
    // Queues a type-2 marker behind the commands sent so far and waits until
    // the worker logs it: every command before it has been handled, its
    // replies made, then. False on time-out.
    bool WaitForQueue(TDuration Timeout = DefaultWait);
    // The module log's messages (time stamps removed).
    std::vector<std::string> LogMessages() const;
    std::string LogBytes() const;

private:
    static int32_t KELM_CALL OnReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                     uintptr_t UserValue);

    TTempDir FDir;
    std::optional<THostedModule> FModule; // reset before the log files are removed
    int FMarkers = 0; // markers queued by WaitForQueue

    mutable std::mutex FLock; // guards FReplies
    mutable std::condition_variable FChanged;
    std::vector<TReply> FReplies;
};

// The replies to one command, in the order they came.
struct TAnswer {
    uintptr_t Sender;
    std::vector<std::string> Texts;
};
// The replies grouped by command. A sender that turns up again after
// another command's replies is a separate group, so a split answer shows.
std::vector<TAnswer> Answers(const std::vector<TReply> &Replies);

// How a request for Node with the text Received was answered: with the demo
// database's rows, echoed once (the database was not reached), or wrongly.
enum class TAnswerKind { Full, Echo, Wrong };
TAnswerKind KindOf(const TAnswer &Answer, const std::string &Received, int Node);

} // namespace kelm::test
