// What tests, benchmarks and fuzz targets hand a module: command buffers,
// the "[DB]" settings text, the demo task database and what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/plugin.h"

namespace kelm::test {

// A command buffer: the type byte, then Text.
std::string CommandBuffer(uint8_t Type, std::string_view Text);
// A setup request: type 1, then Text.
inline std::string Request(std::string_view Text)
{
    return CommandBuffer(KELM_COMMAND_SETUP_REQUEST, Text);
}

// The "[DB]" section of a module's settings file. A key left unset is not
// written, so the module reads its default for it; one set to "" is
// written empty.
struct TDBSection {
    std::string DBFile{};
    std::optional<std::string> DBUser{};
    std::optional<std::string> DBPass{};
    std::optional<std::string> DBLang{};
    std::optional<int32_t> DBTime{};
    std::optional<bool> Protocol{};
};
// The section's text, its keys in the module's order.
std::string SettingsText(const TDBSection &Section);

// One entry of a task list.
struct TDemoRow {
    int CallNode, KelmType, KelmNode, KelmTaskId;
};
// The entries of Node in the demo database (examples/kelm-demo.sql), in row
// order: three for 17, one for 18, fifty for 20, none for other nodes.
std::vector<TDemoRow> DemoRows(int Node);
// What a reply puts behind the request it answers:
// ",CALLNODE=…,KELMTYPE=…,KELMNODE=…,KELMTASKID=…".
std::string ReplyValues(const TDemoRow &Row);
// The replies that the demo database gives to Received, a request for Node:
// one per entry, or Received once when Node has none.
std::vector<std::string> DemoReplies(const std::string &Received, int Node);

// The script of the demo database (examples/kelm-demo.sql).
std::string DemoSql();
// The text of tests/sql/Name (e.g. "kelm_rows.sql"). Both throw
// std::runtime_error when the file cannot be read.
std::string TestSql(const std::string &Name);

} // namespace kelm::test
