#include "client/NetServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "core/AppBase.h"
#include "core/EventTally.h"
#include "core/Gbk.h"
#include "core/LogText.h"
#include "core/Metric.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t cnFilePiece = 8192;
constexpr size_t cnMapNameLen = 50;
constexpr size_t cnMaxMapNames = 20000;

// Blanks (and control bytes) at both ends go, as the login check expects.
std::string trimBlanks(std::string s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

tRightsText allRights() {
  tRightsText r;
  r.fill('1');
  return r;
}

// A phone session (no credentials) may watch and play back, nothing more.
tRightsText phoneRights() {
  tRightsText r;
  r.fill('0');
  r[kBlkCam * 20 + kCamPreview] = '1';
  r[kBlkCam * 20 + kCamPlay] = '1';
  return r;
}

std::string codeText(const tRemoteCtrl& c) {
  return std::to_string(c.ftype) + "/" + std::to_string(c.fsubtype);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

bool isLoopbackAddress(const std::string& ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(ip, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

bool checkMapName(const uint8_t* p, size_t n, std::string& utf8) {
  if (!p) return false;
  const size_t len = strnlen(reinterpret_cast<const char*>(p), std::min(n, cnMapNameLen));
  if (len == 0) return false;
  // Checked after the conversion: GBK trail bytes may equal '\' or '/'
  // bytes, UTF-8 sequences never contain ASCII bytes.
  std::string u = gbkToUtf8(std::string_view(reinterpret_cast<const char*>(p), len));
  if (u.empty() || u[0] == '.') return false;
  if (u.find("\xEF\xBF\xBD") != std::string::npos) return false;  // undecodable bytes
  if (u.find("..") != std::string::npos) return false;
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  utf8 = std::move(u);
  return true;
}

std::optional<fs::path> resolveMapFile(const fs::path& dir, uint8_t subtype, const uint8_t* name, size_t n) {
  const char* ext = nullptr;
  switch (subtype) {
    case 0:
      ext = ".jpg";
      break;
    case 1:
      ext = ".pf";
      break;
    case 2:
      ext = ".dat";
      break;
    default:
      return std::nullopt;
  }
  std::string u;
  if (!checkMapName(name, n, u)) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(base / (u + ext), ec);
  if (ec) return std::nullopt;
  if (file.parent_path() != base) return std::nullopt;  // a link that leads elsewhere
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

// ---------------------------------------------------------------------------
// tNetServer

tNetServer::tNetServer(tIOCPworker& worker, tNetServerConfig cfg, tNetServerHooks hooks)
    : fworker(worker), fcfg(std::move(cfg)), fhooks(std::move(hooks)), fbackoff(fcfg.backoff) {
  fIOCPSvr = std::make_unique<tIOCPSvr>(fworker, 0);
  fIOCPSvr->f_nPort = fcfg.port;
  fIOCPSvr->f_nPortRtsp = fcfg.rtspPort;
  fIOCPSvr->frtspenable = fcfg.rtspEnable;
  tListenLimits lim;
  lim.bindIp = fcfg.ini.ClientBindIP;
  lim.maxConnections = uint32_t(fcfg.ini.ClientMaxConnections);
  lim.maxPerAddress = uint32_t(fcfg.ini.ClientMaxPerAddress);
  // Legacy clients without RequireLogin never log in.
  lim.loginTimeoutSec = fcfg.ini.RequireLogin ? uint32_t(fcfg.ini.LoginTimeout) : 0;
  fIOCPSvr->setLimits(lim);
  // Connections keep these handlers and may outlive the service by a
  // completion or two: each call first checks that the service is alive.
  fIOCPSvr->SetDealNatdata(
      [this, alive = std::weak_ptr<tAlive>(falive)](const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) {
        tEnter in(alive);
        if (in) DealNatCmdData(data, offset, len, conn);
      });
  fIOCPSvrTCP = std::make_unique<tIOCPSvrTCP>(fworker);
  fIOCPSvrTCP->f_nPortRtsp = fcfg.rtspTcpPort;
  fIOCPSvrTCP->setLimits(fcfg.rtspLimits);
  const size_t n = std::max<size_t>(1, fcfg.fileSenders);
  for (size_t i = 0; i < n; ++i) fsenders.emplace_back([this](const std::stop_token& st) { senderLoop(st); });
  floginPool = std::make_unique<tLoginPool>(fcfg.loginThreads, fcfg.maxQueuedLogins);
  if (!fcfg.ini.RequireLogin)
    logWarn("warning: RequireLogin = 0: client connections may send commands without a login", true);
  if (fcfg.ini.AllowEmptyPasswordRemote)
    logWarn("warning: AllowEmptyPasswordRemote = 1: users with an empty password may log in from any address", true);
}

tNetServer::~tNetServer() {
  stop();
  // Completions still queued on the workers find the service gone; those
  // already inside finish first.
  falive->alive = false;
  while (falive->inside.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fIOCPSvrTCP.reset();
  fIOCPSvr.reset();
  std::lock_guard g(fLock);
  fstations.clear();
  fsessions.clear();
  fviews.clear();
}

bool tNetServer::start() {
  const bool ok = fIOCPSvr->Start();
  if (ok && !fsweep) {
    fsweep = std::make_unique<boost::asio::steady_timer>(fworker.context());
    armSweep();
  }
  AddLogText(ok ? "client service listening on port " + std::to_string(fIOCPSvr->boundPort())
                : "client service: port " + std::to_string(fcfg.port) + " could not be opened",
             true, ok ? tLogLevel::Info : tLogLevel::Error);
  if (ok && fIOCPSvr->rtspBindFailed()) {
    const std::string text =
        "RTSP replay port " + std::to_string(fcfg.rtspPort) + " could not be opened (" + fIOCPSvr->rtspBindError() +
        "): ports below 1024 need the CAP_NET_BIND_SERVICE capability (setcap cap_net_bind_service=+ep on the "
        "dozivo binary) or root; or set another RTSP port (frtspport) in the system settings";
    if (fhooks.notify)
      fhooks.notify(text);
    else
      logError(text, true);
  } else if (ok && fIOCPSvr->boundPortRtsp() != 0) {
    logInfo("RTSP replay server listening on port " + std::to_string(fIOCPSvr->boundPortRtsp()), true);
  }
  return ok;
}

bool tNetServer::rtspstart() {
  const bool ok = fIOCPSvrTCP->Start();
  AddLogText(ok ? "RTSP server listening on port " + std::to_string(fIOCPSvrTCP->boundPortRtsp())
                : "RTSP server: port " + std::to_string(fcfg.rtspTcpPort) + " could not be opened",
             true, ok ? tLogLevel::Info : tLogLevel::Error);
  return ok;
}

uint16_t tNetServer::boundPort() const {
  return fIOCPSvr->boundPort();
}

void tNetServer::armSweep() {
  fsweep->expires_after(std::chrono::seconds(10));
  fsweep->async_wait([this, alive = std::weak_ptr<tAlive>(falive)](const boost::system::error_code& ec) {
    tEnter in(alive);
    if (!in || ec || fstopped) return;
    frefusals.sweep(nowMs());
    armSweep();
  });
}

void tNetServer::stop() {
  factive = false;
  if (!fstopped.exchange(true)) {
    for (auto& t : fsenders) t.request_stop();
    fqCv.notify_all();
    for (auto& t : fsenders)
      if (t.joinable()) t.join();
    fsenders.clear();
    std::lock_guard g(fqLock);
    fqueue.clear();
  }
  if (floginPool) floginPool->stop();
  if (fIOCPSvr) fIOCPSvr->Stop();
  if (fIOCPSvrTCP) fIOCPSvrTCP->Stop();
  frefusals.flush();
}

void tNetServer::reply(const std::shared_ptr<tIOClientBase>& io, const uint8_t* data, size_t n) {
  if (io) io->postsend(data, n, 255);
}

void tNetServer::errorReply(const std::shared_ptr<tIOClientBase>& io, const tRemoteCtrl& cmd) {
  const auto b = wireBytes(makeErrorReply(cmd));
  reply(io, b.data(), b.size());
}

void tNetServer::DealNatCmdData(const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) {
  if (!factive) return;
  if (!data || offset < 0 || len < int32_t(tRemoteCtrl::kSize)) return;
  tRemoteCtrl cmd{};
  if (!wireDecode(data + offset, size_t(len), cmd)) return;
  auto io = conn.lock();
  if (!io) return;
  {
    // Behind a login that is being checked, messages wait their turn.
    std::lock_guard g(fLock);
    auto it = fsessions.find(conn.value);
    if (it != fsessions.end() && (it->second.busy || !it->second.held.empty())) {
      tSession& s = it->second;
      if (s.held.size() >= fcfg.maxHeldMessages || s.heldBytes + size_t(len) > fcfg.maxHeldBytes) {
        if (s.heldDropped++ == 0)
          logWarn("client " + io->fremoteip + ": messages dropped while its login is checked (too many waiting)");
        return;
      }
      s.held.emplace_back(data + offset, data + offset + len);
      s.heldBytes += size_t(len);
      return;
    }
  }
  handle(io, conn, cmd, data, offset, len);
}

void tNetServer::handle(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd,
                        const uint8_t* data, int32_t offset, int32_t len) {
  const uint8_t* payload = data + offset + tRemoteCtrl::kSize;
  const size_t plen = size_t(len) - tRemoteCtrl::kSize;
  const tCmdEntry* e = findCommand(cmd);
  if (!e) {
    frefusals.count(io->fremoteip, "command refused: unknown command", "command " + codeText(cmd), nowMs());
    errorReply(io, cmd);
    return;
  }
  switch (e->route) {
    case tCmdRoute::Ignore:
      return;
    case tCmdRoute::Login:
      login(io, conn, cmd, payload, plen);
      return;
    default:
      break;
  }
  const auto rights = rightsOf(conn, io->fremoteip);
  if (!rights || (!rights->own && !e->extraVideo)) {
    frefusals.count(io->fremoteip, "command refused: not logged in", "command " + codeText(cmd), nowMs());
    errorReply(io, cmd);
    return;
  }
  tIOCPSvr::markLoggedIn(conn);  // it may send commands: the listener's login time-out is over
  if (e->block >= 0 && !hasRight(rights->right, e->block, e->right)) {
    const std::string who = !rights->user.empty() ? "user \"" + logEscape(rights->user, 64) + "\""
                            : rights->own         ? std::string("a connection without a login")
                                                  : std::string("an extra connection of a logged-in address");
    logWarn("client " + io->fremoteip + ": command " + codeText(cmd) + " refused for " + who + ": no right " +
            rightLogName(e->block, e->right));
    errorReply(io, cmd);
    return;
  }
  if (e->console == tConsoleEffect::Logged) logInfo("client " + io->fremoteip + ": command " + codeText(cmd), true);
  if (e->route == tCmdRoute::File) {
    Getfile(io, conn, cmd, payload, plen);
    return;
  }
  if (fhooks.dealcallcmddata) fhooks.dealcallcmddata(cmd, data, offset, len, conn);
  if (e->extraVideo) keepView(conn, io->fremoteip, *e);
}

// ---------------------------------------------------------------------------
// Logins

int64_t tNetServer::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool tNetServer::login(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd,
                       const uint8_t* payload, size_t n) {
  if (n < tLoginComu::kSize) {
    frefusals.count(io->fremoteip, "login refused: short payload",
                    "login " + std::to_string(cmd.ftype) + " with " + std::to_string(n) + " payload bytes", nowMs());
    errorReply(io, cmd);
    return false;
  }
  tLoginComu lc{};
  wireDecode(payload, n, lc);
  std::string user = trimBlanks(fieldText(lc.suser, sizeof lc.suser));
  std::string pass = trimBlanks(fieldText(lc.spass, sizeof lc.spass));
  lc = tLoginComu{};  // the password does not linger in this frame
  const std::string peer = io->fremoteip;

  // Every login kind clears its session when the connection goes.
  io->setClientDisConnected([this, alive = std::weak_ptr<tAlive>(falive)](tIOHandle h) {
    tEnter in(alive);
    if (in) ClientDisConnected(h);
  });

  if (cmd.ftype == DVM_Phonelogin) {
    if (!fcfg.ini.PhoneLogin) {
      frefusals.count(peer, "phone login refused (PhoneLogin = 0)", "", nowMs());
      errorReply(io, cmd);
      return false;
    }
    std::vector<uint8_t> out;
    if (fhooks.getnatinfoWEB) out = fhooks.getnatinfoWEB(cmd);
    if (out.size() < tRemoteCtrl::kSize) {
      const auto b = wireBytes(cmd);
      out.assign(b.begin(), b.end());
    }
    tSession phone{peer, true, -1, phoneRights()};
    phone.name = "(phone)";
    setSession(conn, phone);
    tIOCPSvr::markLoggedIn(conn);
    reply(io, out.data(), out.size());
    logInfo("client " + peer + ": phone login");
    return false;
  }

  const auto v = fbackoff.admit(peer, user, nowMs());
  if (v.previousEpisodeRefused)
    logWarn("client " + peer + ": " + std::to_string(v.previousEpisodeRefused) +
            " logins were refused while its failures were too many");
  if (v.refuse) {
    if (v.episodeStarted)
      logWarn("client " + peer + ": logins refused for a while after " + std::to_string(v.failures) + " failed logins",
              true);
    errorReply(io, cmd);
    return false;
  }
  // The empty password (a fresh install's default user) opens nothing from
  // afar unless the operator allowed it.
  if (pass.empty() && !fcfg.ini.AllowEmptyPasswordRemote && !isLoopbackAddress(peer)) {
    logWarn("client " + peer + ": login " + std::to_string(cmd.ftype) + " of user \"" + gbkToUtf8(user) +
            "\" with an empty password refused (AllowEmptyPasswordRemote = 0)");
    fbackoff.result(peer, user, false, nowMs());
    errorReply(io, cmd);
    return false;
  }
  bool busyPeer = false;
  {
    std::lock_guard g(fLock);
    size_t& checks = fchecksOf[peer];
    busyPeer = checks >= fcfg.maxLoginsPerPeer;
    if (!busyPeer) {
      ++checks;
      tSession& s = fsessions[conn.value];
      if (s.peer.empty()) s.peer = peer;
      s.busy = true;
      if (fsessions.size() >= fsweepAt) sweepLocked();
    }
  }
  if (busyPeer) {
    // Not a failure of the peer: its address has enough checks under way.
    frefusals.count(peer, "login refused: too many logins of this address being checked",
                    "login " + std::to_string(cmd.ftype), nowMs());
    errorReply(io, cmd);
    return false;
  }
  std::weak_ptr<tAlive> alive = falive;
  auto go = [this, alive, conn, cmd, peer, user = std::move(user), pass = std::move(pass)]() mutable {
    tEnter in(alive);
    if (!in) return;
    const bool posted = floginPool && floginPool->post(peer, [this, conn, cmd, peer, user, pass]() mutable {
      checkOnPool(conn, cmd, peer, std::move(user), std::move(pass));
    });
    if (!posted) {
      // Not a failure of the peer: the server is busy.
      frefusals.count(peer, "login refused: too many logins waiting for their check",
                      "login " + std::to_string(cmd.ftype), nowMs());
      auto done = [this, conn, cmd, peer] {
        endCheck(peer);
        if (auto c = conn.lock()) errorReply(c, cmd);
        drainHeld(conn);
      };
      boost::asio::post(fworker.context(), [alive, done] {
        tEnter in2(alive);
        if (in2) done();
      });
    }
  };
  if (v.delayMs > 0) {
    auto t = std::make_shared<boost::asio::steady_timer>(fworker.context(), std::chrono::milliseconds(v.delayMs));
    t->async_wait([t, go = std::move(go)](const boost::system::error_code&) mutable { go(); });
  } else {
    go();
  }
  return true;
}

// Login pool thread: the slow check, then the outcome back on a worker.
void tNetServer::checkOnPool(tIOHandle conn, tRemoteCtrl cmd, std::string peer, std::string user, std::string pass) {
  std::optional<tLoginCheck> ok;
  if (fhooks.checkLogin) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = fhooks.checkLogin(user, pass);
    loginCheckHistogram(tLoginPort::Client).observe(std::chrono::steady_clock::now() - t0);
  }
  std::fill(pass.begin(), pass.end(), '\0');
  std::weak_ptr<tAlive> alive = falive;
  boost::asio::post(fworker.context(), [this, alive, conn, cmd, peer = std::move(peer), user = std::move(user), ok] {
    tEnter in(alive);
    if (in) finishLogin(conn, cmd, peer, user, ok);
  });
}

void tNetServer::endCheck(const std::string& peer) {
  std::lock_guard g(fLock);
  auto it = fchecksOf.find(peer);
  if (it != fchecksOf.end() && --it->second == 0) fchecksOf.erase(it);
}

// Completion worker: the answer of a checked login.
void tNetServer::finishLogin(tIOHandle conn, const tRemoteCtrl& cmd, const std::string& peer, const std::string& user,
                             const std::optional<tLoginCheck>& ok) {
  endCheck(peer);
  fbackoff.result(peer, user, ok.has_value(), nowMs());
  auto io = conn.lock();
  if (!io || !factive) {
    std::lock_guard g(fLock);
    fsessions.erase(conn.value);
    return;
  }
  if (!ok) {
    logWarn("client " + peer + ": login " + std::to_string(cmd.ftype) + " of user \"" + gbkToUtf8(user) + "\" refused");
    // Guesses queued behind a refused one are not checked (dropped before
    // the answer goes out: what the client sends after it is a new try).
    size_t dropped = 0;
    {
      std::lock_guard g(fLock);
      auto it = fsessions.find(conn.value);
      if (it != fsessions.end()) {
        auto& held = it->second.held;
        for (auto m = held.begin(); m != held.end();) {
          tRemoteCtrl r{};
          const tCmdEntry* e = wireDecode(m->data(), m->size(), r) ? findCommand(r) : nullptr;
          if (e && e->route == tCmdRoute::Login) {
            it->second.heldBytes -= m->size();
            m = held.erase(m);
            ++dropped;
          } else {
            ++m;
          }
        }
      }
    }
    if (dropped) logWarn("client " + peer + ": " + std::to_string(dropped) + " queued logins dropped after a refusal");
    errorReply(io, cmd);
  } else {
    // What the user holds now, read under the lock a rights refresh takes:
    // a save made while the password was checked is not missed.
    tLoginCheck cur = *ok;
    bool gone = false;
    {
      std::lock_guard g(fLock);
      if (fhooks.userRights && cur.user >= 0) {
        if (auto r = fhooks.userRights(cur.user))
          cur = *r;
        else
          gone = true;
      }
      if (!gone) {
        tSession& s = fsessions[conn.value];
        s.peer = peer;
        s.logged = true;
        s.group = cur.group;
        s.right = cur.right;
        s.user = cur.user;
        s.name = gbkToUtf8(user);
        if (cmd.ftype != DVM_Weblogin) registerStation(conn, peer, cur);
      }
    }
    if (gone) {
      logWarn("client " + peer + ": login " + std::to_string(cmd.ftype) + " of user \"" + gbkToUtf8(user) +
              "\" refused: the user was removed meanwhile");
      errorReply(io, cmd);
      drainHeld(conn);
      return;
    }
    const tNvsInfo info = fhooks.nvsInfo ? fhooks.nvsInfo() : tNvsInfo{};
    std::vector<uint8_t> out(tRemoteCtrl::kSize + tNvsInfo::kSize);
    wireEncode(cmd, out.data());
    wireEncode(info, out.data() + tRemoteCtrl::kSize);
    if (cmd.ftype == DVM_Weblogin) out.insert(out.end(), cur.right.begin(), cur.right.end());
    // Logged in: the listener's login time-out and pre-login frame cap end
    // now, not at its first command (a station may only listen).
    tIOCPSvr::markLoggedIn(conn);
    reply(io, out.data(), out.size());
    logInfo("client " + peer + ": login " + std::to_string(cmd.ftype) + " of user \"" + gbkToUtf8(user) + "\" (group " +
            std::to_string(cur.group) + ")");
  }
  drainHeld(conn);
}

void tNetServer::drainHeld(tIOHandle conn) {
  for (;;) {
    std::vector<uint8_t> m;
    {
      std::lock_guard g(fLock);
      auto it = fsessions.find(conn.value);
      if (it == fsessions.end()) return;
      tSession& s = it->second;
      if (s.held.empty()) {
        s.busy = false;
        s.heldDropped = 0;
        return;
      }
      m = std::move(s.held.front());
      s.held.pop_front();
      s.heldBytes -= m.size();
    }
    auto io = conn.lock();
    tRemoteCtrl cmd{};
    if (!io || !factive || !wireDecode(m.data(), m.size(), cmd)) continue;
    const tCmdEntry* e = findCommand(cmd);
    if (e && e->route == tCmdRoute::Login) {
      if (login(io, conn, cmd, m.data() + tRemoteCtrl::kSize, m.size() - tRemoteCtrl::kSize)) return;
      continue;
    }
    handle(io, conn, cmd, m.data(), 0, int32_t(m.size()));
  }
}

void tNetServer::setSession(tIOHandle conn, const tSession& s) {
  std::lock_guard g(fLock);
  tSession& have = fsessions[conn.value];  // keeps its waiting messages
  have.peer = s.peer;
  have.logged = s.logged;
  have.group = s.group;
  have.right = s.right;
  have.user = s.user;
  have.name = s.name;
  if (fsessions.size() >= fsweepAt) sweepLocked();
}

void tNetServer::registerStation(tIOHandle conn, const std::string& peer, const tLoginCheck& login) {
  tclientuser* slot = nullptr;
  for (auto& s : fstations)
    if (s.finuse && s.fio == conn) {
      slot = &s;  // a second login on the same connection: one entry
      break;
    }
  if (!slot)
    for (auto& s : fstations)
      if (!s.finuse) {
        slot = &s;
        break;
      }
  if (!slot) slot = &fstations.emplace_back();
  slot->fio = conn;
  slot->fpeer = peer;
  slot->fgroup = login.group;
  slot->fright = login.right;
  slot->fuser = login.user;
  slot->finuse = true;
}

void tNetServer::ClientDisConnected(tIOHandle conn) {
  std::string left;
  size_t remaining = 0, views = 0;
  std::vector<tIOHandle> close;
  {
    std::lock_guard g(fLock);
    for (auto& s : fstations) {
      if (s.finuse && s.fio == conn) {
        s.finuse = false;
        s.fio = tIOHandle{};
        left = s.fpeer;
      }
      remaining += s.finuse;
    }
    fsessions.erase(conn.value);
    fviews.erase(conn.value);
    if (!left.empty()) views = recheckViewsLocked(close);
  }
  for (tIOHandle h : close)
    if (auto io = h.lock()) io->iostop(true);
  if (!left.empty())
    logInfo("client " + left + ": station left (" + std::to_string(remaining) + " logged in)" +
            (views ? ", " + std::to_string(views) + " views of its address closed with it" : ""));
}

void tNetServer::keepView(tIOHandle conn, const std::string& peer, const tCmdEntry& e) {
  bool allowed = true;
  {
    std::lock_guard g(fLock);
    if (!conn.lock()) return;
    const auto r = rightsOfLocked(conn, peer);
    allowed = r && (e.block < 0 || hasRight(r->right, e.block, e.right));
    if (allowed) fviews[conn.value] = tView{conn, peer, e.block, e.right};
    if (fviews.size() >= fsweepAt) sweepLocked();
  }
  if (!allowed)
    if (auto io = conn.lock()) io->iostop(true);
}

size_t tNetServer::recheckViewsLocked(std::vector<tIOHandle>& close) {
  size_t n = 0;
  for (auto it = fviews.begin(); it != fviews.end();) {
    const tView& v = it->second;
    if (!v.conn.lock()) {
      it = fviews.erase(it);
      continue;
    }
    const auto r = rightsOfLocked(v.conn, v.peer);
    if (r && (v.block < 0 || hasRight(r->right, v.block, v.right))) {
      ++it;
      continue;
    }
    close.push_back(v.conn);
    ++n;
    it = fviews.erase(it);
  }
  return n;
}

void tNetServer::rightsChanged(std::vector<int32_t> users) {
  if (users.empty()) return;
  std::weak_ptr<tAlive> alive = falive;
  boost::asio::post(fworker.context(), [this, alive, users = std::move(users)] {
    tEnter in(alive);
    if (in) refreshRights(users);
  });
}

// Completion worker: the logins of these users take the rights they hold
// now; then every view is checked against its connection's rights.
void tNetServer::refreshRights(const std::vector<int32_t>& users) {
  const auto affected = [&](int32_t u) { return u >= 0 && std::find(users.begin(), users.end(), u) != users.end(); };
  const auto now = [&](int32_t u) { return fhooks.userRights ? fhooks.userRights(u) : std::nullopt; };
  std::vector<tIOHandle> close;
  size_t updated = 0, removed = 0, views = 0;
  {
    std::lock_guard g(fLock);
    for (auto& [value, s] : fsessions) {
      if (!s.logged || !affected(s.user)) continue;
      if (auto r = now(s.user)) {
        s.group = r->group;
        s.right = r->right;
        ++updated;
        continue;
      }
      // The user or its group is gone: the login holds nothing any more.
      s.logged = false;
      s.right.fill('0');
      s.user = -1;
      close.push_back(tIOHandle{value});
      ++removed;
    }
    for (auto& st : fstations) {
      if (!st.finuse || !affected(st.fuser)) continue;
      if (auto r = now(st.fuser)) {
        st.fgroup = r->group;
        st.fright = r->right;
        continue;
      }
      close.push_back(st.fio);
      st.finuse = false;
      st.fio = tIOHandle{};
    }
    views = recheckViewsLocked(close);
  }
  for (tIOHandle h : close)
    if (auto io = h.lock()) io->iostop(true);
  if (updated || removed || views)
    logInfo("client logins: rights of " + std::to_string(users.size()) + " users changed: " + std::to_string(updated) +
                " logins updated, " + std::to_string(removed) + " logins of removed users closed, " +
                std::to_string(views) + " views no longer allowed closed",
            true);
}

size_t tNetServer::viewCount() {
  std::lock_guard g(fLock);
  return fviews.size();
}

void tNetServer::sweepLocked() {
  for (auto it = fsessions.begin(); it != fsessions.end();) {
    if (!tIOHandle{it->first}.lock())
      it = fsessions.erase(it);
    else
      ++it;
  }
  for (auto& s : fstations)
    if (s.finuse && !s.fio.lock()) {
      s.finuse = false;
      s.fio = tIOHandle{};
    }
  std::erase_if(fviews, [](const auto& v) { return !v.second.conn.lock(); });
  fsweepAt = std::max<size_t>(64, std::max(fsessions.size(), fviews.size()) * 2);
}

std::optional<tNetServer::tRights> tNetServer::rightsOf(tIOHandle conn, const std::string& peer) {
  std::lock_guard g(fLock);
  return rightsOfLocked(conn, peer);
}

std::optional<tNetServer::tRights> tNetServer::rightsOfLocked(tIOHandle conn, const std::string& peer) {
  if (auto it = fsessions.find(conn.value); it != fsessions.end() && it->second.logged)
    return tRights{it->second.right, true, it->second.name};
  // An extra connection of a viewer: the rights every station logged in at
  // the same address shares, for live video and replay only.
  if (!fcfg.ini.VideoNeedsLogin && !peer.empty()) {
    bool any = false;
    tRightsText r = allRights();
    for (const auto& s : fstations)
      if (s.finuse && s.fpeer == peer && s.fio.lock()) {
        any = true;
        for (size_t i = 0; i < r.size(); ++i)
          if (s.fright[i] != '1') r[i] = '0';
      }
    if (any) return tRights{r, false};
  }
  if (!fcfg.ini.RequireLogin) return tRights{allRights(), true};
  return std::nullopt;
}

bool tNetServer::mayReadSecrets(tIOHandle conn) {
  auto io = conn.lock();
  if (!io) return false;
  auto r = rightsOf(conn, io->fremoteip);
  return r && r->own && hasRight(r->right, kBlkCam, kCamEdit);
}

size_t tNetServer::stationCount() {
  std::lock_guard g(fLock);
  return size_t(std::count_if(fstations.begin(), fstations.end(), [](const tclientuser& s) { return s.finuse; }));
}

std::vector<tclientuser> tNetServer::stations() {
  std::lock_guard g(fLock);
  return fstations;
}

// ---------------------------------------------------------------------------
// Broadcast

void tNetServer::MuilSendData(const uint8_t* data, size_t n) {
  if (!data || n == 0) return;
  std::vector<tIOHandle> to;
  {
    std::lock_guard g(fLock);
    for (auto it = fstations.rbegin(); it != fstations.rend(); ++it)
      if (it->finuse) to.push_back(it->fio);
  }
  for (tIOHandle h : to)
    if (auto io = h.lock()) io->postsend(data, n, 255);
}

// ---------------------------------------------------------------------------
// Files and the map list

void tNetServer::Getfile(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd,
                         const uint8_t* payload, size_t n) {
  if (cmd.fsubtype == 3) {
    mapList(io, cmd);
    return;
  }
  auto notFound = [&] {
    tRemoteCtrl r = cmd;
    r.fsubtype = 255;
    const auto b = wireBytes(r);
    reply(io, b.data(), b.size());
  };
  auto path = resolveMapFile(fcfg.mapDir, cmd.fsubtype, payload, n);
  if (!path) {
    logWarn("client " + io->fremoteip + ": file " + std::to_string(cmd.fsubtype) + " not found or not allowed");
    notFound();
    return;
  }
  {
    std::lock_guard g(fqLock);
    if (!fstopped && fqueue.size() < fcfg.maxQueuedFiles) {
      fqueue.push_back(tFileJob{conn, cmd, std::move(*path)});
      fqCv.notify_one();
      return;
    }
  }
  logWarn("client " + io->fremoteip + ": file transfer refused: too many waiting");
  notFound();
}

void tNetServer::mapList(const std::shared_ptr<tIOClientBase>& io, const tRemoteCtrl& cmd) {
  std::vector<std::string> names;
  if (fhooks.getmaps) {
    try {
      names = fhooks.getmaps();
    } catch (const std::exception& e) {
      logError(std::string("map list: ") + e.what());
      return;
    }
  }
  if (names.empty()) return;
  if (names.size() > cnMaxMapNames) names.resize(cnMaxMapNames);
  tRemoteCtrl r = cmd;
  r.fport = int32_t(names.size());
  std::vector<uint8_t> out(tRemoteCtrl::kSize + cnMapNameLen * names.size(), 0);
  wireEncode(r, out.data());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto cut = gbkTruncate(names[i], cnMapNameLen);
    std::memcpy(out.data() + tRemoteCtrl::kSize + i * cnMapNameLen, cut.data(), cut.size());
  }
  reply(io, out.data(), out.size());
}

void tNetServer::senderLoop(const std::stop_token& st) {
  while (!st.stop_requested()) {
    tFileJob job;
    {
      std::unique_lock lk(fqLock);
      if (!fqCv.wait(lk, st, [this] { return !fqueue.empty(); })) return;
      job = std::move(fqueue.front());
      fqueue.pop_front();
    }
    sendFile(job, st);
  }
}

// A transfer is complete or reported failed: a piece waits for room in the
// bounded send queue (a slow reader), and a transfer that cannot go on ends
// without the end marker, which would tell the client it is complete.
void tNetServer::sendFile(const tFileJob& job, std::stop_token st) {
  const auto pause = std::chrono::milliseconds(fcfg.filePauseMs);
  std::ifstream f(job.path, std::ios::binary);
  auto io = job.conn.lock();
  if (!io) return;
  const std::string peer = io->fremoteip;
  if (!f) {
    tRemoteCtrl r = job.rec;
    r.fsubtype = 255;
    const auto b = wireBytes(r);
    reply(io, b.data(), b.size());
    return;
  }
  io.reset();  // looked up again for every piece: the connection may go meanwhile
  auto sendPiece = [&](const uint8_t* p, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fcfg.fileSendWaitMs);
    for (;;) {
      auto c = job.conn.lock();
      if (!c || !c->factive) return false;
      if (c->postsend(p, n, 255)) return true;
      if (st.stop_requested() || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::vector<uint8_t> buf(tRemoteCtrl::kSize + cnFilePiece);
  wireEncode(job.rec, buf.data());
  uint64_t sentBytes = 0;
  for (;;) {
    if (st.stop_requested()) return;
    f.read(reinterpret_cast<char*>(buf.data() + tRemoteCtrl::kSize), std::streamsize(cnFilePiece));
    const size_t got = size_t(f.gcount());
    if (got == 0) break;
    if (!sendPiece(buf.data(), tRemoteCtrl::kSize + got)) {
      logWarn("file transfer to " + peer + " failed after " + std::to_string(sentBytes) +
              " bytes: the client does not read or went away");
      return;
    }
    sentBytes += got;
    if (got < cnFilePiece) break;
    std::this_thread::sleep_for(pause);
  }
  if (f.bad()) {
    logWarn("file transfer to " + peer + " failed: read error after " + std::to_string(sentBytes) + " bytes");
    return;
  }
  std::this_thread::sleep_for(pause);
  tRemoteCtrl end = job.rec;
  end.fdata = 1;
  const auto b = wireBytes(end);
  if (!sendPiece(b.data(), b.size())) logWarn("file transfer to " + peer + " failed: end marker not sent");
}
