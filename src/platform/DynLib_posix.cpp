/*
 * Implements the library operations over dlopen, dlsym and dlclose. Pending dlerror text is
 * cleared before each open or lookup and read only after a null result, so the reported message
 * belongs to that call.
 */
#include "platform/DynLib.h"

#include <dlfcn.h>

namespace kelm {

void *TDynamicLibrary::OpenLibrary(const std::string &FileName, std::string *Error)
{
    ::dlerror(); // forget an earlier, unrelated message
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    void *Handle = ::dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr && Error != nullptr) {
        const char *Message = ::dlerror();
        *Error = "Unable to load library \"" + FileName + "\": " + (Message != nullptr ? Message : "unknown error");
    }
    return Handle;
}

void *TDynamicLibrary::FindSymbol(void *Handle, const char *Name, std::string *Error)
{
    ::dlerror();
    void *Address = ::dlsym(Handle, Name);
    if (Address == nullptr && Error != nullptr) {
        const char *Message = ::dlerror();
        *Error = std::string("Unable to find symbol \"") + Name + "\": " + (Message != nullptr ? Message : "unknown error");
    }
    return Address;
}

void TDynamicLibrary::CloseLibrary(void *Handle) noexcept
{
    ::dlclose(Handle);
}

} // namespace kelm
