// Whether a program's standard error is a terminal (for a progress line
// that only a person watching should see).
#pragma once

namespace kelm {

// True when the process's standard error is a terminal. Never throws.
bool StderrIsTerminal() noexcept;

} // namespace kelm
