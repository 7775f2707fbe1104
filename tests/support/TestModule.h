// A fresh copy of the built module, loaded and driven through its four entry
// points as a host would, recording every reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/plugin.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"
#include "support/Replies.h"
#include "support/TempDir.h"

namespace kelm::test {

// Where a copy of the module goes.
struct TCopyPlace {
    // The folder, with its trailing path delimiter; empty: a new temporary
    // folder of the copy's own, removed with it.
    std::string Folder{};
    // The copy's file name; empty: a name that no other copy of any process
    // has (see NextFileName).
    std::string FileName{};
};

class TTestModule {
public:
    using TDuration = TReplies::TDuration;
    static constexpr TDuration DefaultWait = TReplies::DefaultWait;

    // Copies the module into a folder of its own under a unique file name,
    // so that each copy has its own module state, settings file and log
    // file, and loads it. ModulePath defaults to the built module.
    explicit TTestModule(const std::string &ModulePath = KELM_MODULE_PATH);
    // The same, into the folder or under the name that Place gives. Log files
    // of that name that an earlier copy left are removed first, so that the
    // copy's log holds its own lines only.
    explicit TTestModule(const TCopyPlace &Place, const std::string &ModulePath = KELM_MODULE_PATH);
    // Finalizes a started plug-in, unloads the module and removes its log files.
    ~TTestModule();
    TTestModule(const TTestModule &) = delete;
    TTestModule &operator=(const TTestModule &) = delete;

    // The file name that the next copy made in this process gets, so that a
    // test can prepare what the module reads when it is loaded (the host's
    // INI file): "KELMSetup_<process>_<n>" with the built module's extension.
    // Only meaningful while no other thread makes copies.
    static std::string NextFileName();

    const std::string &Dir() const { return FModule->Folder(); }  // with its trailing path delimiter
    const std::string &FileName() const { return FModule->FileName(); } // e.g. KELMSetup_123_4.so
    const std::string &Path() const { return FModule->Path(); }
    std::string SettingsPath() const { return FModule->SettingsPath(); } // the INI file beside the copy
    void WriteSettings(const std::string &Content) const { FModule->WriteSettings(Content); }
    std::string ReadSettings() const { return FModule->ReadSettings(); }

    // Init_Plugin with the recording callback (or none), and UserValue() as
    // the user value. Returns the name address it stored.
    const char *Init(bool WithCallback = true);
    // Init_Plugin with a callback of the test's own; nothing is recorded.
    const char *Init(PluginCallback Callback, uintptr_t UserValue) { return FModule->Init(Callback, UserValue); }
    // Init_Plugin with the recording callback; the test fails when the name
    // it stores is not the module's.
    void Start();
    const char *GetName() { return FModule->GetName(); }
    int32_t Command(uintptr_t Sender, std::string_view Data) { return FModule->Command(Sender, Data); }
    int32_t Command(uintptr_t Sender, const void *Data, uint32_t Size) { return FModule->Command(Sender, Data, Size); }
    // Command_Plugin with the command buffer Data; the test fails when it
    // does not return 0.
    void Send(uintptr_t Sender, std::string_view Data);
    // Finalize_Plugin; may be called on another thread than Init.
    void Finalize() { FModule->Finalize(); }
    // This object's address with HighBits flipped: a module that loses bits
    // of it does not come back to this object.
    uintptr_t UserValue() const { return reinterpret_cast<uintptr_t>(this) ^ HighBits; }

    // Finalize_Plugin when started, and the module unloaded; Load loads the
    // copy again. FreeWithoutFinalize unloads it as a host would that
    // forgets Finalize_Plugin. Exports: whether the copy exports Name.
    void Unload() { FModule->Unload(); }
    void Load() { FModule->Load(); }
    void FreeWithoutFinalize() { FModule->FreeWithoutFinalize(); }
    bool Exports(const char *Name) const { return FModule->Exports(Name); }

    // Called on the module's worker thread inside each callback, before the
    // reply is recorded; set it before Init. A test can block the worker here.
    std::function<void(const TReply &)> OnEachReply;

    std::vector<TReply> Replies() const { return FReplies.All(); }
    // Waits until at least Count replies have come; false on time-out.
    bool WaitForReplies(std::size_t Count, TDuration Timeout = DefaultWait) const
    {
        return FReplies.WaitForCount(Count, Timeout);
    }
    // Waits for the first reply whose text begins with Start; the replies
    // that came before it, less those to markers. Throws std::runtime_error
    // when it does not come within the limit.
    std::vector<TReply> RepliesBefore(const std::string &Start) const { return FReplies.RepliesBefore(Start); }
    // Sends a marker request (MarkerText) from Sender and waits for its
    // first reply: every command queued before it has been answered then.
    // Returns the replies that came before that one, less those to markers.
    // Throws std::runtime_error when it does not come within the limit.
    std::vector<TReply> RepliesBeforeMarker(uintptr_t Sender);
    // Forgets the replies recorded so far.
    void ClearReplies() { FReplies.Clear(); }

    // Waits until the log holds Line as a whole message; false on time-out.
    bool WaitForLogLine(const std::string &Line, TDuration Timeout = DefaultWait) const;
    // Queues a type-2 marker behind the commands sent so far and waits until
    // the worker logs it: every command before it has been handled, its
    // replies made, then. False on time-out.
    bool WaitForQueue(TDuration Timeout = DefaultWait);
    // The module log's messages (time stamps removed), and its bytes.
    std::vector<std::string> LogMessages() const;
    std::string LogBytes() const;

private:
    static int32_t KELM_CALL OnReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                     uintptr_t UserValue);

    std::optional<TTempDir> FDir; // the copy's own folder, when it has one
    std::optional<THostedModule> FModule; // reset before the log files are removed
    int FMarkers = 0; // markers queued by WaitForQueue
    TReplies FReplies;
};

} // namespace kelm::test
