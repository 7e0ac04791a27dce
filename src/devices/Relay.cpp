// Command relay: clients' commands down to the top-level node that reaches
// the addressed device, and replies back up to the client that asked.
//
// Matching: a relayed command leaves with a pair of this server's choosing;
// a reply finds its entry by that pair only (a PTZ reply without it may
// take the oldest PTZ request still within its time), and leaves with the
// client's pair put back.
//
// Threads: trancmdDown runs on the completion worker of the client's
// connection, trancmdup on the worker of the carrier's command connection.
// The pending-request list of a carrier is guarded by its flock; replies
// are forwarded after the entry left the list, outside the lock (sends
// only queue, they never wait).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/VdNode.h"

namespace {
bool isPtz(uint8_t t) {
  return t == DVM_Ptz || t == DVM_PtzStop;
}
}  // namespace

int64_t tNatNvsNodebase::relayNowMs() const {
  const tDevEnv* e = env();
  if (e && e->nowMs) return e->nowMs();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const tGUID& relayPairGuid() {
  static const tGUID g = [] {
    tGUID r{};
    std::random_device rd;
    uint8_t b[sizeof r];
    for (auto& x : b) x = static_cast<uint8_t>(rd());
    std::memcpy(&r, b, sizeof r);
    return r;
  }();
  return g;
}

void tNatNvsNodebase::localcmdTran(tRemoteCtrl& cmd, const tRemoteCtrl& client) {
  // The same counter as the server's own commands: no two commands of this
  // carrier share a value before it wraps.
  cmd.fcmdid = static_cast<uint16_t>(fcmdid.fetch_add(1, std::memory_order_relaxed) + 1);
  cmd.fcmdguid = relayPairGuid();
  if (cmd.fneedback == 0) return;
  const tDevEnv* e = env();
  const int ttl = e ? 1000 * (isPtz(cmd.ftype) ? e->config.PtzRelayTimeout : e->config.RelayTimeout) : 30000;
  const size_t cap = e && e->maxPending ? e->maxPending : 1024;
  const size_t perClient = e && e->maxPendingPerClient ? e->maxPendingPerClient : 64;
  const int64_t now = relayNowMs();
  bool warn = false;
  {
    std::lock_guard g(flock);
    std::erase_if(fcmdls, [now](const tPending& p) { return p.deadline <= now; });
    // A client beyond its share gives way itself; when the list is full the
    // client holding most entries gives its oldest, never everyone's.
    size_t mine = 0;
    for (const auto& p : fcmdls) mine += p.cmd.fiobase == client.fiobase;
    if (mine >= perClient) {
      auto it = std::find_if(fcmdls.begin(), fcmdls.end(),
                             [&](const tPending& p) { return p.cmd.fiobase == client.fiobase; });
      if (it != fcmdls.end()) fcmdls.erase(it);
      if (!fcapWarned) warn = fcapWarned = true;
    }
    while (fcmdls.size() >= cap) {
      std::map<tConnRef, size_t> count;
      for (const auto& p : fcmdls) ++count[p.cmd.fiobase];
      const auto most = std::max_element(count.begin(), count.end(),
                                         [](const auto& x, const auto& y) { return x.second < y.second; });
      auto it =
          std::find_if(fcmdls.begin(), fcmdls.end(), [&](const tPending& p) { return p.cmd.fiobase == most->first; });
      fcmdls.erase(it);
      if (!fcapWarned) warn = fcapWarned = true;
    }
    fcmdls.push_back(tPending{client, cmd.fcmdid, now + ttl});
  }
  if (warn)
    logWarn("node " + addressText() + ": too many requests waiting for replies (" + std::to_string(perClient) +
            " per client, " + std::to_string(cap) + " in all); the oldest are dropped");
}

void tNatNvsNodebase::dropPending(const tRemoteCtrl& cmd) {
  std::lock_guard g(flock);
  for (auto it = fcmdls.begin(); it != fcmdls.end(); ++it)
    if (it->relayId == cmd.fcmdid && it->cmd.fiobase == cmd.fiobase) {
      fcmdls.erase(it);
      return;
    }
}

size_t tNatNvsNodebase::pendingCount() const {
  std::lock_guard g(flock);
  return fcmdls.size();
}

void tNatNvsNodebase::trancmdup(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) {
  tRemoteCtrl entry{};
  {
    std::lock_guard g(flock);
    const int64_t now = relayNowMs();
    std::erase_if(fcmdls, [now](const tPending& p) { return p.deadline <= now; });
    // The request whose pair this reply carries. A PTZ reply without any of
    // our pairs (some servers do not echo it) takes the oldest PTZ request
    // still within its time; a reply that carries our pair but finds no
    // entry is late and goes nowhere.
    auto it = fcmdls.end();
    const bool ours = cmd.fcmdguid == relayPairGuid();
    if (ours)
      it = std::find_if(fcmdls.begin(), fcmdls.end(), [&](const tPending& p) { return p.relayId == cmd.fcmdid; });
    else if (isPtz(cmd.ftype))
      it = std::find_if(fcmdls.begin(), fcmdls.end(), [](const tPending& p) { return p.cmd.ftype == DVM_Ptz; });
    if (it == fcmdls.end()) return;  // nobody waits for it
    entry = it->cmd;
    fcmdls.erase(it);
  }
  // A search issued for a third party: its answer is not for a client.
  if (entry.fsubtype == DVM_THREECMD) return;
  // The client gets its own pair back.
  std::vector<uint8_t> out(data + offset, data + offset + len);
  tRemoteCtrl back = cmd;
  back.fcmdid = entry.fcmdid;
  back.fcmdguid = entry.fcmdguid;
  wireEncode(back, out.data());
  const tDevEnv* e = env();
  const bool sent = e && e->sendTo && e->sendTo(entry.fiobase, out.data(), out.size());
  if (!sent)
    logWarn("命令转发失败，命令码<" + std::to_string(entry.ftype) + ">--子命令码" + std::to_string(entry.fsubtype));
}

bool tNatNvsNodebase::linkSend(const uint8_t* data, size_t n) {
  tNodeLink* link;
  {
    std::lock_guard g(flinkLock);
    link = fIOClient.get();  // created once, lives as long as the node
  }
  return link && link->active() && link->send(data, n);
}

bool tNatNvsNodebase::kickLink() {
  const int64_t now = relayNowMs();
  int64_t last = flastKick.load();
  if (now - last < 1000) return false;
  if (!flastKick.compare_exchange_strong(last, now)) return false;
  tNodeLink* link;
  {
    std::lock_guard g(flinkLock);
    link = fIOClient.get();
  }
  if (!link) return ioStart();
  logWarn("node " + addressText() + ": command connection down, reconnecting");
  link->restart();
  return true;
}

// ---------------------------------------------------------------------------
// Device manager side

tNatNvsNodebase* tDeviceMan::carrierOf(tVdNodebase& node) const {
  if (node.fowner == this && (node.fnodetype == ndNatNvs || node.fnodetype == ndNatNvsnode))
    return static_cast<tNatNvsNodebase*>(&node);
  return node.findtopParent();
}

bool tDeviceMan::trancmdDown(tVdNodebase& node, const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset,
                             int32_t len, tConnRef conn) {
  tNatNvsNodebase* carrier = carrierOf(node);
  if (!carrier || !data || offset < 0 || len < int32_t(tRemoteCtrl::kSize)) return false;
  if (carrier->handlesOwnCommands()) {
    tRemoteCtrl client = cmd;
    client.fiobase = conn;
    return carrier->ownCommand(node, client, data + offset, size_t(len), conn);
  }
  // Out of service (the refusal was logged): nothing goes down to it.
  if (carrier->identityRefused()) return false;
  if (!carrier->linkActive()) carrier->kickLink();
  // The frame goes down as received, its fiobase naming the requester and
  // its pair chosen by this server.
  std::vector<uint8_t> payload(data + offset, data + offset + len);
  tRemoteCtrl client = cmd;
  client.fiobase = conn;
  tRemoteCtrl c = client;
  carrier->localcmdTran(c, client);
  wireEncode(c, payload.data());
  if (carrier->linkSend(payload.data(), payload.size())) return true;
  logWarn("trancmdDown Error!Type<" + std::to_string(cmd.ftype) + ">--subType<" + std::to_string(cmd.fsubtype) + ">");
  // The reconnect completes on the workers; this worker does not wait for
  // it. The request is dropped and the client asks again.
  carrier->kickLink();
  carrier->dropPending(c);
  return false;
}

std::vector<uint8_t> stateReportForStations(const uint8_t* msg, size_t n, bool currentLayout) {
  std::vector<uint8_t> out(msg, msg + n);
  const size_t off =
      tRemoteCtrl::kSize + (currentLayout ? offsetof(tNatDevInfo, spass) : offsetof(tNatDevInfoOld, spass));
  if (out.size() >= off + sizeof(tNatDevInfo::spass)) std::memset(out.data() + off, 0, sizeof(tNatDevInfo::spass));
  return out;
}

void scrubDevTreePasswords(std::vector<uint8_t>& reply) {
  size_t pos = tRemoteCtrl::kSize;
  if (reply.size() < pos + 2) return;
  uint16_t head = 0;
  std::memcpy(&head, reply.data() + pos, 2);
  pos += 2;
  const bool cur = head & 0x8000;
  const size_t devSize = cur ? tNatDevInfo::kSize : tNatDevInfoOld::kSize;
  const size_t portSize = cur ? tRDNatDevPort::kSize : tRDNatDevPortOld::kSize;
  const size_t passOff = cur ? offsetof(tNatDevInfo, spass) : offsetof(tNatDevInfoOld, spass);
  const size_t camOff = cur ? offsetof(tNatDevInfo, cammers) : offsetof(tNatDevInfoOld, cammers);
  for (int d = 0; d < (head & 0x7FFF); ++d) {
    if (reply.size() - pos < devSize) return;
    std::memset(reply.data() + pos + passOff, 0, 20);
    uint32_t cams = 0;
    std::memcpy(&cams, reply.data() + pos + camOff, 4);
    pos += devSize;
    if (cams > (reply.size() - pos) / portSize) return;
    pos += size_t(cams) * portSize;
  }
}
