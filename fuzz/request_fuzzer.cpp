// The text of a setup request: its splitting into items, the lookup of the
// "Node" item and the conversion of its value.
//
// Beyond not crashing, each input must satisfy:
// - only the bytes before the first zero byte are split;
// - the items, written back as comma text with every item quoted, split
//   into the same items again;
// - the value found is the one of the first item whose name is "Node";
// - a converted value converts back from its decimal form, and a decimal
//   text without blanks, sign or leading zeros is its own decimal form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

namespace {

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

std::string Quoted(const std::string &Item)
{
    std::string Result = "\"";
    for (char C : Item) {
        Result.push_back(C);
        if (C == '"')
            Result.push_back('"');
    }
    return Result + "\"";
}

// The value of the first item with an equals sign whose name is Node
// without regard to ASCII case.
std::string FirstNodeValue(const kelm::TStringList &Items)
{
    for (std::size_t I = 0; I < Items.Count(); ++I) {
        const std::string &Item = Items[I];
        const std::size_t Equals = Item.find('=');
        if (Equals != std::string::npos && kelm::SameText(std::string_view(Item).substr(0, Equals), "Node"))
            return Item.substr(Equals + 1);
    }
    return {};
}

bool IsPlainDecimal(std::string_view Text)
{
    if (Text.empty() || Text.size() > 10 || (Text[0] == '0' && Text.size() > 1))
        return false;
    for (char C : Text)
        if (C < '0' || C > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, std::size_t Size)
{
    const std::string_view Text(reinterpret_cast<const char *>(Data), Size);

    kelm::TStringList Items;
    Items.SetCommaText(Text);

    kelm::TStringList BeforeZero;
    BeforeZero.SetCommaText(Text.substr(0, Text.find('\0')));
    Check(BeforeZero.Count() == Items.Count());
    for (std::size_t I = 0; I < Items.Count(); ++I)
        Check(BeforeZero[I] == Items[I]);

    std::string Rewritten;
    for (std::size_t I = 0; I < Items.Count(); ++I)
        Rewritten += (I == 0 ? "" : ",") + Quoted(Items[I]);
    kelm::TStringList Again;
    Again.SetCommaText(Rewritten);
    Check(Again.Count() == Items.Count());
    for (std::size_t I = 0; I < Items.Count(); ++I)
        Check(Again[I] == Items[I]);

    const std::string Value = Items.Values("Node");
    Check(Value == FirstNodeValue(Items));
    Check(Again.Values("Node") == Value);

    int32_t Node = 0;
    if (kelm::TryStrToInt(Value, Node)) {
        int32_t Back = 0;
        Check(kelm::TryStrToInt(std::to_string(Node), Back) && Back == Node);
        if (IsPlainDecimal(Value))
            Check(std::to_string(Node) == Value);
        Check(kelm::StrToIntDef(Value, -1) == Node);
    } else {
        Check(kelm::StrToIntDef(Value, -1) == -1);
        Check(!IsPlainDecimal(Value) || Value.size() == 10);
    }
    return 0;
}
