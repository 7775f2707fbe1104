#include "platform/DynLib.h"

#include <dlfcn.h>

#include <utility>

namespace kelm {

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
    ::dlerror(); // forget an earlier, unrelated message
    FHandle = ::dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FHandle != nullptr)
        return true;
    if (Error != nullptr) {
        const char *Message = ::dlerror();
        *Error = "Unable to load library \"" + FileName + "\": " + (Message != nullptr ? Message : "unknown error");
    }
    return false;
}

void *TDynamicLibrary::Symbol(const char *Name) const noexcept
{
    return FHandle != nullptr ? ::dlsym(FHandle, Name) : nullptr;
}

void *TDynamicLibrary::Symbol(const char *Name, std::string *Error) const
{
    if (FHandle == nullptr) {
        if (Error != nullptr)
            *Error = std::string("Unable to find symbol \"") + Name + "\": no library is loaded";
        return nullptr;
    }
    ::dlerror();
    void *Address = ::dlsym(FHandle, Name);
    if (Address == nullptr && Error != nullptr) {
        const char *Message = ::dlerror();
        *Error = std::string("Unable to find symbol \"") + Name + "\": " + (Message != nullptr ? Message : "unknown error");
    }
    return Address;
}

void TDynamicLibrary::Free() noexcept
{
    if (FHandle != nullptr) {
        ::dlclose(FHandle);
        FHandle = nullptr;
    }
}

} // namespace kelm
