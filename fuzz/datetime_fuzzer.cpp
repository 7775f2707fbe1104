// The date/time pattern formatter, with any pattern and any field values.
//
// Input: 14 bytes of time fields (year, month, day, hour, minute, second,
// millisecond, each 16 bits), then text. Beyond not crashing:
// - no expansion is longer than 256 characters;
// - a double-quoted run expands to its text;
// - the module log's file-name pattern, built for a host folder and a module
//   file name taken from the text, expands to exactly that folder, "Logs/",
//   the day folder, the hour and that file name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/ModuleLogNames.h"
#include "rtl/FormatDateTime.h"

namespace {

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

std::string Padded(unsigned Value, std::size_t Width)
{
    std::string Digits = std::to_string(Value);
    if (Digits.size() < Width)
        Digits.insert(0, Width - Digits.size(), '0');
    return Digits;
}

std::string Cut(std::string Text)
{
    if (Text.size() > kelm::MaxDateTimeExpansion)
        Text.resize(kelm::MaxDateTimeExpansion);
    return Text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, std::size_t Size)
{
    constexpr std::size_t TimeBytes = 14;
    if (Size < TimeBytes)
        return 0;
    uint16_t Fields[7];
    std::memcpy(Fields, Data, TimeBytes);
    const kelm::TSystemTime Time{Fields[0], Fields[1], Fields[2], Fields[3], Fields[4], Fields[5], Fields[6]};
    const std::string_view Text(reinterpret_cast<const char *>(Data) + TimeBytes, Size - TimeBytes);

    Check(kelm::FormatDateTime(Text, Time).size() <= kelm::MaxDateTimeExpansion);

    std::string Literal(Text);
    std::erase(Literal, '"');
    Check(kelm::FormatDateTime("\"" + Literal + "\"", Time) == Cut(Literal));

    const std::size_t Zero = Text.find('\0');
    const std::string Folder(Text.substr(0, Zero));
    const std::string Module(Zero == std::string_view::npos ? std::string_view() : Text.substr(Zero + 1));
    const std::string Expected = Folder + "Logs/" + Padded(Time.Year, 4) + "_" + Padded(Time.Month, 2) + "_" +
                                 Padded(Time.Day, 2) + "/" + Padded(Time.Hour, 2) + "_" + Module + ".log";
    Check(kelm::FormatDateTime(kelm::ModuleLogPattern(Folder, Module), Time) == Cut(Expected));
    return 0;
}
