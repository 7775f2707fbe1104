// Whole command buffers through Command_Plugin into the loaded module,
// started with a callback and a database that cannot be reached (a loopback
// port that nothing listens on).
//
// Each input is one command buffer. A setup request queued behind it marks
// when the worker has handled it. Beyond not crashing: a buffer of type 1
// comes back once, byte for byte; any other buffer, and one of Size 0, gets
// no reply; the marker is echoed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/plugin.h"
#include "support/HostedModule.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/TestData.h"

using namespace kelm::test;

namespace {

constexpr uintptr_t CommandSender = 1;
constexpr uintptr_t MarkerSender = 2;
constexpr uintptr_t UserValue = 0x5eed;
constexpr std::string_view Marker = "\x01Node=1,marker";
constexpr auto MarkerTimeout = std::chrono::seconds(20);

struct TReply {
    uintptr_t Sender;
    std::string Text;
    bool ZeroAfterText;
    bool NameOk;
    bool UserValueOk;
};

std::mutex Lock; // guards Replies and MarkerSeen
std::condition_variable Changed;
std::vector<TReply> Replies;
bool MarkerSeen = false;

std::unique_ptr<TTempDir> Folder;
// The database's port: bound and not listened on, so it refuses for as long as
// the fuzzer runs.
std::unique_ptr<TUnansweringServer> Refusing;
std::unique_ptr<THostedModule> Module;

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

int32_t KELM_CALL OnReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length, uintptr_t Value)
{
    std::lock_guard<std::mutex> Guard(Lock);
    Check(Length >= 0);
    Replies.push_back({Sender, std::string(Text, static_cast<std::size_t>(Length)), Text[Length] == '\0',
                       std::strcmp(Name, "KELMSetup") == 0, Value == UserValue});
    if (Sender == MarkerSender)
        MarkerSeen = true;
    Changed.notify_all();
    return 0;
}

void Stop()
{
    Module.reset(); // finalizes the plug-in and unloads the module
    Refusing.reset();
    Folder.reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Folder = std::make_unique<TTempDir>();
    Refusing = std::make_unique<TUnansweringServer>(TUnansweringServer::Refusing);
    Module = std::make_unique<THostedModule>(Folder->Path(), "KELMSetup.so");
    Module->WriteSettings(SettingsText({.DBFile = "inet://127.0.0.1:" + std::to_string(Refusing->Port()) +
                                                  "/nowhere.fdb",
                                        .DBUser = "SYSDBA",
                                        .DBPass = "x",
                                        .DBLang = "",
                                        .DBTime = 0}));
    const char *Name = Module->Init(&OnReply, UserValue);
    Check(Name != nullptr && std::strcmp(Name, "KELMSetup") == 0);
    std::atexit(Stop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, std::size_t Size)
{
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Replies.clear();
        MarkerSeen = false;
    }
    Check(Module->Command(CommandSender, Data, static_cast<uint32_t>(Size)) == 0);
    Check(Module->Command(MarkerSender, Marker) == 0);

    std::unique_lock<std::mutex> Guard(Lock);
    Check(Changed.wait_for(Guard, MarkerTimeout, [] { return MarkerSeen; }));
    const std::string Received(reinterpret_cast<const char *>(Data), Size);
    std::vector<TReply> Expected;
    if (Size > 0 && Data[0] == 1)
        Expected.push_back({CommandSender, Received, true, true, true});
    Expected.push_back({MarkerSender, std::string(Marker), true, true, true});
    Check(Replies.size() == Expected.size());
    for (std::size_t I = 0; I < Replies.size(); ++I) {
        Check(Replies[I].Sender == Expected[I].Sender && Replies[I].Text == Expected[I].Text);
        Check(Replies[I].ZeroAfterText && Replies[I].NameOk && Replies[I].UserValueOk);
    }
    return 0;
}
