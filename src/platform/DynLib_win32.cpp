#include "platform/DynLib.h"

#include <windows.h>

#include "platform/FileSystemNames_win32.h"
#include "platform/SystemError_win32.h"

namespace kelm {

void *TDynamicLibrary::OpenLibrary(const std::string &FileName, std::string *Error)
{
    // A library that is missing or cannot be loaded must not bring up the
    // system's error box in a service's process: the failure is reported
    // here instead. The mode is the calling thread's and is put back.
    DWORD OldMode = 0;
    const BOOL ModeSet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &OldMode);
    // The name is UTF-8, as every file name of the platform layer here.
    HMODULE Module = ::LoadLibraryW(WideName(FileName).c_str());
    const DWORD Code = ::GetLastError();
    if (ModeSet)
        ::SetThreadErrorMode(OldMode, nullptr);
    if (Module == nullptr && Error != nullptr)
        *Error = "Unable to load library \"" + FileName + "\": " + SystemErrorMessage(Code);
    return Module;
}

void *TDynamicLibrary::FindSymbol(void *Handle, const char *Name, std::string *Error)
{
    void *Address = reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(Handle), Name));
    if (Address == nullptr && Error != nullptr)
        *Error = std::string("Unable to find symbol \"") + Name + "\": " + SystemErrorMessage(::GetLastError());
    return Address;
}

void TDynamicLibrary::CloseLibrary(void *Handle) noexcept
{
    ::FreeLibrary(static_cast<HMODULE>(Handle));
}

} // namespace kelm
