// Helpers of the benchmark programs of their own: a clock, process figures,
// statistics, options and a small JSON writer. What they share with the
// tests (the module loaded from a copy, child processes, the module's log
// files, settings text) is in tests/support.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestData.h"

namespace kelm::bench {

// Nanoseconds on the monotonic clock.
inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The settings text of the module copies the benchmarks run: every key
// written, the character set WIN1251.
inline std::string DBSettings(const std::string &DBFile, const std::string &User, const std::string &Password,
                              int32_t DBTime)
{
    return kelm::test::SettingsText({.DBFile = DBFile,
                                     .DBUser = User,
                                     .DBPass = Password,
                                     .DBLang = "WIN1251",
                                     .DBTime = DBTime,
                                     .Protocol = true});
}

// A value of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"); -1 when absent.
int64_t ProcStatusKiB(int Pid, const std::string &Key);

// Statistics of a sample (nanoseconds or any other unit). The sample is
// sorted in place.
struct TSummary {
    std::size_t Count = 0;
    double Mean = 0;
    double Median = 0;
    double P99 = 0;
    double Min = 0;
    double Max = 0;
};
TSummary Summarize(std::vector<double> &Sample);
double Median(std::vector<double> Sample);

// Command-line options of the form --name=value or --name value; flags
// without a value read as "1".
class TOptions {
public:
    TOptions(int argc, char **argv);
    bool Has(const std::string &Name) const { return FValues.count(Name) != 0; }
    std::string Text(const std::string &Name, const std::string &Default = std::string()) const;
    int64_t Number(const std::string &Name, int64_t Default) const;
    double Real(const std::string &Name, double Default) const;

private:
    std::map<std::string, std::string> FValues;
};

// Appends JSON to a text: objects and arrays written in order, with commas
// put in by the writer.
class TJsonWriter {
public:
    TJsonWriter &BeginObject(std::string_view Key = {});
    TJsonWriter &EndObject();
    TJsonWriter &BeginArray(std::string_view Key = {});
    TJsonWriter &EndArray();
    TJsonWriter &Value(std::string_view Key, double Number);
    TJsonWriter &Value(std::string_view Key, int64_t Number);
    TJsonWriter &Value(std::string_view Key, int Number) { return Value(Key, static_cast<int64_t>(Number)); }
    TJsonWriter &Value(std::string_view Key, std::string_view Text);
    TJsonWriter &Value(std::string_view Key, const char *Text) { return Value(Key, std::string_view(Text)); }
    TJsonWriter &Value(std::string_view Key, bool Flag);
    const std::string &Text() const { return FText; }
    // Writes the text to Path; throws std::runtime_error on failure.
    void Save(const std::string &Path) const;

private:
    void Separate(std::string_view Key);
    std::string FText;
    std::vector<bool> FFirst{true};
};

} // namespace kelm::bench
