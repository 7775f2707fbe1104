// The date/time formatter of the log file names and time stamps.
#include <gtest/gtest.h>

#include <string>

#include "platform/Clock.h"
#include "rtl/FormatDateTime.h"

namespace kelm {
namespace {

// 16:05:09.042 on 2 June 2017.
constexpr TSystemTime June2 = {2017, 6, 2, 16, 5, 9, 42};
// 00:00:00.000 on 1 January 1999: every field at its smallest.
constexpr TSystemTime NewYear = {1999, 1, 1, 0, 0, 0, 0};
// 23:59:59.999 on 31 December 2099: every field at its largest.
constexpr TSystemTime YearEnd = {2099, 12, 31, 23, 59, 59, 999};

TEST(FormatDateTime, ExpandsPatterns)
{
    // The test program runs in the C locale, whose time separator is ':'.
    ASSERT_EQ(TimeSeparator(), ':');

    struct Case {
        const char *Pattern;
        TSystemTime Time;
        const char *Expected;
    };
    const Case Cases[] = {
        // every token, zero-padded
        {"YYYY", June2, "2017"},
        {"MM", June2, "06"},
        {"DD", June2, "02"},
        {"HH", June2, "16"},
        {"NN", June2, "05"},
        {"SS", June2, "09"},
        {"ZZZ", June2, "042"},
        {"YYYY MM DD HH NN SS ZZZ", NewYear, "1999 01 01 00 00 00 000"},
        {"YYYY MM DD HH NN SS ZZZ", YearEnd, "2099 12 31 23 59 59 999"},
        // letters count regardless of case, also mixed within a token
        {"yyyy-mm-dd hh.nn.ss.zzz", June2, "2017-06-02 16.05.09.042"},
        {"yYyY mM dD Hh nN Ss zZz", June2, "2017 06 02 16 05 09 042"},
        // the colon is the time separator; other characters are copied
        {"HH:NN", June2, "16:05"},
        {" ._/\\-+#,;", June2, " ._/\\-+#,;"},
        // letters that begin no token are copied, and so is a token's rest
        {"Y M D H N S Z", June2, "Y M D H N S Z"},
        {"ABC", June2, "ABC"},
        {"HHH", June2, "16H"},
        {"MMM", June2, "06M"},
        {"YYYYY", June2, "2017Y"},
        {"ZZZZ", June2, "042Z"},
        // literal runs in either kind of quote lose their quotes and keep everything else
        {"\"YYYY:HH\"", June2, "YYYY:HH"},
        {"'YYYY:HH'", June2, "YYYY:HH"},
        {"\"it's\"HH", June2, "it's16"},
        {"'say \"HH\"'HH", June2, "say \"HH\"16"},
        {"\"\"HH''NN", June2, "1605"},
        {"HH\"_\"NN'_'SS", June2, "16_05_09"},
        // an unclosed run lasts to the end of the pattern
        {"HH\"NN:SS", June2, "16NN:SS"},
        {"HH'", June2, "16"},
        {"", June2, ""},
        // the two patterns the module uses
        {"HH:NN:SS.ZZZ ", June2, "16:05:09.042 "},
        {"HH:NN:SS.ZZZ ", YearEnd, "23:59:59.999 "},
        {"\"/srv/host/Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_KELMSetup.so.log\"", June2,
         "/srv/host/Logs/2017_06_02/16_KELMSetup.so.log"},
        {"\"/srv/host/Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_KELMSetup.so.log\"", NewYear,
         "/srv/host/Logs/1999_01_01/00_KELMSetup.so.log"},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(FormatDateTime(C.Pattern, C.Time), C.Expected) << "pattern " << C.Pattern;
}

TEST(FormatDateTime, TimeStampIsThirteenCharacters)
{
    EXPECT_EQ(FormatDateTime("HH:NN:SS.ZZZ ", GetLocalTime()).size(), 13u);
}

TEST(FormatDateTime, ExpansionStopsAt256Characters)
{
    const std::string Folder(250, 'a');
    struct Case {
        std::string Pattern;
        std::string Expected;
    };
    const Case Cases[] = {
        // exactly at the limit, and one past it
        {"\"" + std::string(256, 'b') + "\"", std::string(256, 'b')},
        {"\"" + std::string(257, 'b') + "\"", std::string(256, 'b')},
        {std::string(300, '-'), std::string(256, '-')},
        // a token that straddles the limit is cut in its middle
        {"\"" + Folder + "\"YYYY\"_\"MM", Folder + "2017_0"},
        {"\"" + Folder + "\"HH:NN:SS", Folder + "16:05:"},
        // a literal that fills the expansion leaves no room for what follows
        {"\"/srv/" + Folder + "/\"YYYY", "/srv/" + Folder + "/"},
    };
    for (const Case &C : Cases) {
        const std::string Result = FormatDateTime(C.Pattern, June2);
        EXPECT_EQ(Result.size(), std::min(C.Expected.size(), MaxDateTimeExpansion));
        EXPECT_EQ(Result, C.Expected) << "pattern " << C.Pattern;
    }
}

} // namespace
} // namespace kelm
