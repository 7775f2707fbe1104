#include "PluginModule.h"

#include <iterator>

namespace kelm {

namespace {

// An entry point's address as the function type it is declared with. The
// library hands out object addresses; function and object pointers have one
// representation on every platform the module is built for.
template <typename TProc> TProc AsEntryPoint(void *Address)
{
    return reinterpret_cast<TProc>(Address);
}

} // namespace

bool TPluginModule::Load(const std::string &Path, std::string *Error)
{
    Free();
    std::string Reason;
    if (!FLibrary.Load(Path, &Reason)) {
        if (Error != nullptr)
            *Error = "cannot load module: " + Reason;
        return false;
    }
    static constexpr const char *Names[] = {"Init_Plugin", "GetName_Plugin", "Command_Plugin", "Finalize_Plugin"};
    void *Found[std::size(Names)] = {};
    for (std::size_t I = 0; I < std::size(Names); ++I) {
        Found[I] = FLibrary.Symbol(Names[I], &Reason);
        if (Found[I] == nullptr) {
            if (Error != nullptr)
                *Error = "module " + Path + " lacks the entry point " + Names[I] + ": " + Reason;
            FLibrary.Free();
            return false;
        }
    }
    FInit = AsEntryPoint<Init_Plugin_Proc>(Found[0]);
    FGetName = AsEntryPoint<GetName_Plugin_Proc>(Found[1]);
    FCommand = AsEntryPoint<Command_Plugin_Proc>(Found[2]);
    FFinalize = AsEntryPoint<Finalize_Plugin_Proc>(Found[3]);
    return true;
}

void TPluginModule::Free() noexcept
{
    FInit = nullptr;
    FGetName = nullptr;
    FCommand = nullptr;
    FFinalize = nullptr;
    FLibrary.Free();
}

} // namespace kelm
