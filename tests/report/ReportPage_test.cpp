// kelm-report's page in a real browser: the program is run on the host
// folders that ReportTruth_test left (report-runs/, beside this program),
// and Debian's Chromium opens the page headless, from the file alone: the
// page must render with no console message (no script error, no resource
// it would fetch), and each chart must be drawn. The screenshot stays in
// the build folder (kelm-report-page.png beside this program).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ProgramFolder()
{
    return fs::canonical("/proc/self/exe").parent_path().string() + "/";
}

std::string ReadAll(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// Runs Command through the shell; its exit status.
int RunShell(const std::string &Command)
{
    const int Status = std::system(Command.c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string Quoted(const std::string &Text)
{
    std::string Out = "'";
    for (const char C : Text)
        Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Out + "'";
}

// Chromium, headless, in a profile folder of its own, bounded in time.
std::string Chromium(const std::string &Profile)
{
    return "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
           "--disable-background-networking --disable-sync --user-data-dir=" +
           Quoted(Profile) + " --enable-logging=stderr --v=0 ";
}

// The part of Dom from the chart Name's <svg> to its </svg>.
std::string Chart(const std::string &Dom, const std::string &Name)
{
    const std::size_t Begin = Dom.find("data-chart=\"" + Name + "\"");
    if (Begin == std::string::npos)
        return {};
    const std::size_t End = Dom.find("</svg>", Begin);
    return End == std::string::npos ? std::string() : Dom.substr(Begin, End - Begin);
}

std::size_t Occurrences(const std::string &Text, const std::string &Part)
{
    std::size_t N = 0;
    for (std::size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
        ++N;
    return N;
}

TEST(ReportPage, RendersInChromiumWithEveryChart)
{
    const std::string Folder = ProgramFolder();
    std::vector<std::string> Hosts;
    for (const auto &Entry : fs::directory_iterator(Folder + "report-runs"))
        if (Entry.is_directory())
            Hosts.push_back(Entry.path().string());
    ASSERT_GE(Hosts.size(), 3u) << "ReportTruth_test leaves its runs' logs in report-runs/";

    const std::string Page = Folder + "kelm-report-page.html";
    const std::string Json = Folder + "kelm-report-page.json";
    const std::string Summary = Folder + "kelm-report-page.txt";
    std::string Command = std::string(KELM_REPORT_PATH) + " --html " + Quoted(Page) + " --json " + Quoted(Json);
    for (const std::string &Host : Hosts)
        Command += " " + Quoted(Host);
    ASSERT_EQ(RunShell(Command + " > " + Quoted(Summary)), 0) << ReadAll(Summary);
    EXPECT_NE(ReadAll(Summary).find("setup requests "), std::string::npos);

    // Self-contained: nothing the page would load from elsewhere.
    const std::string Html = ReadAll(Page);
    for (const char *Outside : {"http://", "https://", "src=", "<link", "@import", "url("})
        EXPECT_EQ(Html.find(Outside), std::string::npos) << Outside;

    const std::string Profile = Folder + "chromium-profile";
    fs::remove_all(Profile);
    const std::string Dom = Folder + "kelm-report-page.dom.html";
    const std::string DomLog = Folder + "kelm-report-page.dom.log";
    ASSERT_EQ(RunShell(Chromium(Profile) + "--dump-dom " + Quoted("file://" + Page) + " > " + Quoted(Dom) + " 2> " +
                  Quoted(DomLog)),
              0)
        << ReadAll(DomLog);
    const std::string Rendered = ReadAll(Dom);
    // Chromium logs every console message of a page (a script error, a
    // resource that failed to load) as a CONSOLE line.
    EXPECT_EQ(ReadAll(DomLog).find("CONSOLE"), std::string::npos) << ReadAll(DomLog);

    // Each chart is in the rendered document, with what it draws.
    const std::string Requests = Chart(Rendered, "requests");
    EXPECT_GE(Occurrences(Requests, "<rect"), 3u) << "bars of requests";
    EXPECT_NE(Requests.find("fill=\"#2e7d32\""), std::string::npos) << "answered requests";
    const std::string Latency = Chart(Rendered, "latency");
    EXPECT_EQ(Occurrences(Latency, "<polyline"), 4u) << "p50, p90, p99 and max";
    EXPECT_GE(Occurrences(Latency, "<circle"), 1u);
    const std::string Timeline = Chart(Rendered, "timeline");
    EXPECT_NE(Timeline.find("fill=\"#66bb6a\""), std::string::npos) << "a connected period";
    EXPECT_NE(Timeline.find("fill=\"#e53935\""), std::string::npos) << "a failing period";
    EXPECT_NE(Timeline.find("fill=\"#fb8c00\""), std::string::npos) << "a fail-fast window";
    EXPECT_NE(Timeline.find("fill=\"#8e24aa\""), std::string::npos) << "a stall";
    EXPECT_NE(Rendered.find("Not understood"), std::string::npos) << "the page is there to its end";

    const std::string Shot = Folder + "kelm-report-page.png";
    const std::string ShotLog = Folder + "kelm-report-page.png.log";
    fs::remove(Shot);
    ASSERT_EQ(RunShell(Chromium(Profile) + "--hide-scrollbars --window-size=1280,2400 --screenshot=" + Quoted(Shot) + " " +
                  Quoted("file://" + Page) + " 2> " + Quoted(ShotLog)),
              0)
        << ReadAll(ShotLog);
    const std::string Png = ReadAll(Shot);
    ASSERT_GT(Png.size(), 10000u);
    EXPECT_EQ(Png.substr(1, 3), "PNG");
    EXPECT_EQ(ReadAll(ShotLog).find("CONSOLE"), std::string::npos) << ReadAll(ShotLog);
    fs::remove_all(Profile);
}

} // namespace
