// The module's lifetime, in the order it goes. What differs per system is
// the platform's ModuleHookRules(): on POSIX the hooks run at dlopen and
// dlclose (or at the process's exit) with every other thread still running;
// on Windows they run inside DllMain, under the loader lock, where no
// library may be loaded and no thread can end (so none can be joined), and
// at a process's exit after the system has ended every other thread,
// wherever it was and with whatever locks it held.
#include "plugin/KELMModuleLifetime.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "log/ModuleLog.h"
#include "platform/Clock.h"
#include "platform/DetachedThread.h"
#include "platform/ModuleHooks.h"
#include "plugin/KELMSetupManager.h"
#include "settings/KELMMiscUtils.h"
#include "settings/KELMSettings.h"

namespace kelm {

namespace {

// The one plug-in instance, or none while stopped. Written only by the start
// and the stop, which the host never overlaps with Command_Plugin, and by
// the exit and unload stops below.
std::atomic<TKELMSetupManager *> Instance{nullptr};

// Held while the instance runs, where the system needs it (Windows): the
// module stays loaded until the stop, whatever FreeLibrary calls the host
// makes meanwhile, so that no unload unmaps the code the worker runs.
// Released only by the stop, on a host thread that still has the module
// loaded: never by the unload hook.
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
// worker (the host called exit in its callback) it only forgets the host:
// nothing can join the thread this runs on, and the instance it runs in is
// left to the process's end. Not where the process is exiting with its
// threads already gone (Windows): the instance is left as it is, for the
// system to end with the process.
void StopAbandonedInstance() noexcept
{
    if (ProcessIsExiting())
        return;
    try {
        TKELMSetupManager *const Manager = Instance.exchange(nullptr);
        if (Manager == nullptr)
            return;
        Manager->ForgetHost();
        Manager->Terminate();
        if (Manager->IsCurrentThread())
            return;
        delete Manager;
    } catch (...) {
    }
}

// 1. Load: the module's file name is kept (a folder renamed later does not
// move the settings file), the time separator is read from the loading
// thread's locale, then the module log is created. Where the hook may not
// load a library, the log-server library is bound by the module's first
// line instead, outside the hook.
//
// 5. Unload: an instance still running is stopped, where the system lets
// the hook wait for it (elsewhere its module reference keeps the module
// loaded, and no unload comes while it runs); then the module log is freed,
// finalizing the log-server library, which is unloaded where the hook may
// (elsewhere it stays loaded until the process ends). Nothing of this at a
// process's exit on Windows: the log's lock may be a dead thread's.
struct TModuleHooks {
    TModuleHooks()
    {
        RememberModuleFileName();
        TimeSeparator();
        CreateModuleLog({.AtCreation = ModuleHookRules().LoadHookLoadsLibraries,
                         .UnloadAtEnd = ModuleHookRules().UnloadHookWaits});
    }
    ~TModuleHooks()
    {
        if (ProcessIsExiting())
            return;
        if (ModuleHookRules().UnloadHookWaits)
            StopAbandonedInstance();
        FreeModuleLog();
        // Every detached thread has ended here (one still running keeps the
        // module loaded): their last work comes before the unload.
        RunningDetachedThreads();
    }
    TModuleHooks(const TModuleHooks &) = delete;
    TModuleHooks &operator=(const TModuleHooks &) = delete;
} ModuleHooks;

// 4. Process exit with an instance running: made at the first start, once
// the database client library is loaded, so that at the process's exit (or
// the module's unload) its destructor runs before the client library's own
// clean-up, which would otherwise wait for a request in hand while the
// worker still calls back into the exiting host.
struct TStopAtExit {
    TStopAtExit() = default;
    ~TStopAtExit() { StopAbandonedInstance(); }
    TStopAtExit(const TStopAtExit &) = delete;
    TStopAtExit &operator=(const TStopAtExit &) = delete;
};

} // namespace

TKELMSetupManager *RunningInstance() noexcept
{
    return Instance.load(std::memory_order_acquire);
}

// 2. Start: the module reference first, released again when the instance
// cannot be made.
void StartInstance(PluginCallback Callback, uintptr_t UserValue)
{
    if (Instance.load() != nullptr)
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
    Instance.store(Manager.release(), std::memory_order_release);
    static const TStopAtExit StopAtExit;
}

// 3. Stop: out of Instance first, so that from here on no call reaches the
// instance being destroyed; the reference last, by a host that still has
// the module loaded, so this never unloads it. Not from the worker itself,
// the one thread that the stop cannot wait for.
bool StopInstance() noexcept
{
    try {
        if (const TKELMSetupManager *Running = Instance.load(std::memory_order_acquire);
            Running != nullptr && Running->IsCurrentThread())
            return false;
        if (std::unique_ptr<TKELMSetupManager> Manager{Instance.exchange(nullptr)}) {
            Manager->Terminate();
            Manager.reset();
            InstanceReference.Release();
        }
    } catch (...) {
    }
    return true;
}

} // namespace kelm
