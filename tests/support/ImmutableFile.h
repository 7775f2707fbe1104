// A file that nobody, root included, may change for a while.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kelm::test {

// Sets the file system's immutable flag on a file for the object's life
// time: no one, root included, may then change, replace or remove the file.
// Valid() is false when the file system or the process cannot set it.
class TImmutableFile {
public:
    explicit TImmutableFile(std::string Name) : FName(std::move(Name)) { FSet = SetFlag(true); }
    ~TImmutableFile()
    {
        if (FSet)
            SetFlag(false);
    }
    TImmutableFile(const TImmutableFile &) = delete;
    TImmutableFile &operator=(const TImmutableFile &) = delete;

    bool Valid() const { return FSet; }

private:
    bool SetFlag(bool On) const
    {
        const int Fd = ::open(FName.c_str(), O_RDONLY | O_CLOEXEC);
        if (Fd < 0)
            return false;
        int Flags = 0;
        bool Done = ::ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0;
        if (Done) {
            Flags = On ? (Flags | FS_IMMUTABLE_FL) : (Flags & ~FS_IMMUTABLE_FL);
            Done = ::ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0;
        }
        ::close(Fd);
        return Done;
    }

    std::string FName;
    bool FSet = false;
};

} // namespace kelm::test
