// The signalling socket of one SIP cascade client: a UDP socket bound to the
// platform row's local port, owned by the client's receive thread.
//
// Ownership and threads: the receive thread creates, rebuilds and closes the
// socket; nobody else ever closes it, so no reader blocks on a descriptor
// that goes away. Other threads only send (under the link's lock, which the
// rebuild also takes). stop() wakes the thread and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dozivo::sip {

class tSipLink {
 public:
  // Receive thread: one datagram of more than one byte, with its sender.
  using tOnDatagram = std::function<void(std::string_view data, const std::string& ip, uint16_t port)>;
  virtual ~tSipLink() = default;
  // Starts the receive thread (no socket yet: rebuildThen opens it).
  virtual bool start(tOnDatagram on) = 0;
  // Any thread: one datagram to the platform; false when it did not leave.
  virtual bool send(std::string_view bytes) = 0;
  // Any thread: the receive thread closes the socket, binds a fresh one on
  // the same local port and then runs then(ok) on itself.
  virtual void rebuildThen(std::function<void(bool ok)> then) = 0;
  // Wakes and joins the receive thread, closes the socket. Not from the
  // receive thread.
  virtual void stop() = 0;
};

// The real socket: bound to every local address on localPort, sending to
// serverIp:serverPort. name is for log lines.
std::unique_ptr<tSipLink> makeUdpLink(uint16_t localPort, const std::string& serverIp, uint16_t serverPort,
                                      std::string name);

}  // namespace dozivo::sip
