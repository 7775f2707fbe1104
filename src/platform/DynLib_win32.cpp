#include "platform/DynLib.h"

#include <windows.h>

#include <utility>

#include "platform/SystemError_win32.h"

namespace kelm {

namespace {

HMODULE AsModule(void *Handle) noexcept
{
    return static_cast<HMODULE>(Handle);
}

} // namespace

TDynamicLibrary::~TDynamicLibrary()
{
    Free();
}

TDynamicLibrary::TDynamicLibrary(TDynamicLibrary &&Other) noexcept : FHandle(std::exchange(Other.FHandle, nullptr)) {}

TDynamicLibrary &TDynamicLibrary::operator=(TDynamicLibrary &&Other) noexcept
{
    if (this != &Other) {
        Free();
        FHandle = std::exchange(Other.FHandle, nullptr);
    }
    return *this;
}

bool TDynamicLibrary::Load(const std::string &FileName, std::string *Error)
{
    Free();
    // A library that is missing or cannot be loaded must not bring up the
    // system's error box in a service's process: the failure is reported
    // here instead. The mode is the calling thread's and is put back.
    DWORD OldMode = 0;
    const BOOL ModeSet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &OldMode);
    HMODULE Module = ::LoadLibraryA(FileName.c_str());
    const DWORD Code = ::GetLastError();
    if (ModeSet)
        ::SetThreadErrorMode(OldMode, nullptr);
    FHandle = Module;
    if (FHandle != nullptr)
        return true;
    if (Error != nullptr)
        *Error = "Unable to load library \"" + FileName + "\": " + SystemErrorMessage(Code);
    return false;
}

void *TDynamicLibrary::Symbol(const char *Name) const noexcept
{
    if (FHandle == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(::GetProcAddress(AsModule(FHandle), Name));
}

void *TDynamicLibrary::Symbol(const char *Name, std::string *Error) const
{
    if (FHandle == nullptr) {
        if (Error != nullptr)
            *Error = std::string("Unable to find symbol \"") + Name + "\": no library is loaded";
        return nullptr;
    }
    void *Address = reinterpret_cast<void *>(::GetProcAddress(AsModule(FHandle), Name));
    if (Address == nullptr && Error != nullptr)
        *Error = std::string("Unable to find symbol \"") + Name + "\": " + SystemErrorMessage(::GetLastError());
    return Address;
}

void TDynamicLibrary::Free() noexcept
{
    if (FHandle != nullptr) {
        ::FreeLibrary(AsModule(FHandle));
        FHandle = nullptr;
    }
}

} // namespace kelm
