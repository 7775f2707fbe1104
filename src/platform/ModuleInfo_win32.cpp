#include "platform/ModuleInfo.h"

#include <windows.h>

#include "platform/FileSystemNames_win32.h"

#undef ModuleFullPath

namespace kelm {

namespace {

// An object of this unit: the module whose image holds its address is the
// one this code is linked into.
const char ModuleAnchor = 0;

// Longest name that the system's long-path form allows.
constexpr DWORD MaxNameLength = 32768;

// The full file name of Module (nullptr: the process's executable) in
// UTF-8, whatever the ANSI code page, or empty. The buffer grows until the
// name fits: GetModuleFileNameW cuts a longer name and returns the buffer's
// size.
std::string ModuleFileNameOf(HMODULE Module)
{
    std::wstring Buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD Length = ::GetModuleFileNameW(Module, Buffer.data(), static_cast<DWORD>(Buffer.size()));
        if (Length == 0)
            return {};
        if (Length < Buffer.size()) {
            Buffer.resize(Length);
            return Utf8Name(Buffer);
        }
        if (Buffer.size() >= MaxNameLength)
            return {};
        Buffer.resize(Buffer.size() * 2);
    }
}

} // namespace

std::string ModuleFullPath()
{
    try {
        // The module's own handle, found from an address inside it; the
        // reference count is left alone, so nothing is to be released.
        HMODULE Module = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR>(&ModuleAnchor), &Module))
            return {};
        return ModuleFileNameOf(Module);
    } catch (...) {
        return {};
    }
}

std::string HostExeFullPath()
{
    try {
        return ModuleFileNameOf(nullptr);
    } catch (...) {
        return {};
    }
}

long CurrentProcessId() noexcept
{
    return static_cast<long>(::GetCurrentProcessId());
}

} // namespace kelm
