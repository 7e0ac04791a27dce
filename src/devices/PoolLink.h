// The command connection of a top-level node on the outgoing pool, and the
// reply path to a requesting connection.
#pragma once

#include <memory>
#include <mutex>

#include "devices/VdNode.h"

class TIOClientMem;
class TIOClient;

class tPoolLink : public tNodeLink {
 public:
  // The node must be owned by a shared_ptr (handlers keep a weak reference).
  tPoolLink(TIOClientMem& pool, tNatNvsNodebase& node);
  ~tPoolLink() override;
  bool start() override;
  bool send(const uint8_t* data, size_t n) override;
  bool active() const override;
  void restart() override;
  int64_t lastConnectAttempt() const override;
  void stop() override;

 private:
  TIOClientMem& fpool;
  std::weak_ptr<tNatNvsNodebase> fnode;
  std::string fip;
  int32_t fport;
  mutable std::mutex fmu;
  std::shared_ptr<TIOClient> fio;
  bool fstopped = false;  // under fmu: start() does nothing any more
};

// Sends a reply payload (framed) to the connection a request came from;
// false when that connection is gone.
bool sendToConn(tConnRef conn, const uint8_t* data, size_t n);
