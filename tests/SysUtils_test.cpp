// Text-to-integer conversion, Format and file-name parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Paths.h"
#include "rtl/SysUtils.h"

namespace kelm {
namespace {

using namespace std::string_view_literals;

// None of the expected results equals this number, so finding it after a call shows that the
// output parameter was left alone.
constexpr int32_t Untouched = 424242;

// Runs each text through TryStrToInt and StrToIntDef. Decimal texts must fit the signed 32-bit
// range, while hexadecimal digits fill a 32-bit pattern that is then read as signed: 2147483648 is
// rejected, yet $80000000, the same bits, gives INT32_MIN. Negating that pattern wraps around to
// itself, and -$FFFFFFFF negates -1 and gives 1.
TEST(TryStrToInt, ConvertsOrRejects)
{
    struct Case {
        // A view rather than a C string, so that the row with an embedded zero byte keeps its full
        // length of 3.
        std::string_view Text;
        bool Valid;
        // Compared only when Valid is true; the 0 in the rejected rows is a filler.
        int32_t Expected;
    };
    const Case Cases[] = {
        // decimal, with and without sign
        {"17", true, 17},
        {"0", true, 0},
        {"-0", true, 0},
        {"-5", true, -5},
        {"+5", true, 5},
        {"011", true, 11}, // a leading 0 is not octal
        {"00017", true, 17},
        // the signed 32-bit range
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967296", false, 0},
        {"12345678901", false, 0},
        {"99999999999999999999999", false, 0},
        // every hexadecimal prefix, digits in either case
        {"$11", true, 17},
        {"x11", true, 17},
        {"X11", true, 17},
        {"0x11", true, 17},
        {"0X11", true, 17},
        {"$aBcD", true, 0xABCD},
        {"$0000000000011", true, 17}, // any number of leading zeros
        {"$7FFFFFFF", true, INT32_MAX},
        {"$80000000", true, INT32_MIN},
        {"$FFFFFFFF", true, -1},
        {"$000FFFFFFFF", true, -1},
        {"$1FFFFFFFF", false, 0},
        {"$100000000", false, 0},
        // a minus sign negates the 32-bit pattern
        {"-$10", true, -16},
        {"-0x10", true, -16},
        {"+x10", true, 16},
        {"-$FFFFFFFF", true, 1},
        {"-$80000000", true, INT32_MIN},
        // blanks only at the start, and only code 32
        {"   17", true, 17},
        {"  -17", true, -17},
        {"17 ", false, 0},
        {"\t17", false, 0},
        {"- 17", false, 0},
        {"$ 11", false, 0},
        // nothing may follow the digits
        {"17x", false, 0},
        {"1.5", false, 0},
        {"$11g", false, 0},
        {"0x1x", false, 0},
        {"17\0"sv, false, 0},
        // sign or prefix without digits, doubled signs and prefixes
        {"", false, 0},
        {" ", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"x", false, 0},
        {"0x", false, 0},
        {"-$", false, 0},
        {"++5", false, 0},
        {"+-5", false, 0},
        {"$-5", false, 0},
        {"$$5", false, 0},
        {"0x$5", false, 0},
        {"00x5", false, 0},
        {"abc", false, 0},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string("text \"") + std::string(C.Text) + "\"");
        int32_t Value = Untouched;
        EXPECT_EQ(TryStrToInt(C.Text, Value), C.Valid);
        EXPECT_EQ(Value, C.Valid ? C.Expected : Untouched);
        // The default is also the real result of $FFFFFFFF, so this check alone could not tell
        // success from failure there; the two above do.
        EXPECT_EQ(StrToIntDef(C.Text, -1), C.Valid ? C.Expected : -1);
    }
}

// Each row expands a pattern with a single argument. A width is a minimum, filled with blanks on
// the left and with the sign counted in: -42 in %8d gets five blanks before its three characters,
// and nine digits simply run over.
TEST(Format, ExpandsDirectives)
{
    struct Case {
        std::string_view Pattern;
        TFormatArg Arg;
        std::string_view Expected;
    };
    const Case Cases[] = {
        {"<%8d>", int64_t{0}, "<       0>"},
        {"<%8d>", int64_t{5}, "<       5>"},
        {"<%8d>", int64_t{1234}, "<    1234>"},
        {"<%8d>", int64_t{12345678}, "<12345678>"},
        {"<%8d>", int64_t{123456789}, "<123456789>"}, // wider when needed
        {"<%8d>", int64_t{-42}, "<     -42>"},       // minus sign first, then the digits
        {"<%8d>", int64_t{-12345678}, "<-12345678>"},
        {"%d", int64_t{-2147483648LL}, "-2147483648"},
        {"%d", int64_t{INT64_MIN}, "-9223372036854775808"},
        {"%1d", int64_t{-7}, "-7"},
        // a text is taken whole: zero bytes, percent signs and all
        {"MSG: %s", "Node=17"sv, "MSG: Node=17"},
        {"[%s]", "a\0b"sv, "[a\0b]"sv},
        {"[%s]", ""sv, "[]"},
        {"[%s]", "%d%s"sv, "[%d%s]"},
        {"%5s|", "ab"sv, "   ab|"},
        {"100%% of %d", int64_t{3}, "100% of 3"},
        {"%s%%", "x"sv, "x%"},
        // arguments beyond the directives are ignored
        {"plain", int64_t{1}, "plain"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string("pattern \"") + std::string(C.Pattern) + "\"");
        EXPECT_EQ(Format(C.Pattern, {C.Arg}), C.Expected);
    }

    // Arguments are taken from left to right, and only the first directive has a width: 15 gets
    // six blanks, -1 and 0 none.
    EXPECT_EQ(Format("<%8d> DBGetKELMListByCallNode(Node=%d):: Count=%d", {int64_t{15}, int64_t{-1}, int64_t{0}}),
              "<      15> DBGetKELMListByCallNode(Node=-1):: Count=0");
    EXPECT_EQ(Format("", {}), "");
}

TEST(Format, AppendsToWhatIsThere)
{
    // The length is given because the text ends in a zero byte: one control byte, six for Node=1
    // and the zero make 8.
    std::string Out("\x01Node=1\0", 8);
    AppendFormat(Out, ",A=%d,B=%s%%", {int64_t{-7}, std::string_view("x\0y", 3)});
    // To the 8 bytes already there come 5 for ,A=-7 then 3 for ,B= then 3 for the text around its
    // zero byte and 1 for the percent sign, 20 in all.
    EXPECT_EQ(Out, std::string("\x01Node=1\0,A=-7,B=x\0y%", 20));
}

TEST(Format, RejectsMismatches)
{
    struct Case {
        std::string_view Pattern;
        TFormatArg Arg;
    };
    // One argument is passed with each pattern, so the last row fails at its second %d, not at the
    // first.
    const Case Cases[] = {
        {"%d", "17"sv},      // text for %d
        {"%s", int64_t{17}}, // integer for %s
        {"%8d", "x"sv},
        {"%x", int64_t{17}}, // no such directive
        {"%u", int64_t{17}},
        {"%", int64_t{17}},  // directive cut off
        {"%8", int64_t{17}},
        {"%d %d", int64_t{17}}, // one argument short
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string("pattern \"") + std::string(C.Pattern) + "\"");
        EXPECT_THROW(Format(C.Pattern, {C.Arg}), std::invalid_argument);
    }
    EXPECT_THROW(Format("%s", {}), std::invalid_argument);
}

TEST(Paths, SplitsAndChangesExtensions)
{
    struct Case {
        const char *FileName;
        const char *Folder;
        const char *Name;
        const char *WithIni;
    };
    const Case Cases[] = {
        {"/srv/host/kelm-host", "/srv/host/", "kelm-host", "/srv/host/kelm-host.ini"},
        {"/srv/host/KELMSetup.so", "/srv/host/", "KELMSetup.so", "/srv/host/KELMSetup.ini"},
        {"/a.b/c", "/a.b/", "c", "/a.b/c.ini"},
        {"my.plugin.so", "", "my.plugin.so", "my.plugin.ini"},
        {"plain", "", "plain", "plain.ini"},
        {"dir/.hidden", "dir/", ".hidden", "dir/.ini"},
        {"name.", "", "name.", "name.ini"},
        {"/srv/host/", "/srv/host/", "", "/srv/host/.ini"},
        {"/", "/", "", "/.ini"},
        {"", "", "", ".ini"},
        // '\\' and ':' are ordinary characters here
        {"C:\\Service\\host.exe", "", "C:\\Service\\host.exe", "C:\\Service\\host.ini"},
        {"//double//slash.x", "//double//", "slash.x", "//double//slash.ini"},
    };
    for (const Case &C : Cases) {
        EXPECT_EQ(ExtractFilePath(C.FileName), C.Folder) << C.FileName;
        EXPECT_EQ(ExtractFileName(C.FileName), C.Name) << C.FileName;
        // Holds because the folder keeps its trailing slash and repeated slashes are not merged.
        EXPECT_EQ(ExtractFilePath(C.FileName) + ExtractFileName(C.FileName), C.FileName);
        EXPECT_EQ(ChangeFileExt(C.FileName, ".ini"), C.WithIni) << C.FileName;
    }
    EXPECT_EQ(ChangeFileExt("/srv/a.log", ""), "/srv/a");
    EXPECT_EQ(PathDelimiters(), "/");
}

} // namespace
} // namespace kelm
