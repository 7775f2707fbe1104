/*
 * Gives a Windows test program its server credentials and lets it control the server. Credentials
 * and the control folder come from environment variables through Env, which throws when one is
 * missing. Server control is a handshake over files: ServerControl creates a request file, then
 * polls until the file disappears, a failure file appears or the time limit passes.
 */
#include "WithFbServer.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelm::wintest {

namespace {

constexpr DWORD ControlLimitMs = 90000; // a failure limit, not a measure

std::string ReadText(const std::string &Path)
{
    std::ifstream File(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

} // namespace

std::string Env(const char *Name)
{
    const char *Value = std::getenv(Name);
    // A variable that is set but empty counts as missing, so callers never receive an empty
    // string.
    if (Value == nullptr || *Value == '\0')
        throw std::runtime_error(std::string(Name) + " is not set: run the test through with-fbserver.sh");
    return Value;
}

kelm::test::TDBSection ServerDatabase(const std::string &Url)
{
    return {.DBFile = Url, .DBUser = Env("KELM_TEST_DB_USER"), .DBPass = Env("KELM_TEST_DB_PASSWORD")};
}

std::string SettingsFor(const std::string &Url)
{
    return kelm::test::SettingsText(ServerDatabase(Url), "\r\n");
}

std::string WithPort(const std::string &Url, uint16_t Port)
{
    const size_t Colon = Url.find(':', std::string("inet://").size());
    const size_t Slash = Url.find('/', Colon);
    return Url.substr(0, Colon + 1) + std::to_string(Port) + Url.substr(Slash);
}

uint16_t PortOf(const std::string &Url)
{
    const size_t Colon = Url.find(':', std::string("inet://").size());
    // stoi stops at the first character that is not a digit, so the path after the port does no
    // harm.
    return static_cast<uint16_t>(std::stoi(Url.substr(Colon + 1)));
}

::testing::AssertionResult ServerControl(const char *Action)
{
    const std::string File = Env("KELM_TEST_SERVER_CONTROL") + "\\" + Action;
    // The file stays empty, as its name carries the request. CREATE_NEW fails if an earlier
    // request of that name is still there.
    HANDLE Handle = CreateFileA(File.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE)
        return ::testing::AssertionFailure() << "cannot create " << File << ": " << GetLastError();
    CloseHandle(Handle);
    const DWORD Start = GetTickCount();
    const std::string Failed = File + ".failed";
    while (GetFileAttributesA(File.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (GetFileAttributesA(Failed.c_str()) != INVALID_FILE_ATTRIBUTES)
            return ::testing::AssertionFailure() << "the server's " << Action << " failed; the end of its log:\n"
                                                 << ReadText(Failed);
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (GetTickCount() - Start > ControlLimitMs)
            return ::testing::AssertionFailure() << "the server's " << Action << " was not done within the limit";
        Sleep(10);
    }
    return ::testing::AssertionSuccess();
}

} // namespace kelm::wintest
