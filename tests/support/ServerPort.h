// Loopback ports for the servers that the tests start with a port named in
// their configuration (Firebird, rsyslogd), which cannot be told "any free
// port" and must keep theirs when they are stopped and started again.
//
// Such a port is taken from outside the range that the system hands out for
// the local end of connections and for sockets bound to port 0
// (/proc/sys/net/ipv4/ip_local_port_range), so that no socket of another
// test, nor a client's own end, can be given it. Among the test programs and
// scripts of this machine, a port is reserved by a lock (flock) on the file
// ServerPortLockDir/PORT that its holder keeps for as long as it uses the
// port; the lock ends with its holder's process, however it ends. The
// scripts take theirs the same way (support/server-port.sh).
#pragma once

#include <cstdint>

namespace kelm::test {

inline constexpr const char *ServerPortLockDir = "/tmp/kelm-test-ports";

class TServerPort {
public:
    // A port outside the system's range for local ends that is reserved for
    // this object, and that no TCP or UDP socket is bound to on loopback at
    // this moment. Throws std::runtime_error when none can be found.
    TServerPort();
    ~TServerPort();
    TServerPort(const TServerPort &) = delete;
    TServerPort &operator=(const TServerPort &) = delete;

    uint16_t Port() const { return FPort; }

    // Lets the port go and reserves another in the same way, for a server
    // that could not listen on this one (another program of the machine,
    // not a test, uses it). Throws std::runtime_error when none is found.
    void Replace();

private:
    void Reserve();
    void Release() noexcept;

    uint16_t FPort = 0;
    int FLock = -1; // the locked file's descriptor
};

// True when the process Pid listens on 127.0.0.1:Port (a socket of its own,
// not only something else on that port).
bool ListensOnLoopback(int Pid, uint16_t Port);
// True when a TCP socket that the process Pid does not hold listens on
// Port: a server of Pid's that waits to listen there waits for another
// program. (A socket that is only bound is not listed by the system: a
// server gives up on such a port by itself, after a while.)
bool PortHeldElsewhere(int Pid, uint16_t Port);

} // namespace kelm::test
