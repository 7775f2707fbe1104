/*
 * Builds the inputs given to a module and the replies expected back. CommandBuffer puts the type
 * byte in front of a text, and the marker functions build on it to make requests whose replies can
 * be told from others. SettingsText writes the settings section. FixtureRows picks the rows for a
 * node, and FixtureReplies joins each to the request, which gives the exact texts to compare with.
 * SourceFile reads the database scripts from the source tree.
 */
#include "support/TestData.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "support/Process.h"

namespace kelm::test {

namespace {

std::string SourceFile(const std::string &Name)
{
    const std::string Path = std::string(KELM_SOURCE_DIR) + "/" + Name;
    std::ifstream In(Path, std::ios::binary);
    if (!In)
        throw std::runtime_error("cannot read " + Path);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

} // namespace

std::string CommandBuffer(uint8_t Type, std::string_view Text)
{
    std::string Buffer(1, static_cast<char>(Type));
    Buffer.append(Text);
    return Buffer;
}

std::string MarkerText(const std::string &Tag)
{
    return "Node=99,Marker=" + Tag;
}

std::string MarkerReply(const std::string &Marker)
{
    return CommandBuffer(KELM_COMMAND_SETUP_REQUEST, Marker);
}

bool IsMarkerReply(std::string_view Text)
{
    // An empty tag leaves the part common to all markers: the type byte, then "Node=99,Marker=". A
    // shorter Text compares unequal, as substr stops at its end.
    const std::string Start = MarkerReply(MarkerText(""));
    return Text.substr(0, Start.size()) == Start;
}

std::string UniqueTag()
{
    static std::atomic<int> Counter{0};
    const auto Now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The counter separates calls within one millisecond; process number and time separate
    // processes. The x between the numbers keeps 1 and 23 apart from 12 and 3.
    return std::to_string(ProcessId()) + "x" + std::to_string(Now.count()) + "x" + std::to_string(++Counter);
}

std::string SettingsText(const TDBSection &Section, std::string_view LineEnd)
{
    // DBFile has no unset state, so its line is written even when it is empty.
    std::string Text = "[DB]" + std::string(LineEnd) + "DBFile=" + Section.DBFile + std::string(LineEnd);
    const auto Key = [&](const char *Name, const std::optional<std::string> &Value) {
        if (Value)
            Text += std::string(Name) + "=" + *Value + std::string(LineEnd);
    };
    Key("DBUser", Section.DBUser);
    Key("DBPass", Section.DBPass);
    Key("DBLang", Section.DBLang);
    if (Section.DBTime)
        Key("DBTime", std::to_string(*Section.DBTime));
    if (Section.Protocol)
        Key("Protocol", std::string(*Section.Protocol ? "1" : "0"));
    return Text;
}

std::vector<TDemoRow> DemoRows(int Node)
{
    // These rows must agree with examples/kelm-demo.sql, in order as well, because replies are
    // compared as ordered lists.
    switch (Node) {
    case 17:
        return {{17, 2, 305, 812}, {17, 1, 306, 813}, {17, 4, 410, 900}};
    case 18:
        return {{18, 3, 501, 1001}};
    case 20: {
        std::vector<TDemoRow> Rows;
        // Types run from 1 to 5 in turn: I = 7 gives type 3, node 2007 and task 5007.
        for (int I = 0; I < 50; ++I)
            Rows.push_back({20, I % 5 + 1, 2000 + I, 5000 + I});
        return Rows;
    }
    default:
        return {};
    }
}

std::string ReplyValues(const TDemoRow &Row)
{
    // The leading comma lets the values follow the request text directly.
    return ",CALLNODE=" + std::to_string(Row.CallNode) + ",KELMTYPE=" + std::to_string(Row.KelmType) +
           ",KELMNODE=" + std::to_string(Row.KelmNode) + ",KELMTASKID=" + std::to_string(Row.KelmTaskId);
}

std::vector<std::string> DemoReplies(const std::string &Received, int Node)
{
    return FixtureReplies(TFixture::Demo, Received, Node);
}

std::vector<TDemoRow> FixtureRows(TFixture Fixture, int Node)
{
    if (Fixture == TFixture::Demo)
        return DemoRows(Node);
    return {{Node, 4464, 101, 1001},
            {Node, -1, 102, 1002},
            {Node, -2, 103, 1003},
            {Node, 7, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}};
}

std::vector<std::string> FixtureReplies(TFixture Fixture, const std::string &Received, int Node)
{
    std::vector<std::string> Replies;
    for (const TDemoRow &Row : FixtureRows(Fixture, Node))
        Replies.push_back(Received + ReplyValues(Row));
    // Reached only for the demo database, as the other fixture has four rows for any node. With a
    // row, as for node 18, the one reply is Received followed by
    // ",CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001".
    if (Replies.empty())
        Replies.push_back(Received);
    return Replies;
}

std::string DemoSql()
{
    return SourceFile("examples/kelm-demo.sql");
}

std::string TestSql(const std::string &Name)
{
    return SourceFile("tests/sql/" + Name);
}

} // namespace kelm::test
