#include "devices/PoolLink.h"

#include "core/VDDefs.h"
#include "net/IOClientMem.h"

tPoolLink::tPoolLink(TIOClientMem& pool, tNatNvsNodebase& node)
    : fpool(pool),
      fnode(std::static_pointer_cast<tNatNvsNodebase>(node.shared_from_this())),
      fip(fieldText(node.fNatLogin.sip)),
      fport(static_cast<int32_t>(node.fNatLogin.port)) {}

tPoolLink::~tPoolLink() {
  std::shared_ptr<TIOClient> io;
  {
    std::lock_guard g(fmu);
    io = std::move(fio);
  }
  if (io) {
    io->clearHandlers();
    io->iostop(true);
  }
}

bool tPoolLink::start() {
  std::shared_ptr<TIOClient> io;
  bool fresh = false;
  {
    std::lock_guard g(fmu);
    if (fstopped) return false;
    if (!fio) {
      fio = fpool.addclient(0, fip, fport, iotclient);
      std::weak_ptr<tNatNvsNodebase> w = fnode;
      fio->setClientConnected([w](tIOHandle h) {
        if (auto n = w.lock()) n->ClientConnected(h.value);
      });
      fio->setDealNatdata([w](const uint8_t* data, int32_t offset, int32_t len, tIOHandle h) {
        if (auto n = w.lock()) n->DealNatCmdDataNode(data, offset, len, h.value);
      });
      fio->setClientDisConnected([w](tIOHandle) {
        if (auto n = w.lock()) n->ClientDisConnected();
      });
      fresh = true;
    }
    io = fio;
  }
  // Outside fmu: the connection's own lock is taken here and, in the other
  // order, by the establishment handler's send.
  if (fresh && !io->IOstart(1)) return false;  // the address does not parse (logged)
  if (!fresh && io->factive) return true;      // already up: never replaced by a second start
  io->fconnecttime = io->clock().nowNs();
  // The connect completes on the workers (this may be one); a failed
  // connect is retried by the pool's reconnect thread.
  io->ConnectAsync();
  return true;
}

void tPoolLink::stop() {
  std::shared_ptr<TIOClient> io;
  {
    std::lock_guard g(fmu);
    fstopped = true;
    io = std::move(fio);
  }
  if (io) {
    io->clearHandlers();
    io->iostop(true);
  }
}

bool tPoolLink::send(const uint8_t* data, size_t n) {
  std::shared_ptr<TIOClient> io;
  {
    std::lock_guard g(fmu);
    io = fio;
  }
  return io && io->postsend(data, n);
}

bool tPoolLink::active() const {
  std::lock_guard g(fmu);
  return fio && fio->factive;
}

int64_t tPoolLink::lastConnectAttempt() const {
  std::lock_guard g(fmu);
  return fio ? fio->fconnecttime.load() : 0;
}

void tPoolLink::restart() {
  std::shared_ptr<TIOClient> io;
  {
    std::lock_guard g(fmu);
    io = fio;
  }
  if (!io) {
    start();
    return;
  }
  // The same pool object is stopped (kept) and connected again, without
  // waiting: this runs on the completion worker of a relayed command.
  io->iostop(false);
  io->fconnecttime = io->clock().nowNs();
  io->ConnectAsync();
}

bool sendToConn(tConnRef conn, const uint8_t* data, size_t n) {
  auto c = tIOHandle{conn}.lock();
  return c && c->postsend(data, n);
}
