// What a module's load and unload hooks may do on this system, and the
// reference that keeps the module loaded while an instance of it runs. The
// module's lifetime (plugin/KELMModuleLifetime.cpp) follows these rules.
#pragma once

namespace kelm {

struct TModuleHookRules {
    // The load hook may load a library and call into it. Not on Windows:
    // loading a library is not allowed under the loader lock, and a thread
    // that a library's call starts (a name lookup's) cannot run until the
    // hook has returned.
    bool LoadHookLoadsLibraries;
    // The unload hook may stop an instance the host left running (joining
    // its worker) and unload libraries. Not on Windows: no thread can end
    // under the loader lock, and FreeLibrary is not allowed there; a running
    // instance holds a TModuleReference instead, so no unload comes while it
    // runs.
    bool UnloadHookWaits;
};

TModuleHookRules ModuleHookRules() noexcept;

// True while the process is exiting with this module still loaded, on a
// system where the unload hook must then leave every object alone (its
// threads are gone): set by the Windows module's DllMain
// (ModuleEntry_win32.cpp, part of the module alone). False on POSIX.
bool ProcessIsExiting() noexcept;

// Keeps the module loaded from Acquire to Release (nothing on POSIX). Held
// by the running instance; released only by a thread of the host that still
// has the module loaded (Finalize_Plugin), never by the unload hook.
class TModuleReference {
public:
    // False when the reference cannot be taken.
    bool Acquire() noexcept;
    void Release() noexcept;

private:
    [[maybe_unused]] void *FModule = nullptr; // none on POSIX
};

} // namespace kelm
