#include "rtl/FormatDateTime.h"

#include <algorithm>
#include <array>

namespace kelm {

namespace {

// Appends Value in decimal with leading zeros to at least Width digits.
void AppendPadded(std::string &Out, unsigned Value, std::size_t Width)
{
    std::array<char, 8> Digits{};
    std::size_t Count = 0;
    do {
        Digits[Count++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0 && Count < Digits.size());
    for (std::size_t I = Count; I < Width; ++I)
        Out.push_back('0');
    while (Count > 0)
        Out.push_back(Digits[--Count]);
}

char UpperAscii(char C) noexcept
{
    return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

// True when Pattern at Pos starts with Token (upper case) in any letter case.
bool StartsWithToken(std::string_view Pattern, std::size_t Pos, std::string_view Token) noexcept
{
    if (Pattern.size() - Pos < Token.size())
        return false;
    for (std::size_t I = 0; I < Token.size(); ++I)
        if (UpperAscii(Pattern[Pos + I]) != Token[I])
            return false;
    return true;
}

struct TToken {
    std::string_view Text;
    std::size_t Width;
    uint16_t TSystemTime::*Field;
};

// Tried in this order at every position outside literal runs.
constexpr std::array<TToken, 7> Tokens{{
    {"YYYY", 4, &TSystemTime::Year},
    {"MM", 2, &TSystemTime::Month},
    {"DD", 2, &TSystemTime::Day},
    {"HH", 2, &TSystemTime::Hour},
    {"NN", 2, &TSystemTime::Minute},
    {"SS", 2, &TSystemTime::Second},
    {"ZZZ", 3, &TSystemTime::Milliseconds},
}};

} // namespace

// A letter that begins none of the tokens (a lone Y or Z, an M standing
// alone, AM/PM) is copied unchanged like any other character; MM always
// means the month.
std::string FormatDateTime(std::string_view Pattern, const TSystemTime &Time, std::size_t MaxLength)
{
    std::string Out;
    Out.reserve(std::min(MaxLength, Pattern.size() + 16));
    std::size_t Pos = 0;
    while (Pos < Pattern.size() && Out.size() < MaxLength) {
        const char C = Pattern[Pos];
        if (C == '"' || C == '\'') {
            const std::size_t Close = Pattern.find(C, Pos + 1);
            const std::size_t End = Close == std::string_view::npos ? Pattern.size() : Close;
            Out.append(Pattern.substr(Pos + 1, End - Pos - 1));
            Pos = Close == std::string_view::npos ? Pattern.size() : Close + 1;
            continue;
        }
        if (C == ':') {
            Out.push_back(TimeSeparator());
            ++Pos;
            continue;
        }
        bool Matched = false;
        for (const TToken &Token : Tokens) {
            if (StartsWithToken(Pattern, Pos, Token.Text)) {
                AppendPadded(Out, Time.*Token.Field, Token.Width);
                Pos += Token.Text.size();
                Matched = true;
                break;
            }
        }
        if (!Matched) {
            Out.push_back(C);
            ++Pos;
        }
    }
    if (Out.size() > MaxLength)
        Out.resize(MaxLength);
    return Out;
}

} // namespace kelm
