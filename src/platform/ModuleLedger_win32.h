// The Windows module's record of the system objects that its own code
// makes and has not given back: TLS indices, events, semaphores and the
// handles it duplicates into this process. Part of the module alone, whose
// link routes every call of its code (the runtime libraries linked
// statically into it among them) to these functions through the module's
// own import table (ld's --wrap of the imports' __imp_ pointers, set in
// src/CMakeLists.txt).
#pragma once

namespace kelm {

// Frees every TLS index and closes every handle that the record holds:
// what the module's code made and never gave back itself (the C++ thread
// library keeps a TLS index, the locks of its static objects and each
// thread's record of its own until the process ends). Called once at the
// module's unload, after its last static destructor, when no code of the
// module runs on any thread and none will again: nothing that the record
// holds is in use then. Later calls of the wrapped functions go straight to
// the system.
void ReleaseModuleLedger() noexcept;

} // namespace kelm
