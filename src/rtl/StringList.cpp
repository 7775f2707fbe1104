/*
 * Splits comma text into items and finds them by position or by the name before an equals sign.
 * The characters of the items lie end to end in one string, while a list of entries tells where
 * each item lies. Parsing clears the old content and passes each item through Add, which keeps
 * text, entries and count in step.
 */
#include "rtl/StringList.h"

#include <stdexcept>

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

void TStringList::Clear() noexcept
{
    FText.clear();
    FEntries.clear();
    FCount = 0;
}

void TStringList::Add(std::string_view Item)
{
    if (FText.size() + Item.size() > UINT32_MAX)
        throw std::length_error("TStringList: the items exceed 4 GiB");
    // Neighbouring empty items share one entry of Length 0, whose Begin is then their number and
    // not an offset: "a,,,b" gives {0,1}, {2,0}, {1,1} and a count of 4.
    if (Item.empty()) {
        if (!FEntries.empty() && FEntries.back().Length == 0)
            ++FEntries.back().Begin;
        else
            FEntries.push_back({1, 0});
    } else {
        FEntries.push_back({static_cast<uint32_t>(FText.size()), static_cast<uint32_t>(Item.size())});
        FText.append(Item);
    }
    ++FCount;
}

std::string TStringList::operator[](std::size_t Index) const
{
    for (const TEntry &Entry : FEntries) {
        const std::size_t Items = Entry.Length == 0 ? Entry.Begin : 1;
        // In "a,,,b" index 3 falls to 2 after "a" and to 0 after the two empty items, which leaves
        // "b".
        if (Index < Items)
            return Entry.Length == 0 ? std::string() : FText.substr(Entry.Begin, Entry.Length);
        Index -= Items;
    }
    throw std::out_of_range("TStringList: index out of range");
}

void TStringList::SetCommaText(std::string_view Text)
{
    Clear();
    const std::size_t ZeroByte = Text.find('\0');
    if (ZeroByte != std::string_view::npos)
        Text = Text.substr(0, ZeroByte);
    if (Text.size() > UINT32_MAX)
        throw std::length_error("TStringList: the text exceeds 4 GiB");
    // Decoding only ever shortens an item.
    FText.reserve(Text.size());

    const std::size_t N = Text.size();
    std::size_t I = 0;
    auto SkipBlanks = [&] {
        while (I < N && IsBlankOrControl(Text[I]))
            ++I;
    };

    SkipBlanks();
    std::string Item;
    while (I < N) {
        // Quotes count only at the start of an item, and a doubled one inside stands for one
        // character; an unclosed item runs to the end.
        if (Text[I] == QuoteChar) {
            Item.clear();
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
            Add(Item);
        } else {
            // Blanks end an item as commas do, so "a b" gives two. An empty item means a comma
            // stands at I, and the step past it below keeps the loop moving.
            const std::size_t Start = I;
            while (I < N && !IsSeparator(Text[I]))
                ++I;
            Add(Text.substr(Start, I - Start));
        }

        SkipBlanks();
        if (I < N && Text[I] == Delimiter) {
            // A comma as the very last character adds an empty item: "a," gives two.
            if (I + 1 == N)
                Add({});
            ++I;
            SkipBlanks();
        }
    }
}

std::string TStringList::Values(std::string_view Name) const
{
    for (const TEntry &Entry : FEntries) {
        if (Entry.Length == 0)
            continue;
        const std::string_view Item(FText.data() + Entry.Begin, Entry.Length);
        const std::size_t Equals = Item.find('=');
        if (Equals == std::string_view::npos)
            continue;
        // The first match wins; a missing name and an empty value give the same result.
        if (SameText(Item.substr(0, Equals), Name))
            return std::string(Item.substr(Equals + 1));
    }
    return {};
}

} // namespace kelm
