/*
 * Keeps a plug-in module loaded from a file and calls its entry points, remembering in FStarted
 * whether an Init still needs its Finalize. Load comes first, then Init, then Finalize, and only
 * then may the module be freed; Unload and the destructor keep to this order. Calls made through
 * EntryPoints() do not change FStarted.
 */
#include "support/HostedModule.h"

#include <filesystem>
#include <stdexcept>

#include "platform/DynLib.h"
#include "platform/Paths.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace kelm::test {

THostedModule::THostedModule(const std::string &Path)
    : FPath(Path), FFolder(fs::path(Path).parent_path().string() + kelm::PathDelimiter()),
      FFileName(fs::path(Path).filename().string())
{
    Load();
}

THostedModule::THostedModule(const std::string &Folder, const std::string &FileName, const std::string &ModulePath)
    : FPath(Folder + FileName), FFolder(Folder), FFileName(FileName)
{
    fs::create_directories(Folder);
    fs::copy_file(ModulePath, FPath, fs::copy_options::overwrite_existing);
    Load();
}

THostedModule::~THostedModule()
{
    // Has to happen here, while the module's code is still loaded: FModule is destroyed after this
    // body.
    if (FStarted)
        Finalize();
}

void THostedModule::Load()
{
    std::string Error;
    if (!FModule.Load(Path(), &Error))
        throw std::runtime_error(Error);
}

void THostedModule::Unload()
{
    if (FStarted)
        Finalize();
    FModule.Free();
}

void THostedModule::FreeWithoutFinalize()
{
    FModule.Free();
    // Keeps the destructor and Unload from calling Finalize in a module that is gone.
    FStarted = false;
}

bool THostedModule::Exports(const char *Name) const
{
    kelm::TDynamicLibrary Library;
    return Library.Load(Path()) && Library.Symbol(Name) != nullptr;
}

std::string THostedModule::SettingsPath() const
{
    // Only the last extension is replaced: KELMSetup_123_4.so gives KELMSetup_123_4.ini.
    return FFolder + fs::path(FFileName).stem().string() + ".ini";
}

void THostedModule::WriteSettings(std::string_view Content) const
{
    WriteFile(SettingsPath(), Content);
}

std::string THostedModule::ReadSettings() const
{
    return ReadFile(SettingsPath());
}

const char *THostedModule::Init(PluginCallback Callback, uintptr_t UserValue)
{
    const char *Name = nullptr;
    FModule.Init()(&Name, Callback, UserValue);
    FStarted = true;
    return Name;
}

const char *THostedModule::GetName() const
{
    const char *Name = nullptr;
    FModule.GetName()(&Name);
    return Name;
}

void THostedModule::Finalize()
{
    FModule.Finalize()();
    FStarted = false;
}

} // namespace kelm::test
