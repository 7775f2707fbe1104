#include "support/TestData.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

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

std::string SettingsText(const TDBSection &Section)
{
    std::string Text = "[DB]\nDBFile=" + Section.DBFile + "\n";
    const auto Key = [&](const char *Name, const std::optional<std::string> &Value) {
        if (Value)
            Text += std::string(Name) + "=" + *Value + "\n";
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
    switch (Node) {
    case 17:
        return {{17, 2, 305, 812}, {17, 1, 306, 813}, {17, 4, 410, 900}};
    case 18:
        return {{18, 3, 501, 1001}};
    case 20: {
        std::vector<TDemoRow> Rows;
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
    return ",CALLNODE=" + std::to_string(Row.CallNode) + ",KELMTYPE=" + std::to_string(Row.KelmType) +
           ",KELMNODE=" + std::to_string(Row.KelmNode) + ",KELMTASKID=" + std::to_string(Row.KelmTaskId);
}

std::vector<std::string> DemoReplies(const std::string &Received, int Node)
{
    std::vector<std::string> Replies;
    for (const TDemoRow &Row : DemoRows(Node))
        Replies.push_back(Received + ReplyValues(Row));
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
