#include "client/NetServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "core/AppBase.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t cnFilePiece = 8192;
constexpr size_t cnMapNameLen = 50;
constexpr size_t cnMaxMapNames = 20000;

// Rights blocks and rights (character block * 20 + right).
constexpr int kBlkSys = 0, kBlkCam = 1, kBlkBox = 2, kBlkTv = 4;
constexpr int kCamEdit = 0, kCamSet = 3, kCamRecordCtrl = 6, kCamAlarmCtrl = 7, kCamPtz = 8, kCamColour = 9,
              kCamPreview = 10, kCamPlay = 11;
constexpr int kBoxSet = 3, kBoxCtrl = 4;
constexpr int kTvCtrl = 1;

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

bool isDeviceCode(uint8_t t) {
  switch (t) {
    case DVM_RemoteParamDevASALL:
    case DVM_RemoteParamSensorASALL:
    case DVM_NatVDIDTOSIPID:
    case DVM_NatCode:
    case DVM_VedioOut:
    case DVM_PlayHis:
    case DVM_PlayQry:
    case DVM_RemoteParamDevSensor:
    case DVM_DVLoadNvs:
    case DVM_DVLoadNvsCell:
    case DVM_RemoteCtrl:
    case DVM_Playpoint:
    case DVM_RemoteRequestState:
    case DVM_RemoteParamDev:
    case DVM_RemoteParamDevSet:
    case DVM_RemoteLog:
    case DVM_Ptz:
    case DVM_PtzStop:
    case DVM_GetImageParam:
    case DVM_SetImageParam:
    case DVM_TVSences:
      return true;
    default:
      return false;
  }
}

bool isLoginCode(uint8_t t) {
  return t == DVM_loginTest || t == DVM_Phonelogin || t == DVM_Weblogin || t == DVM_login;
}

std::string codeText(const tRemoteCtrl& c) {
  return std::to_string(c.ftype) + "/" + std::to_string(c.fsubtype);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

std::optional<std::pair<int, int>> requiredRight(const tRemoteCtrl& cmd) {
  using R = std::pair<int, int>;
  switch (cmd.ftype) {
    case DVM_Ptz:
    case DVM_PtzStop:
      return R{kBlkCam, kCamPtz};
    case DVM_GetImageParam:
    case DVM_SetImageParam:
      return R{kBlkCam, kCamColour};
    case DVM_RemoteCtrl:
      if (cmd.fsubtype == DVM_RemoteCap || cmd.fsubtype == DVM_RemoteCapstop) return R{kBlkCam, kCamRecordCtrl};
      if (cmd.fsubtype >= DVM_RemoteMotion && cmd.fsubtype <= DVM_RemoteLoststop) return R{kBlkCam, kCamAlarmCtrl};
      if (cmd.fsubtype >= DVM_RemotesensorAlarmStop && cmd.fsubtype <= DVM_RemotesensorOutDisEnable)
        return R{kBlkBox, kBoxCtrl};
      return std::nullopt;
    case DVM_RemoteParamDevSet:
    case DVM_RemoteParamDevASALL:
      return R{kBlkCam, kCamSet};
    case DVM_RemoteParamSensorASALL:
      return R{kBlkBox, kBoxSet};
    case DVM_RemoteParamDevSensor:
      if (cmd.fsubtype == DVM_RemoteParamDevSensorINGet) return std::nullopt;
      return R{kBlkBox, kBoxSet};
    case DVM_VedioOut:
      return R{kBlkCam, kCamPreview};
    case DVM_PlayHis:
    case DVM_PlayQry:
    case DVM_Playpoint:
      return R{kBlkCam, kCamPlay};
    case DVM_NatCode:
      if (cmd.fsubtype == DVM_NatCodeInfo) return std::nullopt;
      return R{kBlkTv, kTvCtrl};
    case DVM_TVSences:
      if (cmd.fsubtype == DVM_TVSencesLoad || cmd.fsubtype == DVM_TVWALLSencesLoad) return std::nullopt;
      return R{kBlkTv, kTvCtrl};
    default:
      return std::nullopt;
  }
}

bool hasRight(const tRightsText& rights, int block, int right) {
  const int p = block * 20 + right;
  return p >= 0 && size_t(p) < rights.size() && rights[size_t(p)] == '1';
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
    : fworker(worker), fcfg(std::move(cfg)), fhooks(std::move(hooks)) {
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
  fIOCPSvr->SetDealNatdata(
      [this](const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) { DealNatCmdData(data, offset, len, conn); });
  fIOCPSvrTCP = std::make_unique<tIOCPSvrTCP>(fworker);
  fIOCPSvrTCP->f_nPortRtsp = fcfg.rtspTcpPort;
  fIOCPSvrTCP->setLimits(fcfg.rtspLimits);
  const size_t n = std::max<size_t>(1, fcfg.fileSenders);
  for (size_t i = 0; i < n; ++i) fsenders.emplace_back([this](std::stop_token st) { senderLoop(st); });
  if (!fcfg.ini.RequireLogin)
    AddLogText("warning: RequireLogin = 0: client connections may send commands without a login", true);
}

tNetServer::~tNetServer() {
  stop();
  fIOCPSvrTCP.reset();
  fIOCPSvr.reset();
  std::lock_guard g(fLock);
  fstations.clear();
  fsessions.clear();
}

bool tNetServer::start() {
  const bool ok = fIOCPSvr->Start();
  AddLogText(ok ? "client service listening on port " + std::to_string(fIOCPSvr->boundPort())
                : "client service: port " + std::to_string(fcfg.port) + " could not be opened",
             true);
  return ok;
}

bool tNetServer::rtspstart() {
  const bool ok = fIOCPSvrTCP->Start();
  AddLogText(ok ? "RTSP server listening on port " + std::to_string(fIOCPSvrTCP->boundPortRtsp())
                : "RTSP server: port " + std::to_string(fcfg.rtspTcpPort) + " could not be opened",
             true);
  return ok;
}

uint16_t tNetServer::boundPort() const { return fIOCPSvr->boundPort(); }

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
  if (fIOCPSvr) fIOCPSvr->Stop();
  if (fIOCPSvrTCP) fIOCPSvrTCP->Stop();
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
  const uint8_t* payload = data + offset + tRemoteCtrl::kSize;
  const size_t plen = size_t(len) - tRemoteCtrl::kSize;

  if (isLoginCode(cmd.ftype)) {
    login(io, conn, cmd, payload, plen);
    return;
  }
  if (cmd.ftype != DVM_Getfile && !isDeviceCode(cmd.ftype)) return;  // e.g. DVM_loginout: ignored

  const auto rights = rightsOf(conn, io->fremoteip);
  if (!rights) {
    AddLogText("client " + io->fremoteip + ": command " + codeText(cmd) + " refused: not logged in");
    errorReply(io, cmd);
    return;
  }
  tIOCPSvr::markLoggedIn(conn);  // it may send commands: the listener's login time-out is over
  if (cmd.ftype == DVM_Getfile) {
    Getfile(io, conn, cmd, payload, plen);
    return;
  }
  if (auto need = requiredRight(cmd); need && !hasRight(*rights, need->first, need->second)) {
    AddLogText("client " + io->fremoteip + ": command " + codeText(cmd) + " refused: right " +
               std::to_string(need->first) + "." + std::to_string(need->second) + " not granted");
    errorReply(io, cmd);
    return;
  }
  if (fhooks.dealcallcmddata) fhooks.dealcallcmddata(cmd, data, offset, len, conn);
}

// ---------------------------------------------------------------------------
// Logins

void tNetServer::login(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd,
                       const uint8_t* payload, size_t n) {
  if (n < tLoginComu::kSize) {
    AddLogText("client " + io->fremoteip + ": login " + std::to_string(cmd.ftype) + " with " + std::to_string(n) +
               " payload bytes refused");
    errorReply(io, cmd);
    return;
  }
  tLoginComu lc{};
  wireDecode(payload, n, lc);
  const std::string user = trimBlanks(fieldText(lc.suser, sizeof lc.suser));
  const std::string pass = trimBlanks(fieldText(lc.spass, sizeof lc.spass));
  lc = tLoginComu{};  // the password does not linger in this frame

  // Every login kind clears its session when the connection goes.
  io->setClientDisConnected([this](tIOHandle h) { ClientDisConnected(h); });

  if (cmd.ftype == DVM_Phonelogin) {
    if (!fcfg.ini.PhoneLogin) {
      AddLogText("client " + io->fremoteip + ": phone login refused (PhoneLogin = 0)");
      errorReply(io, cmd);
      return;
    }
    std::vector<uint8_t> out;
    if (fhooks.getnatinfoWEB) out = fhooks.getnatinfoWEB(cmd);
    if (out.size() < tRemoteCtrl::kSize) {
      const auto b = wireBytes(cmd);
      out.assign(b.begin(), b.end());
    }
    setSession(conn, tSession{io->fremoteip, true, -1, phoneRights()});
    tIOCPSvr::markLoggedIn(conn);
    reply(io, out.data(), out.size());
    AddLogText("client " + io->fremoteip + ": phone login");
    return;
  }

  const int32_t group = fhooks.RemoteLogin ? fhooks.RemoteLogin(user, pass) : -1;
  tRightsText right{};
  if (group < 0 || !fhooks.getright || !fhooks.getright(group, right)) {
    AddLogText("client " + io->fremoteip + ": login " + std::to_string(cmd.ftype) + " of user \"" + gbkToUtf8(user) +
               "\" refused");
    errorReply(io, cmd);
    return;
  }
  const tNvsInfo info = fhooks.nvsInfo ? fhooks.nvsInfo() : tNvsInfo{};
  std::vector<uint8_t> out(tRemoteCtrl::kSize + tNvsInfo::kSize);
  wireEncode(cmd, out.data());
  wireEncode(info, out.data() + tRemoteCtrl::kSize);
  if (cmd.ftype == DVM_Weblogin) {
    out.insert(out.end(), right.begin(), right.end());
    setSession(conn, tSession{io->fremoteip, true, group, right});
  } else {
    registerStation(conn, io->fremoteip, group, right);
    setSession(conn, tSession{io->fremoteip, true, group, right});
  }
  tIOCPSvr::markLoggedIn(conn);
  reply(io, out.data(), out.size());
  AddLogText("client " + io->fremoteip + ": login " + std::to_string(cmd.ftype) + " of user \"" + gbkToUtf8(user) +
             "\" (group " + std::to_string(group) + ")");
}

void tNetServer::setSession(tIOHandle conn, const tSession& s) {
  std::lock_guard g(fLock);
  fsessions[conn.value] = s;
  if (fsessions.size() >= fsweepAt) sweepLocked();
}

void tNetServer::registerStation(tIOHandle conn, const std::string& peer, int32_t group, const tRightsText& right) {
  std::lock_guard g(fLock);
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
  slot->fgroup = group;
  slot->fright = right;
  slot->finuse = true;
}

void tNetServer::ClientDisConnected(tIOHandle conn) {
  std::lock_guard g(fLock);
  for (auto& s : fstations)
    if (s.finuse && s.fio == conn) {
      s.finuse = false;
      s.fio = tIOHandle{};
    }
  fsessions.erase(conn.value);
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
  fsweepAt = std::max<size_t>(64, fsessions.size() * 2);
}

std::optional<tRightsText> tNetServer::rightsOf(tIOHandle conn, const std::string& peer) {
  std::lock_guard g(fLock);
  if (auto it = fsessions.find(conn.value); it != fsessions.end() && it->second.logged) return it->second.right;
  // An extra connection of a logged-in viewer: the rights every live login
  // at the same address shares.
  bool any = false;
  tRightsText r = allRights();
  auto meet = [&](const tRightsText& x) {
    any = true;
    for (size_t i = 0; i < r.size(); ++i)
      if (x[i] != '1') r[i] = '0';
  };
  if (!peer.empty()) {
    for (const auto& s : fstations)
      if (s.finuse && s.fpeer == peer && s.fio.lock()) meet(s.fright);
    for (const auto& [h, s] : fsessions)
      if (s.logged && s.peer == peer && tIOHandle{h}.lock()) meet(s.right);
  }
  if (any) return r;
  if (!fcfg.ini.RequireLogin) return allRights();
  return std::nullopt;
}

bool tNetServer::mayReadSecrets(tIOHandle conn) {
  auto io = conn.lock();
  if (!io) return false;
  auto r = rightsOf(conn, io->fremoteip);
  return r && hasRight(*r, kBlkCam, kCamEdit);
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
    AddLogText("client " + io->fremoteip + ": file " + std::to_string(cmd.fsubtype) + " not found or not allowed");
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
  AddLogText("client " + io->fremoteip + ": file transfer refused: too many waiting");
  notFound();
}

void tNetServer::mapList(const std::shared_ptr<tIOClientBase>& io, const tRemoteCtrl& cmd) {
  std::vector<std::string> names;
  if (fhooks.getmaps) {
    try {
      names = fhooks.getmaps();
    } catch (const std::exception& e) {
      AddLogText(std::string("map list: ") + e.what());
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

void tNetServer::senderLoop(std::stop_token st) {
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

void tNetServer::sendFile(const tFileJob& job, std::stop_token st) {
  const auto pause = std::chrono::milliseconds(fcfg.filePauseMs);
  std::ifstream f(job.path, std::ios::binary);
  auto io = job.conn.lock();
  if (!io) return;
  if (!f) {
    tRemoteCtrl r = job.rec;
    r.fsubtype = 255;
    const auto b = wireBytes(r);
    reply(io, b.data(), b.size());
    return;
  }
  io.reset();  // looked up again for every piece: the connection may go meanwhile
  std::vector<uint8_t> buf(tRemoteCtrl::kSize + cnFilePiece);
  wireEncode(job.rec, buf.data());
  while (!st.stop_requested()) {
    f.read(reinterpret_cast<char*>(buf.data() + tRemoteCtrl::kSize), std::streamsize(cnFilePiece));
    const size_t got = size_t(f.gcount());
    if (got == 0) break;
    auto c = job.conn.lock();
    if (!c) return;
    const bool sent = c->postsend(buf.data(), tRemoteCtrl::kSize + got, 255);
    if (got < cnFilePiece) break;
    if (!sent) {
      AddLogText("file transfer to " + c->fremoteip + " ended early: send refused");
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  std::this_thread::sleep_for(pause);
  tRemoteCtrl end = job.rec;
  end.fdata = 1;
  const auto b = wireBytes(end);
  if (auto c = job.conn.lock()) c->postsend(b.data(), b.size(), 255);
}
