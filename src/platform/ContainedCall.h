// A call into code that is not the module's own (the host's callback),
// from which an exception that the system carries through that code (a
// Windows structured exception) comes back as a result instead of going on
// through the module's frames, which cannot handle it.
#pragma once

#include <cstdint>

namespace kelm {

using TContainedFunction = void (*)(void *Context);

// Calls Function(Context) on the calling thread and returns true when it
// returned. Returns false, with the exception's code in Code, when an
// exception that software raised of its own accord ended it: any code with
// the customer bit set or of the success severity, such as the language
// exceptions of other runtimes (RaiseException with Object Pascal's or
// Visual C++'s code). The frames of Function are then unwound, their own
// handlers run for the unwind, and the call returns here. An exception
// that the code inside handles itself never reaches this call. Every other
// exception goes on as it would without it: a C++ exception that the
// module's runtime can take (on POSIX systems every one; on Windows one
// with GCC's codes, which a MinGW-w64 runtime throws on 64-bit) passes on
// to the caller's C++ handlers, and the system's own codes (an access
// violation among them, see the README) go to the process's
// unhandled-exception handling.
bool CallContained(TContainedFunction Function, void *Context, uint32_t &Code);

} // namespace kelm
