// Loading shared libraries at run time.
#pragma once

#include <string>

namespace kelm {

// One loaded library; unloads it when destroyed. Not copyable, movable.
class TDynamicLibrary {
public:
    TDynamicLibrary() = default;
    ~TDynamicLibrary();
    TDynamicLibrary(TDynamicLibrary &&Other) noexcept;
    TDynamicLibrary &operator=(TDynamicLibrary &&Other) noexcept;
    TDynamicLibrary(const TDynamicLibrary &) = delete;
    TDynamicLibrary &operator=(const TDynamicLibrary &) = delete;

    // Loads FileName through the system's search (a name with a path
    // delimiter is taken as a path). On failure returns false and, when
    // Error is given, stores the library's name and the system's message there.
    bool Load(const std::string &FileName, std::string *Error = nullptr);
    // The address of the exported symbol Name, or nullptr.
    void *Symbol(const char *Name) const noexcept;
    // The same; on failure stores, when Error is given, the symbol's name
    // and the system's message there.
    void *Symbol(const char *Name, std::string *Error) const;
    bool Loaded() const noexcept { return FHandle != nullptr; }
    // Unloads the library, when loaded.
    void Free() noexcept;
    // Forgets the library without unloading it: it stays in the process.
    void Release() noexcept { FHandle = nullptr; }

private:
    // Each system's part: the library FileName loaded, or nullptr with the
    // message at *Error (when given); the symbol Name of Handle, or nullptr
    // with the message at *Error; the library unloaded.
    static void *OpenLibrary(const std::string &FileName, std::string *Error);
    static void *FindSymbol(void *Handle, const char *Name, std::string *Error);
    static void CloseLibrary(void *Handle) noexcept;

    void *FHandle = nullptr;
};

// Loads FileName through the system's search; when that fails and FileName
// has no folder part, loads it from the host executable's folder. The result
// holds no library when both fail.
TDynamicLibrary LoadLibraryWithHostFallback(const std::string &FileName);

} // namespace kelm
