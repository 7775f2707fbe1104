#include "platform/ModuleInfo.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace kelm {

namespace {

// An object of this unit: dladdr on its address names the file this code
// was loaded from.
const char ModuleAnchor = 0;

// The target of the symbolic link Link, or empty.
std::string ReadLink(const char *Link)
{
    std::string Buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t Length = ::readlink(Link, Buffer.data(), Buffer.size());
        if (Length < 0)
            return {};
        if (static_cast<std::size_t>(Length) < Buffer.size()) {
            Buffer.resize(static_cast<std::size_t>(Length));
            return Buffer;
        }
        Buffer.resize(Buffer.size() * 2);
    }
}

// The canonical absolute form of Name, or empty when it cannot be resolved.
std::string RealPath(const char *Name)
{
    const std::unique_ptr<char, decltype(&std::free)> Resolved(::realpath(Name, nullptr), &std::free);
    return Resolved ? std::string(Resolved.get()) : std::string();
}

// The file mapped at Address, as the kernel records it in /proc/self/maps
// (always absolute), or empty.
std::string MappedFileAt(uintptr_t Address)
{
    std::ifstream Maps("/proc/self/maps");
    std::string Line;
    while (std::getline(Maps, Line)) {
        // start-end perms offset dev inode [path]
        std::istringstream Fields(Line);
        std::string Range, Perms, Offset, Device;
        unsigned long long Inode = 0;
        if (!(Fields >> Range >> Perms >> Offset >> Device >> Inode))
            continue;
        const std::size_t Dash = Range.find('-');
        if (Dash == std::string::npos)
            continue;
        const uintptr_t Start = std::stoull(Range.substr(0, Dash), nullptr, 16);
        const uintptr_t End = std::stoull(Range.substr(Dash + 1), nullptr, 16);
        if (Address < Start || Address >= End)
            continue;
        std::string Path;
        std::getline(Fields >> std::ws, Path);
        return !Path.empty() && Path.front() == '/' ? Path : std::string();
    }
    return {};
}

} // namespace

std::string ModuleFullPath()
{
    try {
        Dl_info Info{};
        link_map *Map = nullptr;
        if (::dladdr1(&ModuleAnchor, &Info, reinterpret_cast<void **>(&Map), RTLD_DL_LINKMAP) == 0)
            return {};
        // The main program has an empty name in its link map.
        if (Map != nullptr && (Map->l_name == nullptr || Map->l_name[0] == '\0'))
            return HostExeFullPath();
        const char *Name = Map != nullptr ? Map->l_name : Info.dli_fname;
        if (Name == nullptr || Name[0] == '\0')
            return {};
        // A library opened by a relative name keeps that name; the kernel's
        // record of the mapping does not depend on the current folder.
        if (Name[0] != '/') {
            const std::string Mapped = MappedFileAt(reinterpret_cast<uintptr_t>(Info.dli_fbase));
            if (!Mapped.empty()) {
                std::string Resolved = RealPath(Mapped.c_str());
                return Resolved.empty() ? Mapped : Resolved;
            }
        }
        return RealPath(Name);
    } catch (...) {
        return {};
    }
}

std::string HostExeFullPath()
{
    try {
        return ReadLink("/proc/self/exe");
    } catch (...) {
        return {};
    }
}

long CurrentProcessId() noexcept
{
    return static_cast<long>(::getpid());
}

} // namespace kelm
