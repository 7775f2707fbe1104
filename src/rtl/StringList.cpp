#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr char Delimiter = ',';
constexpr char QuoteChar = '"';

// Codes 1 to 32: the blank and the control characters. Codes 128 to 255 are
// ordinary characters, so the test is made on the unsigned code.
bool IsBlankOrControl(char C) noexcept
{
    const unsigned char Code = static_cast<unsigned char>(C);
    return Code >= 1 && Code <= 32;
}

bool IsSeparator(char C) noexcept
{
    return C == Delimiter || IsBlankOrControl(C);
}

} // namespace

void TStringList::SetCommaText(std::string_view Text)
{
    FItems.clear();
    const std::size_t ZeroByte = Text.find('\0');
    if (ZeroByte != std::string_view::npos)
        Text = Text.substr(0, ZeroByte);

    const std::size_t N = Text.size();
    std::size_t I = 0;
    auto SkipBlanks = [&] {
        while (I < N && IsBlankOrControl(Text[I]))
            ++I;
    };

    SkipBlanks();
    while (I < N) {
        std::string Item;
        if (Text[I] == QuoteChar) {
            ++I;
            while (I < N) {
                if (Text[I] == QuoteChar) {
                    if (I + 1 < N && Text[I + 1] == QuoteChar) {
                        Item.push_back(QuoteChar);
                        I += 2;
                        continue;
                    }
                    ++I;
                    break;
                }
                Item.push_back(Text[I++]);
            }
        } else {
            const std::size_t Start = I;
            while (I < N && !IsSeparator(Text[I]))
                ++I;
            Item.assign(Text.substr(Start, I - Start));
        }
        FItems.push_back(std::move(Item));

        SkipBlanks();
        if (I < N && Text[I] == Delimiter) {
            if (I + 1 == N)
                FItems.emplace_back();
            ++I;
            SkipBlanks();
        }
    }
}

std::string TStringList::Values(std::string_view Name) const
{
    for (const std::string &Item : FItems) {
        const std::size_t Equals = Item.find('=');
        if (Equals == std::string::npos)
            continue;
        if (SameText(std::string_view(Item).substr(0, Equals), Name))
            return Item.substr(Equals + 1);
    }
    return {};
}

} // namespace kelm
