// A TCP relay on a free loopback port between a Windows test's module and
// the Linux side's server, which stops passing anything of a connection
// once the server has answered it for the first time (a network that stops
// in the middle of the attach), until Heal.
// The twin of support/TcpRelay.h, kept apart: that one is written on POSIX
// descriptors and poll, and the platform layer keeps its sockets to itself.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WinLoopback.h"

namespace kelm::wintest {

class TStallingRelay {
public:
    // Winsock must have been started. Throws std::runtime_error when the
    // relay cannot listen.
    explicit TStallingRelay(uint16_t ServerPort) : FServerPort(ServerPort)
    {
        const TLoopbackSocket Listener = BindLoopback(SOCK_STREAM, 64);
        FListener = Listener.Socket;
        FPort = Listener.Port;
        FAcceptor = std::thread([this] { Accept(); });
    }
    ~TStallingRelay()
    {
        {
            const std::lock_guard<std::mutex> Guard(FLock);
            FStopping = true;
        }
        FChanged.notify_all();
        closesocket(FListener); // ends the accept
        FAcceptor.join();
        for (std::thread &Thread : FThreads)
            Thread.join();
    }
    TStallingRelay(const TStallingRelay &) = delete;
    TStallingRelay &operator=(const TStallingRelay &) = delete;

    uint16_t Port() const { return FPort; }

    void Heal()
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FHealed = true;
        FChanged.notify_all();
    }

    // Waits until no relayed connection is open; false after a minute.
    bool WaitForNoConnections()
    {
        std::unique_lock<std::mutex> Guard(FLock);
        return FChanged.wait_for(Guard, std::chrono::minutes(1), [this] { return FOpen == 0; });
    }

private:
    void Accept()
    {
        for (;;) {
            const SOCKET Client = accept(FListener, nullptr, nullptr);
            if (Client == INVALID_SOCKET)
                return;
            const std::lock_guard<std::mutex> Guard(FLock);
            if (FStopping) {
                closesocket(Client);
                return;
            }
            ++FOpen;
            FThreads.emplace_back([this, Client] { Relay(Client); });
        }
    }

    // Relays one connection until either side closes or the relay stops; a
    // stalled connection reads nothing, so what comes waits in the system's
    // buffers.
    void Relay(SOCKET Client)
    {
        const SOCKET Server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Target{};
        Target.sin_family = AF_INET;
        Target.sin_port = htons(FServerPort);
        Target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool Answered = false;
        if (Server != INVALID_SOCKET && connect(Server, reinterpret_cast<sockaddr *>(&Target), sizeof Target) == 0) {
            char Buffer[65536];
            for (;;) {
                {
                    std::unique_lock<std::mutex> Guard(FLock);
                    FChanged.wait(Guard, [&] { return !Answered || FHealed || FStopping; });
                    if (FStopping)
                        break;
                }
                fd_set Readable;
                FD_ZERO(&Readable);
                FD_SET(Client, &Readable);
                FD_SET(Server, &Readable);
                timeval Wait{0, 100000};
                if (select(0, &Readable, nullptr, nullptr, &Wait) < 0)
                    break;
                if (FD_ISSET(Client, &Readable) && !Pass(Client, Server, Buffer, sizeof Buffer))
                    break;
                if (FD_ISSET(Server, &Readable)) {
                    if (!Pass(Server, Client, Buffer, sizeof Buffer))
                        break;
                    const std::lock_guard<std::mutex> Guard(FLock);
                    Answered = true;
                }
            }
        }
        if (Server != INVALID_SOCKET)
            closesocket(Server);
        closesocket(Client);
        const std::lock_guard<std::mutex> Guard(FLock);
        --FOpen;
        FChanged.notify_all();
    }

    // One read from From, written whole to To; false when either is closed.
    static bool Pass(SOCKET From, SOCKET To, char *Buffer, int Size)
    {
        const int Read = recv(From, Buffer, Size, 0);
        if (Read <= 0)
            return false;
        for (int Sent = 0; Sent < Read;) {
            const int Written = send(To, Buffer + Sent, Read - Sent, 0);
            if (Written <= 0)
                return false;
            Sent += Written;
        }
        return true;
    }

    const uint16_t FServerPort;
    SOCKET FListener = INVALID_SOCKET;
    uint16_t FPort = 0;
    std::mutex FLock; // guards the fields below
    std::condition_variable FChanged;
    bool FHealed = false;
    bool FStopping = false;
    int FOpen = 0;
    std::vector<std::thread> FThreads;
    std::thread FAcceptor;
};

} // namespace kelm::wintest
