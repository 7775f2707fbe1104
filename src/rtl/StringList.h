// A list of texts with comma-text reading and name=value lookup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm {

class TStringList {
public:
    // Replaces the items by those of Text, split by comma-text rules: only
    // the bytes before the first zero byte count; separators are ',' and the
    // characters 1 to 32; a double-quoted item may hold separators and
    // doubled quotes; a comma at the very end adds an empty item.
    void SetCommaText(std::string_view Text);
    // The value of the first item "Name=value" whose name equals Name
    // without regard to ASCII case; empty when none matches.
    std::string Values(std::string_view Name) const;

    void Clear() noexcept { FItems.clear(); }
    std::size_t Count() const noexcept { return FItems.size(); }
    const std::string &operator[](std::size_t Index) const { return FItems[Index]; }
    void Add(std::string Item) { FItems.push_back(std::move(Item)); }

private:
    std::vector<std::string> FItems;
};

} // namespace kelm
