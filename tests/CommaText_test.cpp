// Splitting a request text into items and looking up name=value items.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rtl/StringList.h"

namespace kelm {
namespace {

using namespace std::string_view_literals;
using Items = std::vector<std::string>;

Items ItemsOf(std::string_view Text)
{
    TStringList List;
    List.SetCommaText(Text);
    Items Result;
    for (std::size_t I = 0; I < List.Count(); ++I)
        Result.push_back(List[I]);
    return Result;
}

// Shows control characters and bytes from 128 up as \xNN in failure messages.
std::string Visible(std::string_view Text)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string Result;
    for (char C : Text) {
        const unsigned char Code = static_cast<unsigned char>(C);
        if (Code < 32 || Code >= 127) {
            Result += "\\x";
            Result.push_back(Hex[Code >> 4]);
            Result.push_back(Hex[Code & 15]);
        } else {
            Result.push_back(C);
        }
    }
    return Result;
}

TEST(CommaText, SplitsIntoItems)
{
    struct Case {
        std::string_view Text;
        Items Expected;
    };
    const Case Cases[] = {
        {"Node=17", {"Node=17"}},
        {"", {}},
        {"   ", {}},
        {"\t\r\n", {}},
        // commas, and blanks around them
        {"a=1,b=2", {"a=1", "b=2"}},
        {"a=1 , b=2", {"a=1", "b=2"}},
        {"  Node=17", {"Node=17"}},
        // a blank alone separates two items
        {"Node = 17", {"Node", "=", "17"}},
        {"Node=17 more text", {"Node=17", "more", "text"}},
        // empty items: leading comma, doubled commas, a comma at the very end
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {",,", {"", "", ""}},
        {",", {"", ""}},
        {"a,", {"a", ""}},
        {"a ,", {"a", ""}},
        {"a, ", {"a"}}, // the comma is not the last character
        // quoted items
        {"\"a=1,b\",Node=5", {"a=1,b", "Node=5"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"\"\"\"", {"\""}},
        {"\"\"", {""}},
        {"\"\",x", {"", "x"}},
        {"\"open, never closed", {"open, never closed"}},
        {"\"ends in a doubled quote\"\"", {"ends in a doubled quote\""}},
        {"\"ab\"cd", {"ab", "cd"}},  // text after the closing quote begins the next item
        {"\"ab\"\"cd", {"ab\"cd"}},
        {"\"ab\" \"cd\"", {"ab", "cd"}},
        {"a\"b\",c", {"a\"b\"", "c"}}, // a quote inside an unquoted item is ordinary
        // every code from 1 to 32 is a separator, also as a run
        {"a\tb\rc\nd", {"a", "b", "c", "d"}},
        {"a\x01" "b\x1f" "c\x7f" "d", {"a", "b", "c\x7f" "d"}},
        {"a\x01\x02\x03,\x04\x05" "b", {"a", "b"}},
        // codes from 128 to 255 are ordinary characters
        {"\xe9t\xe9=\xa0\xff,\x80", {"\xe9t\xe9=\xa0\xff", "\x80"}},
        {"a\xa0" "b", {"a\xa0" "b"}},
        // only the bytes before the first zero byte are read
        {"Node=5\0Node=6"sv, {"Node=5"}},
        {"\0Node=6"sv, {}},
        {"a,\0b"sv, {"a", ""}},
        {"\"a\0b\""sv, {"a"}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE("text \"" + Visible(C.Text) + "\"");
        EXPECT_EQ(ItemsOf(C.Text), C.Expected);
    }
}

TEST(CommaText, ReplacesEarlierItems)
{
    TStringList List;
    List.SetCommaText("Node=1,a,b");
    List.SetCommaText("x=2");
    ASSERT_EQ(List.Count(), 1u);
    EXPECT_EQ(List[0], "x=2");
    EXPECT_EQ(List.Values("Node"), "");
}

TEST(CommaText, LooksUpValues)
{
    struct Case {
        std::string_view Text;
        std::string_view Name;
        std::string_view Expected;
    };
    const Case Cases[] = {
        {"Node=17", "Node", "17"},
        {"node=17", "Node", "17"},
        {"NODE=17", "Node", "17"},
        {"a=1,Node=17,b=2", "Node", "17"},
        {"Node=17 rest", "Node", "17"},
        {"Node=17,Node=18", "Node", "17"}, // the first match wins
        {"Node=17 Node=18", "Node", "17"},
        {"Node=,Node=18", "Node", ""},     // an empty value still matches first
        {"Node=1=2", "Node", "1=2"},       // the name ends at the first '='
        {"Node==5", "Node", "=5"},
        {"\"a=1,b\",Node=5", "Node", "5"},
        {"\"Node=1,2\"", "Node", "1,2"},
        {"\"Node=a \"\"b\"\"\"", "Node", "a \"b\""},
        // the whole name must match
        {"Node = 17", "Node", ""},
        {"Nodes=5", "Node", ""},
        {"Nod=5", "Node", ""},
        {"xNode=5", "Node", ""},
        {"\"Node =5\"", "Node", ""},
        {"\" Node=5\"", "Node", ""},
        // items without '=' take no part, even when they equal the name
        {"Node,Node=3", "Node", "3"},
        {"", "Node", ""},
        {"a=1,b=2", "Node", ""},
        // nothing after a zero byte is searched
        {"x=1\0Node=6"sv, "Node", ""},
        {"Node=5\0"sv "6", "Node", "5"},
        // ASCII letters only fold: other bytes compare as they are
        {"\xc9t\xe9=1", "\xc9t\xe9", "1"},
        {"\xe9t\xe9=1", "\xc9t\xe9", ""},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE("text \"" + Visible(C.Text) + "\", name \"" + Visible(C.Name) + "\"");
        TStringList List;
        List.SetCommaText(C.Text);
        EXPECT_EQ(List.Values(C.Name), C.Expected);
    }
}

} // namespace
} // namespace kelm
