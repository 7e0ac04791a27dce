// Test support: loopback sockets (free ports, UDP receivers, TCP clients).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dztest {

// A loopback port, free a moment ago for TCP (and with the next one for UDP), from below the
// kernel's ephemeral range and never handed out twice by one test process.
int freePort();
// A base for 2 x slots consecutive UDP ports that are all free now.
int freeUdpBase(int slots);
// A UDP socket bound on loopback (port 0: any); -1 on failure.
int udpBind(int port);
int udpPortOf(int fd);
// The datagrams that arrive on fd within ms (at most max of them).
std::vector<std::string> recvDatagrams(int fd, int ms, size_t max = 100000);
// A blocking TCP connection to 127.0.0.1:port; rcvbuf > 0 sets a small
// receive buffer before connecting. -1 on failure.
int tcpConnect(int port, int rcvbuf = 0);
// The local port of a connected socket.
int localPortOf(int fd);

}  // namespace dztest
