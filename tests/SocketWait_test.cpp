// The socket that a thread is blocked on, shut down exactly: a thread blocked
// on one socket (in a receive, a connect, a poll or a select) has its call
// return, and every other descriptor of the process, sockets to the same
// peer included, is left as it was; a thread blocked on anything else is not
// acted on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketWait.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;
using namespace kelm;
using namespace kelm::test;
using Clock = std::chrono::steady_clock;

namespace {

// A descriptor of the test's own, closed at the end of its scope.
struct TFd {
    int Fd = -1;
    explicit TFd(int Value = -1) : Fd(Value) {}
    ~TFd()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
};

// A listening loopback socket and the two ends of connections made to it.
class TConnections {
public:
    TConnections()
    {
        Listener.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address = LoopbackAddress(0);
        socklen_t Length = sizeof Address;
        if (::bind(Listener.Fd, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
            ::listen(Listener.Fd, 16) != 0 ||
            ::getsockname(Listener.Fd, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        FAddress = Address;
    }
    // A connected client socket; its accepted end in Server.
    int Connect(TFd &Client, TFd &Server) const
    {
        Client.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(Client.Fd, reinterpret_cast<const sockaddr *>(&FAddress), sizeof FAddress) != 0)
            return -1;
        Server.Fd = ::accept4(Listener.Fd, nullptr, nullptr, SOCK_CLOEXEC);
        return Server.Fd;
    }
    TFd Listener;

private:
    sockaddr_in FAddress{};
};

// True when Fd's connection is still open both ways: a byte sent from Peer
// arrives at Fd, and a byte sent from Fd arrives at Peer.
bool StillConnected(int Fd, int Peer)
{
    const char Byte = 'x';
    char Got = 0;
    return ::send(Peer, &Byte, 1, MSG_NOSIGNAL) == 1 && ::recv(Fd, &Got, 1, 0) == 1 &&
           ::send(Fd, &Byte, 1, MSG_NOSIGNAL) == 1 && ::recv(Peer, &Got, 1, 0) == 1;
}

// The number of the system call that Thread is blocked in, -1 for none.
long BlockedIn(TWaitingThreadId Thread)
{
    const std::string Path = "/proc/self/task/" + std::to_string(Thread) + "/syscall";
    std::FILE *File = std::fopen(Path.c_str(), "r");
    if (File == nullptr)
        return -1;
    long Number = -1;
    if (std::fscanf(File, "%ld", &Number) != 1)
        Number = -1;
    std::fclose(File);
    return Number;
}

// A thread that runs a blocking call and reports its id first.
class TBlockedThread {
public:
    explicit TBlockedThread(std::function<long()> Call)
        : FThread([this, Call = std::move(Call)] {
              FId.store(CurrentWaitingThreadId());
              FResult.store(Call());
              FDone.store(true);
          })
    {
        while (FId.load() == 0)
            std::this_thread::yield();
    }
    ~TBlockedThread() { FThread.join(); }
    TBlockedThread(const TBlockedThread &) = delete;
    TBlockedThread &operator=(const TBlockedThread &) = delete;

    TWaitingThreadId Id() const { return FId.load(); }
    bool Done() const { return FDone.load(); }
    long Result() const { return FResult.load(); }
    // Waits until the thread is blocked in one of Calls; false after a minute.
    bool WaitUntilIn(const std::set<long> &Calls) const
    {
        const auto Deadline = Clock::now() + 60s;
        while (Calls.count(BlockedIn(Id())) == 0) {
            if (Done() || Clock::now() >= Deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Waits until the call has returned; false after a minute.
    bool WaitUntilDone() const
    {
        const auto Deadline = Clock::now() + 60s;
        while (!Done()) {
            if (Clock::now() >= Deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    std::atomic<TWaitingThreadId> FId{0};
    std::atomic<long> FResult{0};
    std::atomic<bool> FDone{false};
    std::thread FThread;
};

const std::set<long> ReceiveCalls{SYS_recvfrom, SYS_read};
const std::set<long> PollCalls{
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};
const std::set<long> SelectCalls{
#ifdef SYS_select
    SYS_select,
#endif
    SYS_pselect6};

} // namespace

TEST(SocketWait, TheSocketAThreadIsBlockedOnIsShutDownAndNothingElse)
{
    struct TCase {
        const char *Title;
        std::set<long> Calls;
        std::function<long(int Fd)> Call; // blocks on Fd until it is shut down
    };
    const TCase Cases[] = {
        {"recv", ReceiveCalls,
         [](int Fd) {
             char Byte = 0;
             return static_cast<long>(::recv(Fd, &Byte, 1, 0));
         }},
        {"poll", PollCalls,
         [](int Fd) {
             pollfd Polls[] = {{-1, POLLIN, 0}, {Fd, POLLIN, 0}, {-5, POLLIN, 0}};
             return static_cast<long>(::poll(Polls, 3, -1));
         }},
        {"select", SelectCalls,
         [](int Fd) {
             fd_set Readable;
             FD_ZERO(&Readable);
             FD_SET(Fd, &Readable);
             fd_set Failed = Readable;
             return static_cast<long>(::select(Fd + 1, &Readable, nullptr, &Failed, nullptr));
         }},
    };
    const TConnections Connections;
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        // The waited-on connection, and the host's own one to the same peer,
        // opened before it and after it.
        TFd Before, BeforePeer, Waited, WaitedPeer, After, AfterPeer;
        ASSERT_GE(Connections.Connect(Before, BeforePeer), 0);
        ASSERT_GE(Connections.Connect(Waited, WaitedPeer), 0);
        ASSERT_GE(Connections.Connect(After, AfterPeer), 0);
        const int Fd = Waited.Fd;
        TBlockedThread Thread([&Case, Fd] { return Case.Call(Fd); });
        ASSERT_TRUE(Thread.WaitUntilIn(Case.Calls));

        const TSocketWaitCut Cut = ShutDownSocketWaitOf(Thread.Id());
        if (Cut != TSocketWaitCut::Cut)
            ::shutdown(Fd, SHUT_RDWR); // lets the thread end all the same
        EXPECT_EQ(Cut, TSocketWaitCut::Cut);
        EXPECT_TRUE(Thread.WaitUntilDone());
        EXPECT_TRUE(StillConnected(Before.Fd, BeforePeer.Fd)) << "a socket opened before";
        EXPECT_TRUE(StillConnected(After.Fd, AfterPeer.Fd)) << "a socket opened after";
        EXPECT_NE(::fcntl(Fd, F_GETFD), -1) << "the shut-down descriptor stays open for its owner";
    }
}

// A connect that the peer never answers (its listen queue is full, so the
// request is dropped and the system would retry for minutes) returns at once.
TEST(SocketWait, AConnectThatIsNeverAnsweredReturns)
{
    const TUnansweringServer Server(TUnansweringServer::Unreachable);
    TFd Client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in Address = LoopbackAddress(Server.Port());
    const int Fd = Client.Fd;
    TBlockedThread Thread([Fd, Address] {
        return static_cast<long>(::connect(Fd, reinterpret_cast<const sockaddr *>(&Address), sizeof Address));
    });
    ASSERT_TRUE(Thread.WaitUntilIn({SYS_connect}));
    const TSocketWaitCut Cut = ShutDownSocketWaitOf(Thread.Id());
    if (Cut != TSocketWaitCut::Cut)
        ::shutdown(Fd, SHUT_RDWR);
    EXPECT_EQ(Cut, TSocketWaitCut::Cut);
    EXPECT_TRUE(Thread.WaitUntilDone());
    EXPECT_EQ(Thread.Result(), -1);
}

// Threads that wait on something other than one socket are left alone:
// their waits go on, and each descriptor they wait on stays as it was.
TEST(SocketWait, AThreadWaitingOnAnythingElseIsNotActedOn)
{
    const TConnections Connections;
    TFd One, OnePeer, Other, OtherPeer;
    ASSERT_GE(Connections.Connect(One, OnePeer), 0);
    ASSERT_GE(Connections.Connect(Other, OtherPeer), 0);
    int Pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(Pipe, O_CLOEXEC), 0);
    const TFd PipeIn(Pipe[0]), PipeOut(Pipe[1]);
    std::mutex Lock;
    std::condition_variable Changed;
    bool Released = false;

    struct TCase {
        const char *Title;
        std::set<long> Calls;
        std::function<long()> Call;
        std::function<void()> Release;
    };
    const int OneFd = One.Fd, OtherFd = Other.Fd, PipeFd = PipeIn.Fd;
    const TCase Cases[] = {
        {"poll on two sockets", PollCalls,
         [=] {
             pollfd Polls[] = {{OneFd, POLLIN, 0}, {OtherFd, POLLIN, 0}};
             return static_cast<long>(::poll(Polls, 2, -1));
         },
         [&] { ::send(OnePeer.Fd, "x", 1, MSG_NOSIGNAL); }},
        {"select on two sockets", SelectCalls,
         [=] {
             fd_set Readable;
             FD_ZERO(&Readable);
             FD_SET(OneFd, &Readable);
             FD_SET(OtherFd, &Readable);
             return static_cast<long>(::select(std::max(OneFd, OtherFd) + 1, &Readable, nullptr, nullptr, nullptr));
         },
         [&] { ::send(OnePeer.Fd, "x", 1, MSG_NOSIGNAL); }},
        {"read on a pipe", ReceiveCalls,
         [=] {
             char Byte = 0;
             return static_cast<long>(::read(PipeFd, &Byte, 1));
         },
         [&] { (void)!::write(PipeOut.Fd, "x", 1); }},
        {"a condition variable", {SYS_futex},
         [&] {
             std::unique_lock<std::mutex> Guard(Lock);
             Changed.wait(Guard, [&] { return Released; });
             return 1L;
         },
         [&] {
             {
                 const std::lock_guard<std::mutex> Guard(Lock);
                 Released = true;
             }
             Changed.notify_all();
         }},
    };
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        char Byte = 0;
        while (::recv(One.Fd, &Byte, 1, MSG_DONTWAIT) == 1) {
        }
        TBlockedThread Thread(Case.Call);
        ASSERT_TRUE(Thread.WaitUntilIn(Case.Calls));
        EXPECT_EQ(ShutDownSocketWaitOf(Thread.Id()), TSocketWaitCut::NotWaiting);
        EXPECT_FALSE(Thread.Done());
        Case.Release();
        EXPECT_TRUE(Thread.WaitUntilDone());
        EXPECT_EQ(Thread.Result(), 1) << "the wait ended by its own event";
    }
    char Byte = 0;
    while (::recv(One.Fd, &Byte, 1, MSG_DONTWAIT) == 1) {
    }
    EXPECT_TRUE(StillConnected(One.Fd, OnePeer.Fd));
    EXPECT_TRUE(StillConnected(Other.Fd, OtherPeer.Fd));
}

TEST(SocketWait, TheCallingThreadAndThreadsThatAreGoneAreNotActedOn)
{
    EXPECT_EQ(ShutDownSocketWaitOf(CurrentWaitingThreadId()), TSocketWaitCut::NotWaiting);
    TWaitingThreadId Ended = 0;
    std::thread([&] { Ended = CurrentWaitingThreadId(); }).join();
    EXPECT_EQ(ShutDownSocketWaitOf(Ended), TSocketWaitCut::NotWaiting);
    EXPECT_EQ(ShutDownSocketWaitOf(0), TSocketWaitCut::NotWaiting);
}
