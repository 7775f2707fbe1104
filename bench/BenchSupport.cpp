/*
 * Reads process figures from /proc, reduces samples to summary statistics, parses command-line
 * options and builds JSON text. Options are stored as strings by the constructor and converted on
 * lookup, so a malformed number throws at the lookup and not at start-up. The JSON writer keeps
 * one flag per open level in FFirst: Separate reads it to decide on a comma, each Begin call
 * pushes a level and each End call pops one, so the calls must nest.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace kelm::bench {

int64_t ProcStatusKiB(int Pid, const std::string &Key)
{
    std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(In, Line)) {
        // The colon is part of the match, so a key that merely begins another key's name is not
        // taken for it. std::stoll skips the blanks after the colon and stops at the unit: "VmRSS:
        // 1234 kB" gives 1234.
        if (Line.rfind(Key + ":", 0) == 0)
            return std::stoll(Line.substr(Key.size() + 1));
    }
    // Also reached when the file cannot be opened, as for a process that has ended, because
    // getline then fails at once.
    return -1;
}

TSummary Summarize(std::vector<double> &Sample)
{
    TSummary Result;
    Result.Count = Sample.size();
    if (Sample.empty())
        return Result;
    std::sort(Sample.begin(), Sample.end());
    double Sum = 0;
    for (double X : Sample)
        Sum += X;
    Result.Mean = Sum / static_cast<double>(Sample.size());
    const auto At = [&](double Fraction) {
        // Nearest rank.
        const auto Rank = static_cast<std::size_t>(std::ceil(Fraction * static_cast<double>(Sample.size())));
        // With 10 values, At(0.5) has rank 5 and reads index 4, the lower of the two middle
        // values; At(0.99) rounds 9.9 up to rank 10 and reads index 9.
        return Sample[std::clamp<std::size_t>(Rank, 1, Sample.size()) - 1];
    };
    Result.Median = At(0.5);
    Result.P99 = At(0.99);
    Result.Min = Sample.front();
    Result.Max = Sample.back();
    return Result;
}

double Median(std::vector<double> Sample)
{
    // Sample is a copy, so the sorting in Summarize leaves the caller's order alone. An empty
    // sample gives 0.
    return Summarize(Sample).Median;
}

TOptions::TOptions(int argc, char **argv)
{
    for (int I = 1; I < argc; ++I) {
        std::string Arg = argv[I];
        if (Arg.rfind("--", 0) != 0)
            throw std::runtime_error("unexpected argument " + Arg);
        Arg.erase(0, 2);
        const std::size_t Equals = Arg.find('=');
        std::string Value = "1";
        if (Equals != std::string::npos) {
            Value = Arg.substr(Equals + 1);
            Arg.resize(Equals);
        } else if (I + 1 < argc && std::string_view(argv[I + 1]).rfind("--", 0) != 0) {
            // Taking the value also skips it in the loop. Only a leading "--" marks an option, so
            // "--offset -5" stores "-5".
            Value = argv[++I];
        }
        // When an option is repeated, the last value wins.
        FValues.insert_or_assign(std::move(Arg), std::move(Value));
    }
}

std::string TOptions::Text(const std::string &Name, const std::string &Default) const
{
    const auto Found = FValues.find(Name);
    return Found == FValues.end() ? Default : Found->second;
}

int64_t TOptions::Number(const std::string &Name, int64_t Default) const
{
    const auto Found = FValues.find(Name);
    return Found == FValues.end() ? Default : std::stoll(Found->second);
}

double TOptions::Real(const std::string &Name, double Default) const
{
    const auto Found = FValues.find(Name);
    return Found == FValues.end() ? Default : std::stod(Found->second);
}

void TJsonWriter::Separate(std::string_view Key)
{
    if (!FFirst.back())
        FText += ",";
    FFirst.back() = false;
    if (!Key.empty()) {
        FText += "\"";
        FText.append(Key);
        FText += "\":";
    }
}

TJsonWriter &TJsonWriter::BeginObject(std::string_view Key)
{
    Separate(Key);
    FText += "{";
    // The new level starts without a comma; Separate has already marked the parent level as
    // non-empty.
    FFirst.push_back(true);
    return *this;
}

TJsonWriter &TJsonWriter::EndObject()
{
    FFirst.pop_back();
    FText += "}";
    return *this;
}

TJsonWriter &TJsonWriter::BeginArray(std::string_view Key)
{
    Separate(Key);
    FText += "[";
    FFirst.push_back(true);
    return *this;
}

TJsonWriter &TJsonWriter::EndArray()
{
    FFirst.pop_back();
    FText += "]";
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, double Number)
{
    Separate(Key);
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(Number)) {
        FText += "null";
        return *this;
    }
    char Buffer[64];
    // Keeps six significant digits: 1234567 becomes 1.23457e+06. The int64_t overload writes every
    // digit.
    std::snprintf(Buffer, sizeof Buffer, "%.6g", Number);
    FText += Buffer;
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, int64_t Number)
{
    Separate(Key);
    FText += std::to_string(Number);
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, std::string_view Text)
{
    Separate(Key);
    FText += "\"";
    for (char C : Text) {
        if (C == '"' || C == '\\') {
            FText.push_back('\\');
            FText.push_back(C);
        } else if (static_cast<unsigned char>(C) < 0x20) {
            char Buffer[8];
            std::snprintf(Buffer, sizeof Buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(C)));
            FText += Buffer;
        } else {
            FText.push_back(C);
        }
    }
    FText += "\"";
    return *this;
}

TJsonWriter &TJsonWriter::Value(std::string_view Key, bool Flag)
{
    Separate(Key);
    FText += Flag ? "true" : "false";
    return *this;
}

void TJsonWriter::Save(const std::string &Path) const
{
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << FText << "\n";
    if (!Out)
        throw std::runtime_error("cannot write " + Path);
}

} // namespace kelm::bench
