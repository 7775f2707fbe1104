// What tests, benchmarks and fuzz targets hand a module: command buffers,
// marker requests, the "[DB]" settings text, the task databases the tests
// answer from and what they answer.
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

// A marker request's text (after the type byte): a setup request for node
// 99 that names Tag. The arrival of its first reply means that everything
// queued before it has been answered.
std::string MarkerText(const std::string &Tag);
// The start of every reply to the marker request whose text is Marker.
std::string MarkerReply(const std::string &Marker);
// True when Text, a reply, answers a marker request.
bool IsMarkerReply(std::string_view Text);
// A text no other test of any process sends: for a marker, or a request
// whose log line a test looks for.
std::string UniqueTag();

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
// The section's text, its keys in the module's order, each line ended with
// LineEnd.
std::string SettingsText(const TDBSection &Section, std::string_view LineEnd = "\n");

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

// The databases that setup requests are answered from in the end-to-end
// tests: the demo database, and the rows database (tests/sql/kelm_rows.sql):
// four fixed rows for any node, whose KELMTYPE values show the 16-bit wrap
// and whose KELMNODE and KELMTASKID the ends of the 32-bit range.
enum class TFixture { Demo, Rows };
// The entries of Node in Fixture, in row order.
std::vector<TDemoRow> FixtureRows(TFixture Fixture, int Node);
// The replies that Fixture gives to Received, a request for Node: one per
// entry, or Received once when Node has none.
std::vector<std::string> FixtureReplies(TFixture Fixture, const std::string &Received, int Node);

// The script of the demo database (examples/kelm-demo.sql).
std::string DemoSql();
// The text of tests/sql/Name (e.g. "kelm_rows.sql"). Both throw
// std::runtime_error when the file cannot be read.
std::string TestSql(const std::string &Name);

} // namespace kelm::test
