// What a module finds on the host's side when it is loaded by a test program:
// the host's INI file, and a log-server client library in the host
// executable's folder. The host is the running test program; each object
// removes its file at destruction.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kelm/logserver.h"
#include "support/ModuleLogs.h"
#include "support/Process.h"

namespace kelm::test {

// The host's INI file, the test program's full name with its extension
// (where it has one) changed to ".ini", holding Content.
class THostIni {
public:
    explicit THostIni(const std::string &Content)
    {
        std::ofstream Out(Path(), std::ios::binary | std::ios::trunc);
        Out << Content;
        if (!Out)
            throw std::runtime_error("cannot write " + Path());
    }
    ~THostIni()
    {
        std::error_code Ignored;
        std::filesystem::remove(Path(), Ignored);
    }
    THostIni(const THostIni &) = delete;
    THostIni &operator=(const THostIni &) = delete;

    static std::string Path() { return ProgramDir() + std::filesystem::path(ProgramName()).stem().string() + ".ini"; }

    // The "Debug" section naming LogServerName for the module file ModuleFile.
    static std::string DebugSection(const std::string &ModuleFile, const std::string &LogServerName)
    {
        return "[Debug]\n" + ModuleFile + "=" + LogServerName + "\n";
    }
};

// A copy of the library file Library in the test program's folder, under the
// name the module loads. The copy is put in place by a rename, so a library
// that the process still has mapped from an earlier copy is never changed.
class THostFolderLibrary {
public:
    explicit THostFolderLibrary(const std::string &Library)
    {
        const std::string Staging = Path() + "." + std::to_string(ProcessId()) + ".new";
        std::filesystem::copy_file(Library, Staging, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(Staging, Path());
    }
    ~THostFolderLibrary() { Remove(); }
    THostFolderLibrary(const THostFolderLibrary &) = delete;
    THostFolderLibrary &operator=(const THostFolderLibrary &) = delete;

    static std::string Path() { return ProgramDir() + KELM_LOGSERVER_LIBRARY; }
    // Removes the library from the test program's folder, when it is there.
    static void Remove()
    {
        std::error_code Ignored;
        std::filesystem::remove(Path(), Ignored);
    }
};

} // namespace kelm::test
