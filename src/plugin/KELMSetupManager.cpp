#include "plugin/KELMSetupManager.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "log/ModuleLog.h"
#include "plugin/KELMSetupConsts.h"
#include "plugin/uPlugInConst.h"
#include "rtl/SysUtils.h"
#include "settings/KELMSettings.h"

namespace kelm {

namespace {

// The longest wait of an idle worker.
constexpr std::chrono::milliseconds QueueWait{1000};
// What the "MSG: " line keeps of a payload when the whole does not fit in memory.
constexpr std::size_t MaxLoggedPayload = 8000;

} // namespace

TKELMSetupManager::TKELMSetupManager(TKELMSettings &Settings, PluginCallback Callback, uintptr_t UserValue)
    : TThread(true), FCallback(Callback), FUserValue(UserValue), FSettings(Settings)
{
    LogMessage(SManagerInitializing);
    FSettings.LoadSettings();
    FDatabase = std::make_unique<TKELMDBSession>(FSettings);
    LogMessage(SManagerInitialized);
    Resume();
}

TKELMSetupManager::~TKELMSetupManager()
{
    LogMessage(SManagerFinalizing);
    {
        // Under the queue's lock, so that a worker about to wait sees it.
        const std::lock_guard<std::mutex> Guard(FQueueLock);
        Terminate();
    }
    FQueueChanged.notify_one();
    // A request blocked on the server is abandoned after a short grace, so
    // that the stop does not wait for a server that does not answer.
    FDatabase->BeginShutdown();
    WaitFor();
    ClearQueue();
    FTasks.clear();
    FRequestValues.Clear();
    FDatabase.reset();
    LogMessage(SManagerFinalized);
}

int32_t TKELMSetupManager::PostCommand(uintptr_t Sender, std::unique_ptr<char[]> Data, uint32_t Size)
{
    if (Size == 0)
        return 0;
    {
        const std::lock_guard<std::mutex> Guard(FQueueLock);
        FQueue.push_back(TPluginMessage{Sender, std::move(Data), Size});
    }
    FQueueChanged.notify_one();
    return 0;
}

std::optional<TPluginMessage> TKELMSetupManager::PopMessage()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> Guard(FQueueLock);
    if (FQueue.empty() && !Terminated()) {
        Clock::time_point Until = Clock::now() + QueueWait;
        if (const auto Tick = FDatabase->NextIdleTick(); Tick && *Tick < Until)
            Until = *Tick;
        FQueueChanged.wait_until(Guard, Until, [this] { return !FQueue.empty() || Terminated(); });
    }
    if (FQueue.empty() || Terminated())
        return std::nullopt;
    std::optional<TPluginMessage> Taken(std::move(FQueue.front()));
    FQueue.pop_front();
    return Taken;
}

void TKELMSetupManager::ClearQueue()
{
    std::deque<TPluginMessage> Dropped;
    const std::lock_guard<std::mutex> Guard(FQueueLock);
    Dropped.swap(FQueue);
}

void TKELMSetupManager::Execute()
{
    while (!Terminated()) {
        if (std::optional<TPluginMessage> Message = PopMessage()) {
            // A failure ends the handling of this message only.
            try {
                HandleMessage(*Message);
            } catch (const std::exception &Error) {
                LogMessage(Format(SMessageFailed, {std::string_view(Error.what())}));
            } catch (...) {
                LogMessage(Format(SMessageFailed, {std::string_view("unknown error")}));
            }
        }
        // The connection's idle timer ticks here, between commands: a tick
        // never meets a query, and none comes after the stop.
        if (!Terminated())
            FDatabase->RunIdleTimer();
    }
}

void TKELMSetupManager::HandleMessage(const TPluginMessage &Message)
{
    const std::string_view Received(Message.Data.get(), Message.Size);
    const std::string_view Payload = Received.substr(1);
    try {
        FMessageLine.clear();
        AppendFormat(FMessageLine, SMessageLine, {Payload});
        LogMessage(FMessageLine);
    } catch (const std::bad_alloc &) {
        // No room for the whole line: its start, as much as a file line holds.
        FMessageLine.clear();
        FMessageLine.shrink_to_fit();
        LogFormat(SMessageLine, {Payload.substr(0, MaxLoggedPayload)});
    }
    if (FCallback.load(std::memory_order_acquire) == nullptr)
        return;
    const auto Type = static_cast<uint8_t>(Received[0]);
    switch (Type) {
    case CommandSetupRequest:
        HandleSetupRequest(Message.Sender, Payload, Received);
        break;
    case CommandIgnored:
        break;
    default:
        LogMessage(Format(SUnknownMessage, {int64_t{Type}, Payload}));
        break;
    }
}

void TKELMSetupManager::ForgetHost() noexcept
{
    FCallback.store(nullptr, std::memory_order_release);
}

} // namespace kelm
