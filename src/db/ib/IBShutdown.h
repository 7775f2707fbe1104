// The rule of a connection being shut down, shared by the watchdog of its
// requests and by its connection attempts.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace kelm {

// Once begun, nothing on the connection (a request, a connection attempt)
// runs longer than the grace past the later of its own beginning and the
// shutdown's. A value: whoever keeps it guards it.
class TIBShutdown {
public:
    using TClock = std::chrono::steady_clock;

    void Begin(TClock::time_point At, std::chrono::milliseconds Grace) noexcept
    {
        FAt = At;
        FGrace = Grace;
    }

    // The latest end of something begun at Begun; none before the shutdown.
    std::optional<TClock::time_point> Bound(TClock::time_point Begun) const noexcept
    {
        if (!FAt)
            return std::nullopt;
        return std::max(Begun, *FAt) + FGrace;
    }

private:
    std::optional<TClock::time_point> FAt;
    std::chrono::milliseconds FGrace{};
};

} // namespace kelm
