// A fresh temporary folder, removed with everything in it at destruction.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/Paths.h"
#include "support/Process.h"

namespace kelm::test {

class TTempDir {
public:
    // Makes "kelm-test-<process>-<n>-<salt>" in the system's folder of
    // temporary files; the salt, drawn once a process, keeps the folder of an
    // earlier process of the same number (Wine reuses them soon) from being
    // taken again.
    // Throws std::runtime_error when no folder can be made.
    TTempDir()
    {
        static std::atomic<unsigned> Counter{0};
        static const unsigned Salt = std::random_device{}();
        const std::filesystem::path Base = std::filesystem::temp_directory_path();
        for (int Try = 0; Try < 100; ++Try) {
            const std::filesystem::path Dir = Base / ("kelm-test-" + std::to_string(ProcessId()) + "-" +
                                                      std::to_string(++Counter) + "-" + std::to_string(Salt));
            std::error_code Error;
            if (std::filesystem::create_directory(Dir, Error)) {
                // Only its owner may look into it, as with mkdtemp.
                std::filesystem::permissions(Dir, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, Error);
                FPath = Dir.string() + kelm::PathDelimiter();
                return;
            }
        }
        throw std::runtime_error("cannot create a folder in " + Base.string());
    }
    ~TTempDir()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;

    // The folder, with the system's path delimiter at its end.
    const std::string &Path() const { return FPath; }
    std::string operator/(const std::string &Name) const { return FPath + Name; }

private:
    std::string FPath;
};

} // namespace kelm::test
