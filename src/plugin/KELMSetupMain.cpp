// The module's exported entry points and its load and unload hooks.
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "kelm/plugin.h"
#include "log/ModuleLog.h"
#include "platform/Clock.h"
#include "platform/DetachedThread.h"
#include "platform/ModuleHooks.h"
#include "rtl/SysUtils.h"
#include "plugin/KELMSetupConsts.h"
#include "plugin/KELMSetupManager.h"
#include "plugin/uPlugInConst.h"
#include "settings/KELMMiscUtils.h"
#include "settings/KELMSettings.h"

using namespace kelm;

namespace {

// The one plug-in instance, or none while stopped. Written only by
// Init_Plugin and Finalize_Plugin, which the host never overlaps with
// Command_Plugin.
std::atomic<TKELMSetupManager *> SetupManager{nullptr};

// Held while SetupManager runs: on Windows the module stays loaded until
// Finalize_Plugin, whatever FreeLibrary calls the host makes meanwhile.
TModuleReference InstanceReference;

// The "DB" settings: each start reads them with the values of the last one
// as defaults, so they live as long as the module.
TKELMSettings &ModuleSettings()
{
    static TKELMSettings Settings;
    return Settings;
}

// Stops an instance that the host left running (it exits, or unloads the
// module, without Finalize_Plugin), making no more callbacks into a host
// that is going away; within the stop's usual bound. On the instance's own
// worker (the host called exit in its callback) it only forgets the host. Not where the process
// is exiting with its threads already gone (Windows): the instance is left
// as it is, for the system to end with the process.
void StopAbandonedInstance() noexcept
{
    if (ProcessIsExiting())
        return;
    try {
        TKELMSetupManager *const Manager = SetupManager.exchange(nullptr);
        if (Manager == nullptr)
            return;
        Manager->ForgetHost();
        Manager->Terminate();
        // The host exits from inside its callback, on the worker: nothing
        // can join the thread this runs on, and the instance it runs in is
        // left to the process's end.
        if (Manager->IsCurrentThread())
            return;
        delete Manager;
    } catch (...) {
    }
}

// Made at the first start, once the database client library is loaded, so
// that at the process's exit (or the module's unload) its destructor runs
// before the client library's own clean-up, which would otherwise wait for a
// request in hand while the worker still calls back into the exiting host.
struct TStopAtExit {
    TStopAtExit() = default;
    ~TStopAtExit() { StopAbandonedInstance(); }
    TStopAtExit(const TStopAtExit &) = delete;
    TStopAtExit &operator=(const TStopAtExit &) = delete;
};

// Load: the module's file name is kept, the time separator is read from
// the loading thread's locale, then the module log is created. Unload: an instance still running is stopped,
// then the module log is freed.
struct TModuleHooks {
    TModuleHooks()
    {
        RememberModuleFileName();
        TimeSeparator();
        CreateModuleLog();
    }
    ~TModuleHooks()
    {
        if (ProcessIsExiting())
            return; // see StopAbandonedInstance; the log's lock may be a dead thread's
        StopAbandonedInstance();
        FreeModuleLog();
        // Every detached thread has ended here (one still running keeps the
        // module loaded): their last work comes before the unload.
        RunningDetachedThreads();
    }
    TModuleHooks(const TModuleHooks &) = delete;
    TModuleHooks &operator=(const TModuleHooks &) = delete;
} ModuleHooks;

} // namespace

extern "C" {

KELM_PLUGIN_API void KELM_CALL Init_Plugin(const char **Name, PluginCallback Callback, uintptr_t UserValue)
{
    try {
        if (Name != nullptr)
            *Name = PluginName;
        LogMessage(SInitPlugin);
        // A running instance is kept: two never exist at once.
        if (SetupManager.load() != nullptr)
            return;
        if (!InstanceReference.Acquire())
            throw std::runtime_error("cannot keep the module loaded for its worker thread");
        std::unique_ptr<TKELMSetupManager> Manager;
        try {
            Manager = std::make_unique<TKELMSetupManager>(ModuleSettings(), Callback, UserValue);
        } catch (...) {
            InstanceReference.Release();
            throw;
        }
        SetupManager.store(Manager.release());
        static const TStopAtExit StopAtExit;
    } catch (const std::exception &Error) {
        LogFormat(SManagerNotInitialized, {std::string_view(Error.what())});
    } catch (...) {
        LogFormat(SManagerNotInitialized, {std::string_view("unknown error")});
    }
}

KELM_PLUGIN_API void KELM_CALL GetName_Plugin(const char **Name)
{
    if (Name != nullptr)
        *Name = PluginName;
    LogMessage(SGetNamePlugin);
}

KELM_PLUGIN_API int32_t KELM_CALL Command_Plugin(uintptr_t Sender, const void *Data, uint32_t Size)
{
    if (Size == 0)
        return 0;
    try {
        TKELMSetupManager *Manager = SetupManager.load(std::memory_order_acquire);
        if (Manager == nullptr) {
            LogMessage(SPluginPanic);
            return 0;
        }
        // No memory for the copy or the record: bad_alloc, caught below, and
        // nothing is queued.
        // A zero byte after the copy lets the command go back as its echo.
        std::unique_ptr<char[]> Copy(new char[std::size_t{Size} + 1]);
        std::memcpy(Copy.get(), Data, Size);
        Copy[Size] = '\0';
        return Manager->PostCommand(Sender, std::move(Copy), Size);
    } catch (...) {
        return 0;
    }
}

KELM_PLUGIN_API void KELM_CALL Finalize_Plugin(void)
{
    try {
        // Out of SetupManager first: from here on no call reaches the
        // instance that is being destroyed.
        if (std::unique_ptr<TKELMSetupManager> Manager{SetupManager.exchange(nullptr)}) {
            Manager->Terminate();
            Manager.reset();
            // The host still has the module loaded: this never unloads it.
            InstanceReference.Release();
        }
        LogMessage(SFinalizePlugin);
    } catch (...) {
    }
}

} // extern "C"
