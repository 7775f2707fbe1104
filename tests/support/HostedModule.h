// A module as a test or a benchmark hosts it: loaded from its file (or from a
// copy of the built module under a name of its own), started, driven and
// stopped through its entry points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "PluginModule.h"
#include "kelm/plugin.h"

namespace kelm::test {

class THostedModule {
public:
    // Loads the module file Path as it stands.
    explicit THostedModule(const std::string &Path);
    // Copies ModulePath to Folder (with its trailing path delimiter; made when
    // missing) under FileName and loads the copy: each copy has its own
    // module state, settings file and log file.
    THostedModule(const std::string &Folder, const std::string &FileName,
                  const std::string &ModulePath = KELM_MODULE_PATH);
    // Both throw std::runtime_error when the file cannot be copied or loaded.

    // Finalizes a started plug-in and unloads the module.
    ~THostedModule();
    THostedModule(const THostedModule &) = delete;
    THostedModule &operator=(const THostedModule &) = delete;

    const std::string &Folder() const { return FFolder; }     // with its trailing path delimiter
    const std::string &FileName() const { return FFileName; } // e.g. KELMSetup_123_4.so
    const std::string &Path() const { return FPath; }         // the file loaded
    // The settings file beside the module, named after it.
    std::string SettingsPath() const;
    // Replaces the settings file's content; throws when it cannot be written.
    void WriteSettings(std::string_view Content) const;
    std::string ReadSettings() const;

    // Init_Plugin; the name address it stored.
    const char *Init(PluginCallback Callback, uintptr_t UserValue);
    const char *GetName() const;
    int32_t Command(uintptr_t Sender, const void *Data, uint32_t Size) const
    {
        return FModule.Command()(Sender, Data, Size);
    }
    int32_t Command(uintptr_t Sender, std::string_view Data) const
    {
        return Command(Sender, Data.data(), static_cast<uint32_t>(Data.size()));
    }
    // Finalize_Plugin. Called on another thread than Init, it must not overlap
    // another call of Init or Finalize.
    void Finalize();

    // Finalizes a started plug-in and unloads the module; Load loads the same
    // file again (throws std::runtime_error when it cannot). The entry points
    // must not be called in between.
    void Unload();
    void Load();
    // Unloads the module as a host would that forgets Finalize_Plugin.
    void FreeWithoutFinalize();
    bool Loaded() const { return FModule.Loaded(); }
    // True when the module file exports Name, found in a load of its own
    // (which adds to the loaded module's count for that time only).
    bool Exports(const char *Name) const;

    // The loaded module's entry points, for calls that go around the above.
    const kelm::TPluginModule &EntryPoints() const { return FModule; }

private:
    std::string FPath;
    std::string FFolder;
    std::string FFileName;
    kelm::TPluginModule FModule;
    bool FStarted = false;
};

} // namespace kelm::test
