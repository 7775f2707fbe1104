// The connection's parameter list and the database parameter block made of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// The connection's parameter list: lines "name=value".
class TIBParams {
public:
    void Clear() noexcept { FLines.clear(); }
    void Add(std::string Line) { FLines.push_back(std::move(Line)); }
    // Sets the line of Name (the first whose name equals Name without regard
    // to ASCII case) to Name=Value, appending it when there is none. An empty
    // Value removes the line instead.
    void SetValue(std::string_view Name, std::string_view Value);
    // Everything after the first '=' of the line of Name; empty when none.
    std::string Value(std::string_view Name) const;
    const std::vector<std::string> &Lines() const noexcept { return FLines; }

private:
    std::vector<std::string> FLines;
};

// The database parameter block for Params: isc_dpb_version1, then per line
// the item code, one length byte and the value's bytes. The name (before the
// first '=', blanks around it ignored) is looked up lower-cased among
// "user_name", "password" and "lc_ctype"; the value is the rest of the line,
// unchanged. Throws EIBClientError for an unknown name and for a value longer
// than 255 bytes (the message names the line, never its value). With a
// ConnectTimeout, isc_dpb_connect_timeout follows: the whole seconds that
// cover it, as a 4-byte little-endian integer (the client bounds its wait for
// the server's first answer by it).
std::string BuildDPB(const TIBParams &Params, std::optional<std::chrono::milliseconds> ConnectTimeout = std::nullopt);

} // namespace kelm
