// What the module's load and unload hooks may do on this system, and the
// reference that keeps the module loaded while an instance of it runs.
//
// POSIX: the unload hook runs at dlclose or at the process's exit, with the
// other threads still running, and stops an instance the host left running
// (joining its worker). Windows: the unload hook runs inside DllMain under
// the loader lock, where no thread can end (a thread's end takes the loader
// lock) and so none can be joined; at a process's exit the other threads
// have already been ended wherever they were, their locks possibly held.
// There an instance holds a reference to the module, so that a FreeLibrary
// of the host's never unmaps the code its worker runs, and at the process's
// exit the unload hook does nothing. An unload there also gives back what
// the thread library linked into the module keeps for the unloading thread
// (a thread handle, an event, a TLS index), which it would otherwise leave
// behind at every unload.
#pragma once

namespace kelm {

// True while the process is exiting with this module still loaded, on a
// system where the unload hook must then leave every object alone (its
// threads are gone). False on POSIX.
bool ProcessIsExiting() noexcept;

// Whether the load hook may load a library and call into it (POSIX), or
// must leave that to the module's first use from outside the hook: under
// Windows' loader lock loading a library is not allowed, and a thread that
// a library's call starts (a name lookup's) cannot run until the hook has
// returned.
bool LoadLibrariesInLoadHook() noexcept;
// Whether the unload hook may unload a library (POSIX); on Windows the
// library is left loaded instead (FreeLibrary is not allowed under the
// loader lock), its reference dropped only at the process's end.
bool FreeLibrariesInUnloadHook() noexcept;

// Keeps the module loaded from Acquire to Release (nothing on POSIX). Held
// by the running instance; released only by a thread of the host that still
// has the module loaded (Finalize_Plugin), never by the unload hook.
class TModuleReference {
public:
    // False when the reference cannot be taken.
    bool Acquire() noexcept;
    void Release() noexcept;

private:
    void *FModule = nullptr;
};

} // namespace kelm
