// A plug-in module loaded from its file, with its four entry points found:
// what a host holds of a module between loading and unloading it.
#pragma once

#include <string>

#include "kelm/plugin.h"
#include "platform/DynLib.h"

namespace kelm {

class TPluginModule {
public:
    TPluginModule() = default;
    // Unloads the module. Finalize_Plugin is the host's to call before.
    ~TPluginModule() = default;
    TPluginModule(const TPluginModule &) = delete;
    TPluginModule &operator=(const TPluginModule &) = delete;

    // Loads the library at Path (a name without a path delimiter goes through
    // the system's search) and finds the four entry points. On success returns
    // true. On failure returns false with nothing loaded and, when Error is
    // given, stores there which library or which entry point failed and the
    // system's message.
    bool Load(const std::string &Path, std::string *Error = nullptr);
    // Unloads the module, when loaded.
    void Free() noexcept;
    bool Loaded() const noexcept { return FLibrary.Loaded(); }

    // The entry points of the loaded module; null while none is loaded.
    Init_Plugin_Proc Init() const noexcept { return FInit; }
    GetName_Plugin_Proc GetName() const noexcept { return FGetName; }
    Command_Plugin_Proc Command() const noexcept { return FCommand; }
    Finalize_Plugin_Proc Finalize() const noexcept { return FFinalize; }

private:
    TDynamicLibrary FLibrary;
    Init_Plugin_Proc FInit = nullptr;
    GetName_Plugin_Proc FGetName = nullptr;
    Command_Plugin_Proc FCommand = nullptr;
    Finalize_Plugin_Proc FFinalize = nullptr;
};

} // namespace kelm
