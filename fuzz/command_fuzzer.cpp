// Whole command buffers through Command_Plugin into the loaded module,
// started with a callback and a database that cannot be reached (a loopback
// port that nothing listens on).
//
// Each input is one command buffer. A setup request queued behind it marks
// when the worker has handled it. Beyond not crashing: a buffer of type 1
// comes back once, byte for byte; any other buffer, and one of Size 0, gets
// no reply; the marker is echoed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/plugin.h"

namespace fs = std::filesystem;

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

std::string Folder;
void *Module = nullptr;
Command_Plugin_Proc Command = nullptr;
Finalize_Plugin_Proc Finalize = nullptr;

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

int FreeLoopbackPort()
{
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    Check(Socket >= 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    Check(bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0);
    Check(getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length) == 0);
    close(Socket);
    return ntohs(Address.sin_port);
}

void Stop()
{
    if (Finalize != nullptr)
        Finalize();
    if (Module != nullptr)
        dlclose(Module);
    std::error_code Ignored;
    fs::remove_all(Folder, Ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string Template = (fs::temp_directory_path() / "kelm-fuzz-command-XXXXXX").string();
    Check(mkdtemp(Template.data()) != nullptr);
    Folder = Template + "/";
    fs::copy_file(KELM_FUZZ_MODULE, Folder + "KELMSetup.so");
    std::ofstream(Folder + "KELMSetup.ini")
        << "[DB]\nDBFile=inet://127.0.0.1:" << FreeLoopbackPort()
        << "/nowhere.fdb\nDBUser=SYSDBA\nDBPass=x\nDBLang=\nDBTime=0\n";

    Module = dlopen((Folder + "KELMSetup.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    Check(Module != nullptr);
    const auto Init = reinterpret_cast<Init_Plugin_Proc>(dlsym(Module, "Init_Plugin"));
    Command = reinterpret_cast<Command_Plugin_Proc>(dlsym(Module, "Command_Plugin"));
    Finalize = reinterpret_cast<Finalize_Plugin_Proc>(dlsym(Module, "Finalize_Plugin"));
    Check(Init != nullptr && Command != nullptr && Finalize != nullptr);
    const char *Name = nullptr;
    Init(&Name, &OnReply, UserValue);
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
    Check(Command(CommandSender, Data, static_cast<uint32_t>(Size)) == 0);
    Check(Command(MarkerSender, Marker.data(), static_cast<uint32_t>(Marker.size())) == 0);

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
