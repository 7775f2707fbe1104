// The INI reader and writer on a real file: arbitrary bytes as the file,
// then a read and a write of each key of the "DB" section, as the module's
// settings do at every start.
//
// Beyond not crashing, each write must:
// - give back the written value on the next read;
// - leave every other key of the section reading as before;
// - keep every byte outside the line it changes: what a write removes lies
//   within one line (the old value), and what it adds holds the new value.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/IniProfile.h"
#include "rtl/IniFiles.h"

namespace {

constexpr std::string_view Section = "DB";
constexpr std::string_view Keys[] = {"DBFile", "DBUser", "DBPass", "DBLang", "DBTime", "Protocol"};
constexpr std::size_t BufSize = 2048;
constexpr std::string_view Missing = "\x01missing";

std::string FileName;

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

std::string ReadFile(const std::string &Name)
{
    std::ifstream In(Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &Name, std::string_view Bytes)
{
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Check(static_cast<bool>(Out));
}

std::string Read(std::string_view Key)
{
    return kelm::GetPrivateProfileString(Section, Key, Missing, BufSize, FileName);
}

// Before became After (when it changed at all) by removing bytes of at most
// one line and adding bytes that hold Value.
void CheckOnlyOneLineChanged(const std::string &Before, const std::string &After, const std::string &Value)
{
    if (Before == After)
        return;
    std::size_t Prefix = 0;
    while (Prefix < Before.size() && Prefix < After.size() && Before[Prefix] == After[Prefix])
        ++Prefix;
    std::size_t Suffix = 0;
    while (Suffix < Before.size() - Prefix && Suffix < After.size() - Prefix &&
           Before[Before.size() - 1 - Suffix] == After[After.size() - 1 - Suffix])
        ++Suffix;
    const std::string_view Removed = std::string_view(Before).substr(Prefix, Before.size() - Prefix - Suffix);
    Check(Removed.find('\n') == std::string_view::npos);
    // The added bytes and what stands around them hold the value: the
    // common prefix and suffix may have taken some of its bytes.
    const std::size_t From = Prefix > Value.size() ? Prefix - Value.size() : 0;
    const std::size_t Length = After.size() - Suffix - From + Value.size();
    Check(std::string_view(After).substr(From, Length).find(Value) != std::string_view::npos);
}

void WriteAndCheck(std::size_t KeyIndex, const std::string &Value, bool ReadsBack)
{
    std::string Others[std::size(Keys)];
    for (std::size_t I = 0; I < std::size(Keys); ++I)
        Others[I] = Read(Keys[I]);
    const std::string Before = ReadFile(FileName);
    Check(kelm::WritePrivateProfileString(Section, Keys[KeyIndex], Value, FileName));
    const std::string After = ReadFile(FileName);
    CheckOnlyOneLineChanged(Before, After, Value);
    for (std::size_t I = 0; I < std::size(Keys); ++I) {
        if (I != KeyIndex)
            Check(Read(Keys[I]) == Others[I]);
        else if (ReadsBack)
            Check(Read(Keys[I]) == Value);
    }
}

void RemoveFolder()
{
    std::error_code Ignored;
    std::filesystem::remove_all(std::filesystem::path(FileName).parent_path(), Ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A folder in memory when there is one: every write replaces the file
    // and syncs it.
    const std::string Base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string Folder = Base + "/kelm-fuzz-ini-XXXXXX";
    Check(mkdtemp(Folder.data()) != nullptr);
    FileName = Folder + "/settings.ini";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, std::size_t Size)
{
    WriteFile(FileName, std::string_view(reinterpret_cast<const char *>(Data), Size));

    // What the module does at a start: each key read with a default and
    // written back as read.
    for (std::size_t I = 0; I < std::size(Keys); ++I) {
        const std::string Value = kelm::GetPrivateProfileString(Section, Keys[I], "default", BufSize, FileName);
        Check(Value.size() < BufSize);
        WriteAndCheck(I, Value, false);
    }
    // New values, the empty one among them, each read back as written.
    for (std::size_t I = 0; I < std::size(Keys); ++I)
        WriteAndCheck(I, I == 2 ? std::string() : "fuzz-" + std::to_string(I) + "-" + std::to_string(Size), true);

    kelm::TIniFile Ini(FileName);
    Ini.WriteInteger(Section, "DBTime", -5);
    Check(Ini.ReadInteger(Section, "DBTime", 7) == -5);
    Ini.WriteBool(Section, "Protocol", false);
    Check(!Ini.ReadBool(Section, "Protocol", true));
    return 0;
}
