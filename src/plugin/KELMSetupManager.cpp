#include "plugin/KELMSetupManager.h"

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

constexpr uint32_t QueueWaitMs = 1000;
// What the "MSG: " line keeps of a payload when the whole does not fit in memory.
constexpr std::size_t MaxLoggedPayload = 8000;
constexpr int32_t QueueSemaphoreMaximum = 0x7FFFFFFF;

} // namespace

TKELMSetupManager::TKELMSetupManager(TKELMSettings &Settings, PluginCallback Callback, uintptr_t UserValue)
    : TThread(true), FCallback(Callback), FUserValue(UserValue), FSettings(Settings)
{
    LogMessage(SManagerInitializing);
    FQueueSemaphore = std::make_unique<TSemaphore>(0, QueueSemaphoreMaximum);
    FSettings.LoadSettings();
    FDatabase = std::make_unique<TKELMDBSession>(FSettings);
    LogMessage(SManagerInitialized);
    Resume();
}

TKELMSetupManager::~TKELMSetupManager()
{
    LogMessage(SManagerFinalizing);
    Terminate();
    // Wakes an idle worker at once instead of at the end of its wait; the
    // extra count finds no message and is taken back by ClearQueue.
    FQueueSemaphore->Release();
    // A request blocked on the server is abandoned after a short grace, so
    // that the stop does not wait for a server that does not answer.
    FDatabase->BeginShutdown();
    WaitFor();
    ClearQueue();
    FTasks.clear();
    FRequestValues.Clear();
    FQueueSemaphore.reset();
    FDatabase.reset();
    LogMessage(SManagerFinalized);
}

int32_t TKELMSetupManager::PostCommand(uintptr_t Sender, std::unique_ptr<char[]> Data, uint32_t Size)
{
    if (Size == 0)
        return 0;
    auto Message = std::make_unique<TPluginMessage>();
    Message->Sender = Sender;
    Message->Data = std::move(Data);
    Message->Size = Size;
    PushMessage(std::move(Message));
    return 0;
}

void TKELMSetupManager::PushMessage(std::unique_ptr<TPluginMessage> Message)
{
    {
        const std::lock_guard<std::mutex> Guard(FQueueLock);
        TPluginMessage *Added = Message.release();
        if (FQueueTail != nullptr)
            FQueueTail->Next = Added;
        else
            FQueueHead = Added;
        FQueueTail = Added;
    }
    FQueueSemaphore->Release();
}

std::unique_ptr<TPluginMessage> TKELMSetupManager::PopMessage()
{
    // A count that is there already is taken without reading the clock for
    // the deadline of a timed wait.
    if (FQueueSemaphore->WaitFor(0) != TWaitResult::Signaled &&
        FQueueSemaphore->WaitFor(QueueWaitMs) != TWaitResult::Signaled)
        return nullptr;
    const std::lock_guard<std::mutex> Guard(FQueueLock);
    std::unique_ptr<TPluginMessage> Taken(FQueueHead);
    if (FQueueHead != nullptr) {
        FQueueHead = FQueueHead->Next;
        if (FQueueHead == nullptr)
            FQueueTail = nullptr;
        Taken->Next = nullptr;
    }
    return Taken;
}

void TKELMSetupManager::ClearQueue()
{
    {
        const std::lock_guard<std::mutex> Guard(FQueueLock);
        while (FQueueHead != nullptr) {
            std::unique_ptr<TPluginMessage> Dropped(FQueueHead);
            FQueueHead = Dropped->Next;
        }
        FQueueTail = nullptr;
    }
    while (FQueueSemaphore->WaitFor(0) == TWaitResult::Signaled) {
    }
}

void TKELMSetupManager::Execute()
{
    for (;;) {
        if (std::unique_ptr<TPluginMessage> Message = PopMessage()) {
            // A failure ends the handling of this message only.
            try {
                HandleMessage(*Message);
            } catch (const std::exception &Error) {
                LogMessage(Format(SMessageFailed, {std::string_view(Error.what())}));
            } catch (...) {
                LogMessage(Format(SMessageFailed, {std::string_view("unknown error")}));
            }
        }
        if (Terminated())
            break;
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
