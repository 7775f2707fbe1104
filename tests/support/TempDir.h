// A fresh temporary folder, removed with everything in it at destruction.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelm::test {

class TTempDir {
public:
    TTempDir()
    {
        std::string Template = (std::filesystem::temp_directory_path() / "kelm-test-XXXXXX").string();
        if (mkdtemp(Template.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + Template);
        FPath = Template + "/";
    }
    ~TTempDir()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;

    // The folder, with a trailing '/'.
    const std::string &Path() const { return FPath; }
    std::string operator/(const std::string &Name) const { return FPath + Name; }

private:
    std::string FPath;
};

} // namespace kelm::test
