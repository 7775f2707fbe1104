// SetThreadDescription exists from Windows 10 1607 on (and in recent Wine):
// looked up, not imported, so that the module loads on older systems too.
#include "platform/ThreadName.h"

#include <windows.h>

#include <cwchar>

namespace kelm {

void NameCurrentThread(const char *Name) noexcept
{
    using TSetThreadDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    const HMODULE Kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (Kernel == nullptr)
        return;
    const auto Set = reinterpret_cast<TSetThreadDescription>(
        reinterpret_cast<void (*)()>(::GetProcAddress(Kernel, "SetThreadDescription")));
    if (Set == nullptr)
        return;
    wchar_t Wide[16] = {};
    for (std::size_t I = 0; I + 1 < sizeof Wide / sizeof Wide[0] && Name[I] != '\0'; ++I)
        Wide[I] = static_cast<unsigned char>(Name[I]);
    Set(::GetCurrentThread(), Wide);
}

} // namespace kelm
