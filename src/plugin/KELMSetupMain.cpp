// The module's exported entry points; the module's lifetime behind them is
// in KELMModuleLifetime.cpp.
#include <cstring>
#include <exception>
#include <memory>

#include "kelm/plugin.h"
#include "log/ModuleLog.h"
#include "plugin/KELMModuleLifetime.h"
#include "plugin/KELMSetupConsts.h"
#include "plugin/KELMSetupManager.h"
#include "plugin/uPlugInConst.h"

using namespace kelm;

extern "C" {

KELM_PLUGIN_API void KELM_CALL Init_Plugin(const char **Name, PluginCallback Callback, uintptr_t UserValue)
{
    try {
        if (Name != nullptr)
            *Name = PluginName;
        LogMessage(SInitPlugin);
        StartInstance(Callback, UserValue);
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
        TKELMSetupManager *Manager = RunningInstance();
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
        LogMessage(StopInstance() ? SFinalizePlugin : SFinalizeRefused);
    } catch (...) {
    }
}

} // extern "C"
