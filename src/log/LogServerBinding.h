// When the module log binds its log-server client library.
#pragma once

namespace kelm {

// When the module log binds the log-server library that the host's INI
// file names for the module: at its creation, or at its first line; and
// whether it unloads the library at its end (else the library stays loaded
// until the process ends).
struct TLogServerBinding {
    bool AtCreation = true;
    bool UnloadAtEnd = true;
};

} // namespace kelm
