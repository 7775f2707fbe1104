#include "support/ServerPort.h"
#include "support/Loopback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelm::test {

namespace {

constexpr int Tries = 500;

// The ports the system does not hand out on its own, as [first, last]
// ranges: below its range for local ends (from 10000, above the ports of
// well-known services, when the range leaves room there) and above it.
std::vector<std::pair<int, int>> PortsOutsideTheLocalRange()
{
    int Low = 32768;
    int High = 60999;
    std::ifstream Range("/proc/sys/net/ipv4/ip_local_port_range");
    int ReadLow = 0;
    int ReadHigh = 0;
    if (Range >> ReadLow >> ReadHigh && ReadLow > 0 && ReadLow <= ReadHigh && ReadHigh <= 65535) {
        Low = ReadLow;
        High = ReadHigh;
    }
    std::vector<std::pair<int, int>> Ranges;
    const int First = Low > 11000 ? 10000 : 1024;
    if (Low - 1 >= First)
        Ranges.emplace_back(First, Low - 1);
    if (High < 65535)
        Ranges.emplace_back(High + 1, 65535);
    return Ranges;
}

// True when a socket of Type can be bound to 127.0.0.1:Port now, that is,
// when no socket of that type holds the port in any state.
bool Bindable(int Type, uint16_t Port)
{
    const int Socket = ::socket(AF_INET, Type | SOCK_CLOEXEC, 0);
    if (Socket < 0)
        return false;
    const sockaddr_in Address = LoopbackAddress(Port);
    const bool Bound = ::bind(Socket, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) == 0;
    ::close(Socket);
    return Bound;
}

// The lock of Port's file, held on the returned descriptor; -1 when another
// process holds it (or the file cannot be made).
int LockPortFile(uint16_t Port)
{
    if (::mkdir(ServerPortLockDir, 01777) == 0)
        ::chmod(ServerPortLockDir, 01777); // every user's tests share it
    const std::string Path = std::string(ServerPortLockDir) + "/" + std::to_string(Port);
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (Fd < 0)
        return -1;
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

// The TCP sockets bound to local port Port (any address), as the system
// lists them: the inode of each (0 for one that no process holds) and
// whether it listens on 127.0.0.1.
struct TPortSocket {
    unsigned long Inode;
    std::string State; // "0A" listening (a socket only bound is not listed)
    bool OnLoopback;
};

std::vector<TPortSocket> SocketsOnPort(uint16_t Port)
{
    std::vector<TPortSocket> Sockets;
    for (const char *Table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream File(Table);
        std::string Line;
        std::getline(File, Line); // the heading
        while (std::getline(File, Line)) {
            std::istringstream Fields(Line);
            std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout;
            unsigned long Inode = 0;
            if (!(Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >> Timeout >>
                  Inode))
                continue;
            const std::size_t Colon = Local.rfind(':');
            if (Colon == std::string::npos || std::stoul(Local.substr(Colon + 1), nullptr, 16) != Port)
                continue;
            Sockets.push_back({Inode, State, Local.substr(0, Colon) == "0100007F"});
        }
    }
    return Sockets;
}

bool HoldsSocket(int Pid, unsigned long Inode)
{
    const std::string Wanted = "socket:[" + std::to_string(Inode) + "]";
    std::error_code Error;
    for (const auto &Entry : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", Error)) {
        std::error_code LinkError;
        if (std::filesystem::read_symlink(Entry.path(), LinkError).string() == Wanted)
            return true;
    }
    return false;
}

} // namespace

bool ListensOnLoopback(int Pid, uint16_t Port)
{
    for (const TPortSocket &Socket : SocketsOnPort(Port))
        if (Socket.State == "0A" && Socket.OnLoopback && Socket.Inode != 0 && HoldsSocket(Pid, Socket.Inode))
            return true;
    return false;
}

bool PortHeldElsewhere(int Pid, uint16_t Port)
{
    // Only listeners: the system gives no connection's own end a port of
    // this range, and the connections that Pid's server accepts, which it
    // may have closed by the time its descriptors are read, are not one.
    for (const TPortSocket &Socket : SocketsOnPort(Port))
        if (Socket.State == "0A" && Socket.Inode != 0 && !HoldsSocket(Pid, Socket.Inode))
            return true;
    return false;
}

TServerPort::TServerPort()
{
    Reserve();
}

TServerPort::~TServerPort()
{
    Release();
}

void TServerPort::Replace()
{
    // The new one is reserved before the old one goes, so it cannot be the
    // same port.
    const uint16_t Old = FPort;
    const int OldLock = FLock;
    FLock = -1;
    try {
        Reserve();
    } catch (...) {
        FPort = Old;
        FLock = OldLock;
        throw;
    }
    ::close(OldLock);
}

void TServerPort::Reserve()
{
    const std::vector<std::pair<int, int>> Ranges = PortsOutsideTheLocalRange();
    int Count = 0;
    for (const auto &[First, Last] : Ranges)
        Count += Last - First + 1;
    if (Count == 0)
        throw std::runtime_error("the system's range for local ports leaves no port outside it for a test server");
    std::mt19937 Random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> Pick(0, Count - 1);
    for (int Try = 0; Try < Tries; ++Try) {
        int Index = Pick(Random);
        int Candidate = 0;
        for (const auto &[First, Last] : Ranges) {
            if (Index <= Last - First) {
                Candidate = First + Index;
                break;
            }
            Index -= Last - First + 1;
        }
        const auto Port = static_cast<uint16_t>(Candidate);
        const int Lock = LockPortFile(Port);
        if (Lock < 0)
            continue;
        if (!Bindable(SOCK_STREAM, Port) || !Bindable(SOCK_DGRAM, Port)) {
            ::close(Lock);
            continue;
        }
        FPort = Port;
        FLock = Lock;
        return;
    }
    throw std::runtime_error("no loopback port for a test server found in " + std::to_string(Tries) + " tries");
}

void TServerPort::Release() noexcept
{
    if (FLock >= 0)
        ::close(FLock);
    FLock = -1;
}

} // namespace kelm::test
