// Commands no host should send, through a loaded module: size zero, every
// type byte, payloads of a mebibyte, zero bytes and bytes above 127.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/FbTestServer.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace kelm::test;

namespace {

// Commands no host should send, against the demo database on the embedded
// engine: each is handled as any other command of its type.
class BadCommands : public ::testing::Test {
protected:
    // Each test gets a fresh fixture, hence its own module object. The database and the settings
    // file come before Init, because a start of the plug-in reads the settings.
    void SetUp() override
    {
        const std::string Database = Module.Dir() + "demo.fdb";
        CreateEmbeddedDatabase(Database, DemoSql());
        Module.WriteSettings(SettingsText(
            {.DBFile = Database, .DBUser = "SYSDBA", .DBPass = "", .DBLang = "WIN1251", .DBTime = 0}));
        Module.Init();
    }

    TTestModule Module;
};

TEST_F(BadCommands, SizeZeroDoesNothing)
{
    // The byte is that of an answered request, so a module that read it despite size 0 would
    // produce a reply.
    const char Byte = 1;
    EXPECT_EQ(Module.Command(1, nullptr, 0), 0);
    EXPECT_EQ(Module.Command(2, &Byte, 0), 0);
    ASSERT_TRUE(Module.WaitForQueue());
    EXPECT_TRUE(Answers(Module.Replies()).empty());
    EXPECT_EQ(CountContaining(Module.LogMessages(), "MSG:"), 1u) << "only the marker's line";
}

TEST_F(BadCommands, EveryTypeByteAloneAndWithAPayload)
{
    for (int Type = 0; Type < 256; ++Type) {
        const char Byte = static_cast<char>(Type);
        Module.Command(static_cast<uintptr_t>(Type + 1), &Byte, 1);
        // Built as a string of one byte, so type 0 stays in the payload as a real zero byte. The
        // sender numbers, offset by 1 and 1001, tell the two commands of a type apart.
        Module.Command(static_cast<uintptr_t>(Type + 1001), std::string(1, Byte) + "Node=17");
    }
    ASSERT_TRUE(Module.WaitForQueue());

    const std::vector<TAnswer> Got = Answers(Module.Replies());
    ASSERT_EQ(Got.size(), 2u) << "only type 1 is answered";
    EXPECT_EQ(Got[0].Sender, 2u);
    EXPECT_EQ(Got[0].Texts, std::vector<std::string>{"\x01"});
    EXPECT_EQ(Got[1].Sender, 1002u);
    EXPECT_EQ(Got[1].Texts, DemoReplies(Request("Node=17"), 17));

    const std::vector<std::string> Lines = Module.LogMessages();
    // Every type logs its text, so 256 lines have an empty one and 256 have Node=17; the unknown
    // line comes on top for the 254 types other than 1 and 2.
    EXPECT_EQ(CountLines(Lines, "MSG: "), 256u);
    EXPECT_EQ(CountLines(Lines, "MSG: Node=17"), 256u);
    for (int Type = 0; Type < 256; ++Type) {
        const std::size_t Expected = Type == 1 || Type == 2 ? 0 : 1;
        EXPECT_EQ(CountLines(Lines, "unknown msg: " + std::to_string(Type) + " = "), Expected) << Type;
        EXPECT_EQ(CountLines(Lines, "unknown msg: " + std::to_string(Type) + " = Node=17"), Expected) << Type;
    }
}

TEST_F(BadCommands, PayloadsOfOneMebibyte)
{
    const std::string Filler(1 << 20, 'z');
    const std::string Big = Request("Node=17," + Filler);
    Module.Command(1, Big);
    Module.Command(2, "\x07" + Filler);
    Module.Command(3, "\x02" + Filler);
    Module.Command(4, Request(Filler)); // one item of 1 MiB, no Node
    ASSERT_TRUE(Module.WaitForQueue());

    const std::vector<TAnswer> Got = Answers(Module.Replies());
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0].Sender, 1u);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both mebibyte texts on a failure.
    EXPECT_TRUE(Got[0].Texts == DemoReplies(Big, 17)) << "the 1 MiB request is not repeated whole";
    EXPECT_EQ(Got[1].Sender, 4u);
    EXPECT_TRUE(Got[1].Texts == std::vector<std::string>{Request(Filler)});
    for (const TReply &Reply : Module.Replies())
        EXPECT_EQ(Reply.Length, static_cast<int32_t>(Reply.Text.size()));

    // Each long line is cut to 8191 bytes and still ends with its line end.
    const std::string Log = Module.LogBytes();
    for (const std::string Start : {"MSG: Node=17,zzz", "unknown msg: 7 = zzz", "MSG: zzz"}) {
        std::size_t At = Log.find(Start);
        ASSERT_NE(At, std::string::npos) << Start;
        // Start may stand behind other text on its line, so the line's beginning is sought
        // backwards from it: just past the previous line end, or 0 on the log's first line.
        At = Log.rfind("\r\n", At);
        At = At == std::string::npos ? 0 : At + 2;
        // The count takes in the two bytes of the line end, which leaves 8189 for what stands
        // before it.
        EXPECT_EQ(Log.find("\r\n", At) + 2 - At, 8191u) << Start;
    }
}

TEST_F(BadCommands, ZeroBytesAndBytesAbove127)
{
    std::string High;
    for (int Byte = 128; Byte < 256; ++Byte)
        High.push_back(static_cast<char>(Byte));
    struct Case {
        std::string Payload;
        bool Rows; // answered with node 17's rows, else echoed
    };
    // Explicit lengths keep the zero bytes that a plain literal would end at. Rows need a Node
    // item with its number before the first zero byte: the first case has it, "\0Node=17" does
    // not. The literal "N\xf6" is split off because 'd' and 'e' would otherwise be read as further
    // hexadecimal digits.
    const Case Cases[] = {
        {std::string("Node=17\0", 8) + High + std::string("\0end", 4), true},
        {"Node=17," + High, true},
        {High + ",Node=17", true},
        {"Node=" + High, false},
        {"N\xf6" "de=17", false},
        {std::string("\0Node=17", 8), false},
        {std::string("\0", 1), false},
        {High + High, false},
    };
    uintptr_t Sender = 0;
    for (const Case &C : Cases)
        Module.Command(++Sender, Request(C.Payload));
    ASSERT_TRUE(Module.WaitForQueue());

    const std::vector<TAnswer> Got = Answers(Module.Replies());
    // Must stop the test on a mismatch, because the loop indexes Got by case.
    ASSERT_EQ(Got.size(), std::size(Cases));
    const std::vector<std::string> Lines = Module.LogMessages();
    for (std::size_t I = 0; I < std::size(Cases); ++I) {
        const Case &C = Cases[I];
        const std::string Received = Request(C.Payload);
        // Answers are expected in sending order, so case 0 has sender 1. An echo holds the whole
        // request, bytes after a zero included.
        EXPECT_EQ(Got[I].Sender, I + 1);
        EXPECT_EQ(Got[I].Texts, C.Rows ? DemoReplies(Received, 17) : std::vector<std::string>{Received}) << I;
        EXPECT_EQ(CountLines(Lines, "MSG: " + C.Payload), 1u) << I;
    }
}

} // namespace
