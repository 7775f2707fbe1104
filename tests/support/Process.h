// The running test program as a process: its number and the memory it
// holds, which only the system can tell (Process_posix.cpp,
// Process_win32.cpp).
#pragma once

namespace kelm::test {

// The process's number.
unsigned long ProcessId();

// The process's resident memory in bytes; -1 where the system gives no
// figure.
long long ResidentBytes();
// The bytes that the C library's allocator has handed out and not had back,
// over all its arenas; -1 where it gives no figure.
long long HeapBytesInUse();
// Why the memory figures of this build say nothing of the module's own use
// and are not compared ("sanitizer build": the sanitizer's allocator keeps
// freed memory aside and adds shadow memory), or nullptr where they do.
const char *MemoryFiguresCaveat();

} // namespace kelm::test
