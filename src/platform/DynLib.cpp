#include "platform/DynLib.h"

#include <utility>

#include "platform/ModuleInfo.h"
#include "platform/Paths.h"

namespace kelm {

TDynamicLibrary::~TDynamicLibrary()
{
    Free();
}

TDynamicLibrary::TDynamicLibrary(TDynamicLibrary &&Other) noexcept : FHandle(std::exchange(Other.FHandle, nullptr)) {}

TDynamicLibrary &TDynamicLibrary::operator=(TDynamicLibrary &&Other) noexcept
{
    // Without this test a self-move would unload the library the object still needs.
    if (this != &Other) {
        Free();
        FHandle = std::exchange(Other.FHandle, nullptr);
    }
    return *this;
}

bool TDynamicLibrary::Load(const std::string &FileName, std::string *Error)
{
    // The old library goes first, so a failed load leaves the object empty.
    Free();
    FHandle = OpenLibrary(FileName, Error);
    return FHandle != nullptr;
}

void *TDynamicLibrary::Symbol(const char *Name) const noexcept
{
    // FindSymbol may throw, and an exception leaving a noexcept method would end the program.
    try {
        return FHandle != nullptr ? FindSymbol(FHandle, Name, nullptr) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void *TDynamicLibrary::Symbol(const char *Name, std::string *Error) const
{
    if (FHandle == nullptr) {
        if (Error != nullptr)
            *Error = std::string("Unable to find symbol \"") + Name + "\": no library is loaded";
        return nullptr;
    }
    return FindSymbol(FHandle, Name, Error);
}

void TDynamicLibrary::Free() noexcept
{
    if (FHandle != nullptr) {
        CloseLibrary(FHandle);
        FHandle = nullptr;
    }
}

TDynamicLibrary LoadLibraryWithHostFallback(const std::string &FileName)
{
    TDynamicLibrary Library;
    if (Library.Load(FileName))
        return Library;
    if (FileName.find_first_of(PathDelimiters()) != std::string::npos)
        return Library;
    // The host executable's folder, its trailing delimiter included.
    const std::string HostExe = HostExeFullPath();
    const std::size_t FolderEnd = HostExe.find_last_of(PathDelimiters());
    if (FolderEnd != std::string::npos)
        Library.Load(HostExe.substr(0, FolderEnd + 1) + FileName);
    return Library;
}

} // namespace kelm
