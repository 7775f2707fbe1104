#include "support/NameSandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/Shell.h"
#include "support/TestFiles.h"

namespace kelm::test {

namespace {

constexpr const char *SandboxVariable = "KELM_TEST_NAME_SANDBOX";
constexpr uint16_t DnsTypeA = 1;

std::string ProgramPath()
{
    char Path[4096] = {};
    const ssize_t Length = ::readlink("/proc/self/exe", Path, sizeof Path - 1);
    return Length > 0 ? std::string(Path, static_cast<std::size_t>(Length)) : std::string();
}

bool BringLoopbackUp()
{
    const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket < 0)
        return false;
    ifreq Request{};
    std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
    bool Up = ::ioctl(Socket, SIOCGIFFLAGS, &Request) == 0;
    if (Up) {
        Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP);
        Up = ::ioctl(Socket, SIOCSIFFLAGS, &Request) == 0;
    }
    ::close(Socket);
    return Up;
}

// The question's name of a DNS query, lower-cased and dotted, and the end
// of its question (type and class included); false for a malformed one.
bool QuestionOf(const unsigned char *Query, std::size_t Size, std::string &Name, uint16_t &Type, std::size_t &End)
{
    std::size_t At = 12;
    Name.clear();
    while (At < Size && Query[At] != 0) {
        const std::size_t Length = Query[At++];
        if (Length > 63 || At + Length > Size)
            return false;
        if (!Name.empty())
            Name += '.';
        for (std::size_t I = 0; I < Length; ++I)
            Name += static_cast<char>(std::tolower(Query[At + I]));
        At += Length;
    }
    if (At + 5 > Size)
        return false;
    Type = static_cast<uint16_t>((Query[At + 1] << 8) | Query[At + 2]);
    End = At + 5;
    return true;
}

// Answers the queries on Socket for Service.Name, the A records in turn;
// NXDOMAIN for any other name, no records for other types of it.
void AnswerQueries(int Socket, TNameService Service)
{
    std::size_t Turn = 0;
    unsigned char Query[512];
    for (;;) {
        sockaddr_in From{};
        socklen_t FromLength = sizeof From;
        const ssize_t Got =
            ::recvfrom(Socket, Query, sizeof Query, 0, reinterpret_cast<sockaddr *>(&From), &FromLength);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 12)
            continue;
        std::string Name;
        uint16_t Type = 0;
        std::size_t End = 0;
        if (!QuestionOf(Query, static_cast<std::size_t>(Got), Name, Type, End))
            continue;
        std::string Answer(reinterpret_cast<const char *>(Query), End);
        const bool Known = Name == Service.Name;
        std::size_t Records = 0;
        if (Known && Type == DnsTypeA) {
            for (std::size_t I = 0; I < Service.Addresses.size(); ++I) {
                in_addr Address{};
                ::inet_pton(AF_INET, Service.Addresses[(Turn + I) % Service.Addresses.size()].c_str(), &Address);
                // The question's name by its offset, type A, class IN, no
                // time to live, four bytes.
                Answer += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12);
                Answer.append(reinterpret_cast<const char *>(&Address), 4);
                ++Records;
            }
            ++Turn;
        }
        Answer[2] = static_cast<char>(0x80 | (Query[2] & 0x01)); // a response, recursion as asked
        Answer[3] = static_cast<char>(Known ? 0x80 : 0x83);      // recursion available; NXDOMAIN
        Answer[6] = 0;
        Answer[7] = static_cast<char>(Records);
        Answer[8] = Answer[9] = Answer[10] = Answer[11] = 0;
        ::sendto(Socket, Answer.data(), Answer.size(), 0, reinterpret_cast<const sockaddr *>(&From), FromLength);
    }
}

// Puts Content over the system file Path, in this mount namespace only.
void MountOver(const std::string &Path, const std::string &Content)
{
    const std::string Copy = "/tmp/kelm-sandbox-" + std::to_string(::getpid()) + "-" +
                             Path.substr(Path.rfind('/') + 1);
    WriteFile(Copy, Content);
    if (::mount(Copy.c_str(), Path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot mount " + Path + ": " + std::strerror(errno));
}

// Sets the sandbox up: the loopback interface, the DNS server on it (its
// socket stays open for the program's life, unread when it answers
// nothing), the hosts file and a resolv.conf naming the server.
void SetUpSandbox(const TNameService &Service)
{
    if (!BringLoopbackUp())
        throw std::runtime_error(std::string("cannot bring lo up: ") + std::strerror(errno));
    const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(53);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Socket < 0 || ::bind(Socket, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0)
        throw std::runtime_error(std::string("cannot listen on 127.0.0.1:53: ") + std::strerror(errno));
    if (!Service.Name.empty())
        std::thread(AnswerQueries, Socket, Service).detach();
    MountOver("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n" + Service.Hosts);
    MountOver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1\n");
}

} // namespace

bool InNameSandbox(const TNameService &Service)
{
    if (std::getenv(SandboxVariable) == nullptr)
        return false;
    static const bool Ready = [&Service] {
        SetUpSandbox(Service);
        return true;
    }();
    return Ready;
}

void RunInNameSandbox()
{
    if (RunShell("unshare --net --mount true").ExitCode != 0)
        GTEST_SKIP() << "no network and mount namespaces can be made here";
    const ::testing::TestInfo *Test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string Filter = std::string(Test->test_suite_name()) + "." + Test->name();
    const TShellRun Run = RunShell(std::string(SandboxVariable) + "=1 unshare --net --mount " +
                                   ShellQuote(ProgramPath()) + " --gtest_filter=" + ShellQuote(Filter));
    const std::string &Output = Run.Output;
    // The figures the test prints, whatever the outcome.
    std::size_t Start = 0;
    while (Start < Output.size()) {
        const std::size_t End = Output.find('\n', Start);
        const std::string Line = Output.substr(Start, End - Start);
        if (Line.rfind("[ ", 0) == 0 && Line.find(']') < 14 && Line.rfind("[ RUN", 0) != 0 &&
            Line.rfind("[  ", 0) != 0)
            std::printf("%s\n", Line.c_str());
        Start = End == std::string::npos ? Output.size() : End + 1;
    }
    EXPECT_EQ(Run.ExitCode, 0) << "in the sandbox:\n" << Output;
}

} // namespace kelm::test
