/*
 * Runs a test a second time as a child of its own program, in namespaces where DNS queries go
 * unanswered. The outer run finds SandboxVariable unset, starts this same executable under unshare
 * with a filter for the current test, and judges it by the exit code. The inner run finds the
 * variable set, builds the sandbox on the first call and goes on into the test body.
 */
#include "support/DeadNameServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Shell.h"
#include "support/TestFiles.h"

namespace kelm::test {

namespace {

constexpr const char *SandboxVariable = "KELM_TEST_DEAD_NAME_SERVER";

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

// Sets the sandbox up: the loopback interface, a name server on it that
// never answers (its socket stays open, unread, for the program's life) and
// a resolv.conf naming it in place of the system's.
void SetUpSandbox()
{
    if (!BringLoopbackUp())
        throw std::runtime_error(std::string("cannot bring lo up: ") + std::strerror(errno));
    // Without a socket on this port the kernel would refuse a query at once with an ICMP error;
    // bound but unread, it leaves the resolver to run into its timeout.
    const int Silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(53);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Silent < 0 || ::bind(Silent, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0)
        throw std::runtime_error(std::string("cannot listen on 127.0.0.1:53: ") + std::strerror(errno));
    const std::string Resolv = "/tmp/kelm-resolv-" + std::to_string(::getpid()) + ".conf";
    WriteFile(Resolv, "nameserver 127.0.0.1\n");
    // The bind mount covers the file in this mount namespace only, since unshare makes mounts
    // private by default.
    if (::mount(Resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(std::string("cannot mount resolv.conf: ") + std::strerror(errno));
}

} // namespace

bool InDeadNameServerSandbox()
{
    if (std::getenv(SandboxVariable) == nullptr)
        return false;
    static const bool Ready = [] {
        SetUpSandbox();
        return true;
    }();
    return Ready;
}

void RunInDeadNameServerSandbox()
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
        // Passes on lines with a short tag of the test's own and drops gtest's: "[ lookup ] 12 ms"
        // has its ']' at index 9, below 14, and is printed, while "[ RUN      ]" and "[       OK
        // ]" are left out.
        if (Line.rfind("[ ", 0) == 0 && Line.find(']') < 14 && Line.rfind("[ RUN", 0) != 0 &&
            Line.rfind("[  ", 0) != 0)
            std::printf("%s\n", Line.c_str());
        Start = End == std::string::npos ? Output.size() : End + 1;
    }
    EXPECT_EQ(Run.ExitCode, 0) << "in the sandbox:\n" << Output;
}

} // namespace kelm::test
