// One open POSIX file descriptor, for the platform layer's own files.
#pragma once

#include <unistd.h>

namespace kelm {

// Owns one open file descriptor. Close() reports the result of close; the
// destructor closes a descriptor still open and ignores the result (the data
// was handed to the system by write already).
class TFileDescriptor {
public:
    explicit TFileDescriptor(int Fd = -1) noexcept : FFd(Fd) {}
    ~TFileDescriptor()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFileDescriptor(const TFileDescriptor &) = delete;
    TFileDescriptor &operator=(const TFileDescriptor &) = delete;

    int Get() const noexcept { return FFd; }
    bool Valid() const noexcept { return FFd >= 0; }
    bool Close() noexcept
    {
        const int Fd = FFd;
        FFd = -1;
        return ::close(Fd) == 0;
    }

private:
    int FFd;
};

} // namespace kelm
