// A list of texts with comma-text reading and name=value lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// The items are kept in one buffer, and a run of empty items as one entry,
// so that a list costs a small multiple of its text whatever the text holds
// (a text of nothing but commas included).
class TStringList {
public:
    // Replaces the items by those of Text, split by comma-text rules: only
    // the bytes before the first zero byte count; separators are ',' and the
    // characters 1 to 32; a double-quoted item may hold separators and
    // doubled quotes; a comma at the very end adds an empty item. Texts of
    // 4 GiB or more are not taken (std::length_error).
    void SetCommaText(std::string_view Text);
    // The value of the first item "Name=value" whose name equals Name
    // without regard to ASCII case; empty when none matches.
    std::string Values(std::string_view Name) const;

    void Clear() noexcept;
    std::size_t Count() const noexcept { return FCount; }
    // The item at Index (less than Count); walks the list.
    std::string operator[](std::size_t Index) const;
    void Add(std::string_view Item);

private:
    // An item's text in FText; an entry of Length 0 stands for Begin empty
    // items in a row.
    struct TEntry {
        uint32_t Begin;
        uint32_t Length;
    };

    std::string FText;
    std::vector<TEntry> FEntries;
    std::size_t FCount = 0;
};

} // namespace kelm
