// The database components without a server: the parameter list, its DPB and
// the composition of the client's error messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "db/ib/IB.h"
#include "db/ib/IBDatabase.h"
#include "db/ib/IBIntf.h"

namespace {

using kelm::BuildDPB;
using kelm::TIBParams;

// Checks the parameter block, the list it is built from and the texts made of client messages,
// each against values worked out by hand. The block tests fill a TIBParams, pass it to BuildDPB
// and compare the bytes with Version1 followed by one Item per line of the list. An item is a code
// byte, a length byte and the value, so Item holds only for values of up to 255 bytes; a longer
// one would wrap its length. The message tests go from a status vector to its codes and messages,
// and from these to one text.
std::string Item(char Code, const std::string &Value)
{
    return std::string(1, Code) + std::string(1, static_cast<char>(static_cast<unsigned char>(Value.size()))) + Value;
}

// The byte 1 that opens each expected block. It is there even when the list is empty, so an empty
// list does not give an empty block.
const std::string Version1(1, '\x01');

struct TDPBCase {
    const char *Title;
    std::vector<std::string> Lines;
    std::string Expected;
};

TEST(IBDPB, BuildsTheBlockFromTheLinesInListOrder)
{
    // The longest value whose size still fits the single length byte; the refusal test below goes
    // one byte further.
    const std::string Long255(255, 'p');
    // Worked through for " User_Name =bob": the blanks around the name are dropped, the name
    // selects code 28, and the block is the bytes 1, 28, 3 and then "bob". Blanks in a value are
    // kept, as the " a=b = c " case shows.
    const TDPBCase Cases[] = {
        {"no lines", {}, Version1},
        {"the three settings",
         {"User_Name=SYSDBA", "Password=masterkey", "lc_ctype=WIN1251"},
         Version1 + Item(28, "SYSDBA") + Item(29, "masterkey") + Item(48, "WIN1251")},
        {"list order, not item order",
         {"lc_ctype=UTF8", "password=x", "USER_NAME=u"},
         Version1 + Item(48, "UTF8") + Item(29, "x") + Item(28, "u")},
        {"value after the first '=' passed whole",
         {"Password= a=b = c "},
         Version1 + Item(29, " a=b = c ")},
        {"blanks around the name", {" User_Name =bob"}, Version1 + Item(28, "bob")},
        {"a value of 255 bytes", {"Password=" + Long255}, Version1 + Item(29, Long255)},
        {"bytes above 127 unchanged", {"User_Name=\xC0\xFF"}, Version1 + Item(28, "\xC0\xFF")},
    };
    for (const TDPBCase &Case : Cases) {
        TIBParams Params;
        for (const std::string &Line : Case.Lines)
            Params.Add(Line);
        EXPECT_EQ(BuildDPB(Params), Case.Expected) << Case.Title;
    }
}

// Each list starts with a valid User_Name line, so the refusal must come from the second line and
// a good item before it does not hide it.
TEST(IBDPB, RefusesWhatTheBlockCannotCarry)
{
    struct TCase {
        std::string Line;
        std::string MessagePart;
    };
    const std::string Secret(256, 's');
    const TCase Cases[] = {
        {"Password=" + Secret, "\"Password\" is longer than 255 bytes"},
        {"lc_ctype=" + std::string(300, 'x'), "\"lc_ctype\" is longer than 255 bytes"},
        {"role=admin", "Unknown database parameter \"role\""},
    };
    for (const TCase &Case : Cases) {
        TIBParams Params;
        Params.Add("User_Name=u");
        Params.Add(Case.Line);
        try {
            BuildDPB(Params);
            // Reached only when nothing was thrown. The line is cut to 20 characters to keep the
            // failure message short.
            ADD_FAILURE() << Case.Line.substr(0, 20) << " was accepted";
        } catch (const kelm::EIBClientError &E) {
            const std::string Message = E.what();
            EXPECT_NE(Message.find(Case.MessagePart), std::string::npos) << Message;
            // Looking for 16 characters of the 256 also catches a message that quotes the value
            // only in part.
            EXPECT_EQ(Message.find(Secret.substr(0, 16)), std::string::npos) << "the value must not be shown";
        }
    }
}

// The connection's attach adds its connect timeout after the lines, in
// whole seconds rounded up, little-endian.
TEST(IBDPB, EndsWithTheConnectTimeoutInWholeSeconds)
{
    struct TCase {
        std::chrono::milliseconds Timeout;
        std::string Seconds;
    };
    const TCase Cases[] = {
        {std::chrono::milliseconds(3000), std::string("\x03\x00\x00\x00", 4)},
        {std::chrono::milliseconds(2001), std::string("\x03\x00\x00\x00", 4)},
        {std::chrono::milliseconds(1), std::string("\x01\x00\x00\x00", 4)},
        {std::chrono::milliseconds(300000), std::string("\x2C\x01\x00\x00", 4)},
    };
    TIBParams Params;
    Params.Add("User_Name=u");
    for (const TCase &Case : Cases)
        EXPECT_EQ(BuildDPB(Params, Case.Timeout), Version1 + Item(28, "u") + Item(57, Case.Seconds))
            << Case.Timeout.count() << " ms";
}

// The settings go into the list as DBOpen puts them there: an empty value
// leaves its line out, so no item is sent for it.
TEST(IBDPB, EmptyValuesLeaveTheirLinesOut)
{
    struct TCase {
        const char *User;
        const char *Password;
        const char *Charset;
        std::string Expected;
    };
    const TCase Cases[] = {
        {"", "", "", Version1},
        {"", "pw", "", Version1 + Item(29, "pw")},
        {"u", "", "WIN1251", Version1 + Item(28, "u") + Item(48, "WIN1251")},
    };
    for (const TCase &Case : Cases) {
        TIBParams Params;
        Params.Add("User_Name=stale");
        Params.Clear();
        // An empty value adds no line: "", "pw", "" leaves only the password, and the block is the
        // bytes 1, 29, 2 and then "pw".
        Params.SetValue("User_Name", Case.User);
        Params.SetValue("Password", Case.Password);
        Params.SetValue("lc_ctype", Case.Charset);
        EXPECT_EQ(BuildDPB(Params), Case.Expected);
    }
}

// Names match regardless of case. Setting USER_NAME replaces the User_Name line in its place and
// takes over the new spelling, so the order of the items in the block does not change. A removed
// name reads as an empty string.
TEST(IBDPB, SetValueReplacesRemovesAndReads)
{
    TIBParams Params;
    Params.SetValue("User_Name", "a");
    Params.SetValue("Password", "p=q");
    Params.SetValue("USER_NAME", "b");
    EXPECT_EQ(Params.Lines(), (std::vector<std::string>{"USER_NAME=b", "Password=p=q"}));
    EXPECT_EQ(Params.Value("password"), "p=q");
    Params.SetValue("user_name", "");
    EXPECT_EQ(Params.Lines(), (std::vector<std::string>{"Password=p=q"}));
    EXPECT_EQ(Params.Value("User_Name"), "");
}

// CR LF is put between two messages only where the first does not already end in a line feed. One
// full stop is taken off the end of the whole text: "Two stops.." keeps one, and the stop of an
// inner message stays.
TEST(IBErrorMessage, JoinsMessagesOnLinesOfTheirOwn)
{
    struct TCase {
        std::vector<std::string> Messages;
        std::string Expected;
    };
    const TCase Cases[] = {
        {{}, ""},
        {{"one"}, "one"},
        {{"one", "two", "three"}, "one\r\ntwo\r\nthree"},
        {{"ends in LF\n", "next"}, "ends in LF\nnext"},
        {{"ends in CR LF\r\n", "next"}, "ends in CR LF\r\nnext"},
        {{"Final stop."}, "Final stop"},
        {{"Inner stop.", "last."}, "Inner stop.\r\nlast"},
        {{"Two stops.."}, "Two stops."},
        {{"."}, ""},
    };
    for (const TCase &Case : Cases)
        EXPECT_EQ(kelm::ComposeIBErrorMessage(Case.Messages), Case.Expected);
}

// A status vector as the client fills it, interpreted by the client library
// itself: a file name far longer than any fixed message buffer comes back
// whole.
TEST(IBErrorMessage, InterpretsAStatusVectorWithALongFileName)
{
    kelm::LoadIBClientLibrary();
    // The status vector below holds only a pointer to these characters, so the string must live
    // until the vector has been interpreted.
    const std::string FileName = "/tmp/" + std::string(3000, 'd') + "/missing.fdb";
    constexpr intptr_t ArgEnd = 0, ArgGds = 1, ArgString = 2, ArgUnix = 7;
    constexpr intptr_t IoError = 335544344, IoOpenError = 335544734, Login = 335544472;
    // Tags and values alternate until ArgEnd. The two strings after IoError are its arguments: the
    // operation and the file name that its message quotes.
    const intptr_t Status[] = {ArgGds,   IoError,     ArgString, reinterpret_cast<intptr_t>("open"),
                               ArgString, reinterpret_cast<intptr_t>(FileName.c_str()),
                               ArgGds,   IoOpenError, ArgUnix,   2,
                               ArgGds,   Login,       ArgEnd};

    // Only values tagged ArgGds count as codes; the strings and the system error 2 are passed
    // over.
    EXPECT_EQ(kelm::StatusVectorCodes(Status), (std::vector<int64_t>{IoError, IoOpenError, Login}));

    const std::vector<std::string> Messages = kelm::InterpretStatusVector(Status);
    // Three codes give four messages, because the system error 2 gets a message of its own.
    ASSERT_EQ(Messages.size(), 4u);
    EXPECT_EQ(Messages[0], "I/O error during \"open\" operation for file \"" + FileName + "\"");
    EXPECT_EQ(Messages[1], "Error while trying to open file");
    EXPECT_EQ(Messages[2], "No such file or directory");

    const std::string Text = kelm::ComposeIBErrorMessage(Messages);
    EXPECT_EQ(Text.substr(0, Messages[0].size() + 2), Messages[0] + "\r\n");
    // The expected ending is 16 characters long, hence the 16 here; the two must change together.
    EXPECT_EQ(Text.substr(Text.size() - 16), "a Firebird login") << "the final full stop is removed";
}

} // namespace
