/*
 * Keeps connection settings as text lines and turns them into the byte block that the client
 * library takes when it attaches to a database. Edits and lookups work on the first line whose
 * name matches and leave the order of the other lines alone. The block is built afresh from all
 * lines on each call, in their order, and names and lengths are checked only then, so a wrong line
 * stays unnoticed in the list until that point.
 */
#include "db/ib/IBParams.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "db/ib/IB.h"
#include "db/ib/IBInternal.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

// Each item stores its length in a single byte, which holds at most 255.
constexpr std::size_t MaximumDPBValueLength = 255;

struct TDPBItem {
    const char *Name;
    unsigned char Code;
};

constexpr TDPBItem DPBItems[] = {
    {"user_name", isc_dpb_user_name},
    {"password", isc_dpb_password},
    {"lc_ctype", isc_dpb_lc_ctype},
};

std::string_view LineName(std::string_view Line) noexcept
{
    // A line without '=' is all name, since find then gives npos and substr runs to the end.
    return Line.substr(0, Line.find('='));
}

std::string_view TrimBlanks(std::string_view Text) noexcept
{
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
        Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t'))
        Text.remove_suffix(1);
    return Text;
}

} // namespace

void TIBParams::SetValue(std::string_view Name, std::string_view Value)
{
    auto Found = std::find_if(FLines.begin(), FLines.end(),
                              [Name](const std::string &Line) { return SameText(LineName(Line), Name); });
    if (Value.empty()) {
        if (Found != FLines.end())
            FLines.erase(Found);
        return;
    }
    // The line is put together before the list changes, so Name and Value may point into the very
    // line that is replaced.
    std::string Line;
    Line.reserve(Name.size() + 1 + Value.size());
    Line.append(Name).append(1, '=').append(Value);
    if (Found != FLines.end())
        *Found = std::move(Line);
    else
        FLines.push_back(std::move(Line));
}

std::string TIBParams::Value(std::string_view Name) const
{
    for (const std::string &Line : FLines) {
        if (SameText(LineName(Line), Name)) {
            const std::size_t Equals = Line.find('=');
            return Equals == std::string::npos ? std::string() : Line.substr(Equals + 1);
        }
    }
    return std::string();
}

std::string BuildDPB(const TIBParams &Params, std::optional<std::chrono::milliseconds> ConnectTimeout)
{
    std::string DPB(1, static_cast<char>(isc_dpb_version1));
    for (const std::string &Line : Params.Lines()) {
        const std::size_t Equals = Line.find('=');
        const std::string_view Name = TrimBlanks(std::string_view(Line).substr(0, Equals));
        const std::string_view Value =
            Equals == std::string::npos ? std::string_view() : std::string_view(Line).substr(Equals + 1);
        const auto Item = std::find_if(std::begin(DPBItems), std::end(DPBItems),
                                       [Name](const TDPBItem &Known) { return SameText(Known.Name, Name); });
        if (Item == std::end(DPBItems))
            throw EIBClientError("Unknown database parameter \"" + std::string(Name) + "\"");
        if (Value.size() > MaximumDPBValueLength)
            throw EIBClientError("The value of database parameter \"" + std::string(Name) + "\" is longer than " +
                                 std::to_string(MaximumDPBValueLength) + " bytes");
        DPB.push_back(static_cast<char>(Item->Code));
        DPB.push_back(static_cast<char>(static_cast<unsigned char>(Value.size())));
        DPB.append(Value);
    }
    if (ConnectTimeout) {
        // Rounding up keeps a short timeout from becoming 0: 1500 ms gives 2 seconds, and 1 ms
        // gives 1.
        const auto Seconds = static_cast<uint32_t>(std::chrono::ceil<std::chrono::seconds>(*ConnectTimeout).count());
        DPB.push_back(static_cast<char>(isc_dpb_connect_timeout));
        DPB.push_back(static_cast<char>(sizeof Seconds));
        // Lowest byte first, whatever the machine's own order: 300 seconds become 0x2C, 0x01,
        // 0x00, 0x00.
        for (std::size_t Byte = 0; Byte < sizeof Seconds; ++Byte)
            DPB.push_back(static_cast<char>((Seconds >> (8 * Byte)) & 0xFFu));
    }
    return DPB;
}

} // namespace kelm
