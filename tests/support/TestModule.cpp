#include "support/TestModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/TestLogs.h"

namespace fs = std::filesystem;

namespace kelm::test {

namespace {

std::atomic<int> CopyCounter{0};

std::string CopyFileName(int Number)
{
    return "KELMSetup_" + std::to_string(getpid()) + "_" + std::to_string(Number) + ".so";
}

template <typename T> T Resolve(void *Handle, const char *Name)
{
    void *Address = dlsym(Handle, Name);
    if (Address == nullptr)
        throw std::runtime_error(std::string("module lacks ") + Name);
    return reinterpret_cast<T>(Address);
}

} // namespace

TTestModule::TTestModule(const std::string &ModulePath)
{
    FFileName = CopyFileName(++CopyCounter);
    fs::copy_file(ModulePath, Dir() + FFileName);
    FHandle = dlopen((Dir() + FFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FHandle == nullptr)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    InitProc = Resolve<Init_Plugin_Proc>(FHandle, "Init_Plugin");
    GetNameProc = Resolve<GetName_Plugin_Proc>(FHandle, "GetName_Plugin");
    CommandProc = Resolve<Command_Plugin_Proc>(FHandle, "Command_Plugin");
    FinalizeProc = Resolve<Finalize_Plugin_Proc>(FHandle, "Finalize_Plugin");
}

std::string TTestModule::NextFileName()
{
    return CopyFileName(CopyCounter.load() + 1);
}

TTestModule::~TTestModule()
{
    if (FStarted)
        Finalize();
    if (FHandle != nullptr)
        dlclose(FHandle);
    RemoveLogFiles(TestProgramDir(), FFileName);
}

std::string TTestModule::SettingsPath() const
{
    return Dir() + fs::path(FFileName).stem().string() + ".ini";
}

void TTestModule::WriteSettings(const std::string &Content) const
{
    std::ofstream Out(SettingsPath(), std::ios::binary | std::ios::trunc);
    Out << Content;
}

std::string TTestModule::ReadSettings() const
{
    std::ifstream In(SettingsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

const char *TTestModule::Init(bool WithCallback)
{
    const char *Name = nullptr;
    InitProc(&Name, WithCallback ? &TTestModule::OnReply : nullptr, UserValue());
    FStarted = true;
    return Name;
}

const char *TTestModule::GetName()
{
    const char *Name = nullptr;
    GetNameProc(&Name);
    return Name;
}

int32_t TTestModule::Command(uintptr_t Sender, std::string_view Data)
{
    return CommandProc(Sender, Data.data(), static_cast<uint32_t>(Data.size()));
}

int32_t TTestModule::Command(uintptr_t Sender, const void *Data, uint32_t Size)
{
    return CommandProc(Sender, Data, Size);
}

void TTestModule::Finalize()
{
    FinalizeProc();
    FStarted = false;
}

int32_t KELM_CALL TTestModule::OnReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                                       uintptr_t UserValue)
{
    // Only this class passes its own address as the user value.
    auto *Self = reinterpret_cast<TTestModule *>(UserValue);
    TReply Reply{Sender,
                 Name != nullptr ? std::string(Name) : std::string(),
                 std::string(Text, static_cast<std::size_t>(std::max(Length, 0))),
                 Length,
                 Text[Length] == '\0',
                 UserValue,
                 std::this_thread::get_id()};
    if (Self->OnEachReply)
        Self->OnEachReply(Reply);
    std::lock_guard<std::mutex> Guard(Self->FLock);
    Self->FReplies.push_back(std::move(Reply));
    Self->FChanged.notify_all();
    return 0;
}

std::vector<TReply> TTestModule::Replies() const
{
    std::lock_guard<std::mutex> Guard(FLock);
    return FReplies;
}

bool TTestModule::WaitForReplies(std::size_t Count, TDuration Timeout) const
{
    std::unique_lock<std::mutex> Guard(FLock);
    return FChanged.wait_for(Guard, Timeout, [&] { return FReplies.size() >= Count; });
}

bool TTestModule::WaitForLogLine(const std::string &Line, TDuration Timeout) const
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        if (CountLines(LogMessages(), Line) > 0)
            return true;
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> TTestModule::LogMessages() const
{
    return ReadLogMessages(TestProgramDir(), FFileName);
}

std::string TTestModule::LogBytes() const
{
    return ReadLogBytes(TestProgramDir(), FFileName);
}

std::size_t CountLines(const std::vector<std::string> &Messages, const std::string &Line)
{
    return static_cast<std::size_t>(std::count(Messages.begin(), Messages.end(), Line));
}

} // namespace kelm::test
