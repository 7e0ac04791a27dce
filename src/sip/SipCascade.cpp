/*
 * Keeps a mutex-guarded list of shared client pointers, one per superior platform, and runs at
 * most one catalog push thread. startClient checks the row, picks the lowest free client index,
 * starts the client and only then lists it, all while holding fstartMu. stopClient, SipAlive and
 * Destroy read or empty the list under fmu, then call into the clients after the lock is released.
 * Push progress lives in fpushState under fpushMu, and both the caller and the push thread update
 * it.
 */
#include "sip/SipCascade.h"

#include <arpa/inet.h>

#include "core/AppBase.h"
#include "core/LogText.h"

namespace dozivo::sip {

void tSipCascade::Sipclientstart(const std::vector<tSipPlatform>& rows) {
  for (const tSipPlatform& r : rows) startClient(r);
}

std::shared_ptr<tRIZurClient> tSipCascade::startClient(const tSipPlatform& r) {
  in_addr a{};
  // inet_pton returns 1 only for valid dotted IPv4 text, so a host name or an IPv6 address is
  // rejected here, just as a zero remote or local port is.
  if (::inet_pton(AF_INET, r.ip.c_str(), &a) != 1 || r.port == 0 || r.localport == 0) {
    logError("SIP platform \"" + r.name + "\": address " + logEscape(r.ip, 32) + ":" + std::to_string(r.port) +
                 " or local port " + std::to_string(r.localport) + " not usable, skipped",
             true);
    return nullptr;
  }
  // One starter at a time: the index stays free until the client is listed.
  std::lock_guard sl(fstartMu);
  int idx = 0;
  {
    std::lock_guard lk(fmu);
    // Marks the indices held by listed clients and ignores any out of range; with clients on 0, 1
    // and 3 the scan stops at 2.
    std::vector<bool> used(kMaxClients, false);
    for (const auto& c : fclients)
      if (c->flsidx() >= 0 && c->flsidx() < kMaxClients) used[size_t(c->flsidx())] = true;
    while (idx < kMaxClients && used[size_t(idx)]) ++idx;
  }
  // The scan ends at kMaxClients only when all 64 indices are marked.
  if (idx >= kMaxClients) {
    AddLogText(
        "SIP platform \"" + r.name + "\": " + std::to_string(kMaxClients) + " platforms run already, not started",
        true);
    return nullptr;
  }
  auto link = makeUdpLink(r.localport, r.ip, r.port, "SIP platform \"" + r.name + "\"");
  // The link and client are built without fmu, so readers of the list are not blocked while the
  // client starts.
  auto c = std::make_shared<tRIZurClient>(r, idx, fenv, std::move(link));
  // Started before the worker's beat can reach it.
  c->start();
  std::lock_guard lk(fmu);
  fclients.push_back(c);
  return c;
}

std::shared_ptr<tRIZurClient> tSipCascade::stopClient(int32_t index) {
  std::shared_ptr<tRIZurClient> c;
  {
    std::lock_guard lk(fmu);
    // Matches by row id, not by client index, and removes only the first match.
    for (auto it = fclients.begin(); it != fclients.end(); ++it)
      if ((*it)->row().index == index) {
        c = *it;
        fclients.erase(it);
        break;
      }
  }
  // Destroy runs after fmu is released, so joining the receive thread never holds the list lock.
  if (c) c->Destroy();
  return c;
}

void tSipCascade::SipAlive() {
  std::vector<std::shared_ptr<tRIZurClient>> snap;
  {
    std::lock_guard lk(fmu);
    // The copied pointers keep each client alive even if stopClient removes it meanwhile, and
    // keeplive runs without the lock.
    snap = fclients;
  }
  for (auto& c : snap) c->keeplive();
}

void tSipCascade::Destroy() {
  std::vector<std::shared_ptr<tRIZurClient>> snap;
  {
    std::lock_guard lk(fmu);
    // Swapping empties the list, so later calls see no clients; the destructor's second call finds
    // nothing to stop.
    snap.swap(fclients);
  }
  // A running push ends at its next pause once its client stopped.
  for (auto& c : snap) c->Destroy();
  std::thread t;
  {
    std::lock_guard lk(fpushMu);
    // The thread is taken out under fpushMu but joined outside it, because the push thread locks
    // fpushMu to report progress and would otherwise wait forever.
    t.swap(fpush);
  }
  if (t.joinable()) t.join();
}

std::string tSipCascade::pushCatalog(int32_t index, std::function<std::vector<std::string>()> docs) {
  std::vector<std::shared_ptr<tRIZurClient>> targets;
  {
    std::lock_guard lk(fmu);
    // A negative index selects every client, in list order.
    for (const auto& c : fclients)
      if (index < 0 || c->row().index == index) targets.push_back(c);
  }
  if (targets.empty()) return "没有可推送的上级平台（服务未启动或平台不存在）。";
  std::lock_guard lk(fpushMu);
  if (fpushState.running) return "目录推送正在进行。";
  // A push that ended still leaves a joinable thread; it is joined here before the next one is
  // created.
  if (fpush.joinable()) fpush.join();  // the last push has ended
  fpushState = tPushState{};
  fpushState.running = true;
  fpushState.index = targets.front()->row().index;
  fpush = std::thread([this, targets = std::move(targets), docs = std::move(docs)] {
    // A null docs function yields no documents.
    const std::vector<std::string> d = docs ? docs() : std::vector<std::string>{};
    size_t sentAll = 0;
    for (const auto& c : targets) {
      {
        std::lock_guard l(fpushMu);
        fpushState.index = c->row().index;
        // Progress restarts for each target, so sent and total describe only the current platform.
        fpushState.sent = 0;
        fpushState.total = d.size();
      }
      sentAll += c->PutCmdDir(d, [this](size_t n) {
        std::lock_guard l(fpushMu);
        fpushState.sent = n;
      });
    }
    std::lock_guard l(fpushMu);
    fpushState.running = false;
    // Complete only when every target took every document: 10 documents to 2 targets need sentAll
    // 20. With no documents, 0 equals 0 and the complete text is shown.
    fpushState.text = sentAll == d.size() * targets.size()
                          ? "目录已推送：" + std::to_string(d.size()) + " 个文档"
                          : "目录推送中断：已发送 " + std::to_string(sentAll) + " 个文档";
  });
  return "";
}

tSipCascade::tPushState tSipCascade::pushState() const {
  std::lock_guard lk(fpushMu);
  return fpushState;
}

std::vector<tSipPlatformState> tSipCascade::states() const {
  std::lock_guard lk(fmu);
  std::vector<tSipPlatformState> out;
  for (const auto& c : fclients) out.push_back(c->state());
  return out;
}

std::shared_ptr<tRIZurClient> tSipCascade::client(int idx) const {
  std::lock_guard lk(fmu);
  for (const auto& c : fclients)
    if (c->flsidx() == idx) return c;
  return nullptr;
}

std::vector<std::shared_ptr<tRIZurClient>> tSipCascade::clients() const {
  std::lock_guard lk(fmu);
  return fclients;
}

size_t tSipCascade::count() const {
  std::lock_guard lk(fmu);
  return fclients.size();
}

}  // namespace dozivo::sip
