// A TCP relay on a loopback address between a client and a server, for the
// tests of a server or a network that stops in the middle of a conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelm::test {

class TTcpRelay {
public:
    // What the relay does once the server has answered a connection for the
    // first time: pass everything on, or pass nothing more of that
    // connection in either direction while keeping it open (a network that
    // stops passing packets). A connection that the client closes without
    // the server's answer (a probe's) is counted as any other.
    enum TMode { Pass, StallAfterFirstAnswer };

    // Listens on ListenAddress (a numeric IPv4 loopback address) at
    // ListenPort (0: a free one) and relays each connection to
    // 127.0.0.1:ServerPort. OnFirstAnswer, when set, is called on a relay
    // thread with the server's first answer of each connection before that
    // answer is passed on (a test freezes the server there). Throws
    // std::runtime_error when it cannot listen.
    TTcpRelay(uint16_t ServerPort, TMode Mode, std::function<void()> OnFirstAnswer = {},
              const std::string &ListenAddress = "127.0.0.1", uint16_t ListenPort = 0);
    // Closes every connection and stops.
    ~TTcpRelay();
    TTcpRelay(const TTcpRelay &) = delete;
    TTcpRelay &operator=(const TTcpRelay &) = delete;

    uint16_t Port() const;
    // Passes everything on from now on, what was held back first.
    void Heal();

    // Waits until Count connections have seen the server's first answer;
    // false when they do not within a minute.
    bool WaitForFirstAnswers(int Count) const;
    // Waits until the client has closed (or reset) Count connections; false
    // when it does not within Timeout.
    bool WaitForClientCloses(int Count, std::chrono::milliseconds Timeout = std::chrono::minutes(1)) const;
    // Waits until no connection is open any more; false when one still is
    // after a minute.
    bool WaitForNoConnections() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kelm::test
