#include "rtsp/RtspServerTCP.h"

#include <fmt/format.h>

#include <utility>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/UserMan.h"
#include "core/VDDefs.h"
#include "core/VDHelpers.h"
#include "rtsp/RtspAuth.h"
#include "rtsp/RtspText.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<uint16_t> parsePort(std::string_view s) {
  auto v = rtspParseUnsigned(s, 5);
  if (!v || *v == 0 || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// Value of a transport parameter ("destination", "client_port"): the text
// after "name=" up to the next ';'.
std::optional<std::string_view> transportParam(std::string_view transport, std::string_view name) {
  size_t p = 0;
  while (p <= transport.size()) {
    size_t e = transport.find(';', p);
    std::string_view part = transport.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  return std::nullopt;
}

std::string sessionSuffix(const tRtspParams& p) {
  return p.fsessionTimeout > 0 ? fmt::format(";timeout={}", p.fsessionTimeout) : std::string();
}

tRtspAction reply(std::string bytes) {
  tRtspAction a;
  a.kind = tRtspActionKind::Reply;
  a.bytes = std::move(bytes);
  return a;
}

tRtspAction simple(tRtspActionKind k) {
  tRtspAction a;
  a.kind = k;
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// TRTSPSession
// ---------------------------------------------------------------------------

std::optional<TRTSPSession> TRTSPSession::Create(const tRtspServerTCP& owner, std::string_view lreq,
                                                 std::string_view peer, std::string_view hostip,
                                                 std::string& replyText) {
  auto transport = rtspHeader(lreq, "transport");
  if (!transport) return std::nullopt;
  TRTSPSession s;
  // The stream goes to the control connection's peer; another destination
  // would let any client aim the stream at a third party.
  s.fServerIp = std::string(peer);
  if (auto dest = transportParam(*transport, "destination"); dest && *dest != peer)
    logWarn("rtsp destination ignored: " + rtspLogText(*dest, 64));
  auto ports = transportParam(*transport, "client_port");
  if (!ports) return std::nullopt;
  size_t dash = ports->find('-');
  auto rtp = parsePort(ports->substr(0, dash));
  if (!rtp) return std::nullopt;
  std::optional<uint16_t> rtcp;
  if (dash == std::string_view::npos) {
    if (*rtp < 65535) rtcp = static_cast<uint16_t>(*rtp + 1);
  } else {
    rtcp = parsePort(ports->substr(dash + 1));
  }
  if (!rtcp) return std::nullopt;
  s.fRtpPort = *rtp;
  s.fRtcpPort = *rtcp;
  auto cseq = rtspCSeq(lreq);
  if (!cseq) return std::nullopt;
  s.CallID = std::to_string(owner.params().ftick ? owner.params().ftick() : 0);
  int32_t lp = owner.flocalport();
  replyText = fmt::format(
      "RTSP/1.0 200 OK\r\nCSeq:{}\r\nSession:{}{}\r\nTransport: RTP/AVP;unicast;destination={};client_port={}-{};"
      "source={};server_port={}-{}\r\n\r\n",
      *cseq, s.CallID, sessionSuffix(owner.params()), s.fServerIp, s.fRtpPort, s.fRtcpPort, hostip, lp, lp + 1);
  return s;
}

// ---------------------------------------------------------------------------
// tRtspServerTCP
// ---------------------------------------------------------------------------

tRtspServerTCP::tRtspServerTCP(tRtspHost& host, int slot, uint32_t identity, tRtspParams params)
    : fhost(host), fparams(std::move(params)), fidentity(identity) {
  if (!fparams.ftick) fparams.ftick = uniqueTickCount;
  fFtick = tickNow();
  fflocalport = fparams.flocalportBase + 2 * slot;
  ffport = slot;
}

uint32_t tRtspServerTCP::tickNow() const {
  return fparams.ftick();
}

uint32_t tRtspServerTCP::Ftick() const {
  std::lock_guard lk(flock);
  return fFtick;
}
bool tRtspServerTCP::fudp() const {
  std::lock_guard lk(flock);
  return fst->fudp;
}
bool tRtspServerTCP::midMessage() const {
  std::lock_guard lk(flock);
  return fst->freader.pending();
}
bool tRtspServerTCP::hasSession() const {
  std::lock_guard lk(flock);
  return fst->fSession.has_value();
}
std::string tRtspServerTCP::frtspurl() const {
  std::lock_guard lk(flock);
  return fst->frtspurl;
}

void tRtspServerTCP::ReInit(int slot) {
  int old;
  std::unique_ptr<tClientState> prev;
  {
    std::lock_guard lk(flock);
    // A new client starts from nothing, whether or not clear() ran first.
    prev = std::exchange(fst, std::make_unique<tClientState>());
    fFtick = tickNow();
    fflocalport = fparams.flocalportBase + 2 * slot;
    old = ffport.exchange(slot);
  }
  if (prev && prev->fSession) fhost.releaseUdp();
  prev.reset();  // the earlier client's counted discards are logged now
  if (old >= 0 && old != slot) fhost.givebackPortSlot(old);
}

void tRtspServerTCP::clear() {
  std::unique_ptr<tClientState> prev;
  {
    std::lock_guard lk(flock);
    prev = std::exchange(fst, std::make_unique<tClientState>());
    fFtick = tickNow();
  }
  if (prev->fSession) fhost.releaseUdp();
  prev.reset();
  int s = ffport.exchange(-1);
  if (s >= 0) fhost.givebackPortSlot(s);
}

bool tRtspServerTCP::ensureSlot() {
  if (ffport.load() >= 0) return true;
  const int slot = fhost.takePortSlot();
  if (slot < 0) return false;
  fflocalport = fparams.flocalportBase + 2 * slot;
  ffport = slot;
  return true;
}

void tRtspServerTCP::giveSlot(tRtspActions& acts) {
  int s = ffport.exchange(-1);
  if (s >= 0) {
    tRtspAction a = simple(tRtspActionKind::GivebackSlot);
    a.slot = s;
    acts.push_back(std::move(a));
  }
}

void tRtspServerTCP::DealNatCmdData(const uint8_t* data, int32_t offset, int32_t length, uint32_t /*conn*/) {
  if (!data || offset < 0 || length <= 0) return;
  execute(feed(data + offset, static_cast<size_t>(length)));
}

tRtspActions tRtspServerTCP::feed(const uint8_t* data, size_t n) {
  tRtspActions acts;
  std::lock_guard lk(flock);
  std::vector<tRtspReadItem> items;
  fst->freader.feed(data, n, items);
  for (auto& it : items) {
    switch (it.kind) {
      case tRtspReadKind::Request:
        processRequest(it.text, acts);
        break;
      case tRtspReadKind::Interleaved:  // the client's RTCP: nothing to do, it counts as traffic
        break;
      case tRtspReadKind::StopByte:
        acts.push_back(simple(tRtspActionKind::Close));
        break;
      case tRtspReadKind::Discarded:
        if (!fst->fdiscards) {
          fst->fdiscards = std::make_unique<tEventTally>();
          fst->fdiscards->setSubject(logEscape(fhost.peerAddress(), 64));
        }
        fst->fdiscards->count("rtsp discard", logEscape(it.text, 64), int64_t(tickNow()));
        break;
      case tRtspReadKind::TooLarge:
        logWarn("rtsp request too large " + logEscape(it.text, 64));
        if (it.cseq)
          acts.push_back(reply(fmt::format("RTSP/1.0 413 Request Entity Too Large\r\nCSeq: {}\r\n\r\n", *it.cseq)));
        acts.push_back(simple(tRtspActionKind::Close));
        break;
    }
    if (!acts.empty() && acts.back().kind == tRtspActionKind::Close) break;  // nothing after a close
  }
  return acts;
}

bool tRtspServerTCP::execute(const tRtspActions& acts) {
  for (size_t i = 0; i < acts.size(); ++i) {
    const tRtspAction& a = acts[i];
    switch (a.kind) {
      case tRtspActionKind::Reply:
        fhost.sendReply(a.bytes);
        break;
      case tRtspActionKind::AttachTcp:
        fhost.attachTcp(a.ch);
        break;
      case tRtspActionKind::AttachUdp:
        fhost.attachUdp(a.ch, a.udp);
        break;
      case tRtspActionKind::ReleaseUdp:
        fhost.releaseUdp();
        break;
      case tRtspActionKind::GivebackSlot:
        fhost.givebackPortSlot(a.slot);
        break;
      case tRtspActionKind::Close:
        fhost.closeConnection();
        break;
      case tRtspActionKind::DetachTcp:
        fhost.detachTcp();
        break;
      case tRtspActionKind::AttachReplay:
        fhost.attachReplay(a.replay, a.replay.udp ? &a.udp : nullptr);
        break;
      case tRtspActionKind::ReplayControl:
        fhost.replayControl(a.bytes);
        break;
      case tRtspActionKind::Describe: {
        std::optional<dozivo::media::tParamSets> ps;
        if (!a.ch.vdid.empty()) ps = fhost.streamParamSets(a.ch);
        if (!ps && !a.ch.vdid.empty()) {
          // Kept before the host is asked: its answer comes on this strand,
          // after this call.
          {
            std::lock_guard lk(flock);
            fst->fdeferred.assign(acts.begin() + std::ptrdiff_t(i), acts.end());
          }
          if (fhost.waitParamSets(a.ch)) return true;
          std::lock_guard lk(flock);
          fst->fdeferred.clear();
        }
        sendDescribe(a, ps);
        break;
      }
    }
  }
  return false;
}

bool tRtspServerTCP::describeReady(const std::optional<dozivo::media::tParamSets>& ps) {
  tRtspActions acts;
  {
    std::lock_guard lk(flock);
    acts = std::exchange(fst->fdeferred, {});
  }
  if (acts.empty() || acts.front().kind != tRtspActionKind::Describe) return false;
  sendDescribe(acts.front(), ps);
  acts.erase(acts.begin());
  return execute(acts);
}

void tRtspServerTCP::sendDescribe(const tRtspAction& a, const std::optional<dozivo::media::tParamSets>& ps) {
  std::string sdp = a.bytes;
  if (ps && ps->codec == dozivo::media::tVideoCodec::H265)
    sdp = rtspHevcSdp(*ps, a.control, a.range);
  else if (ps)
    sdp = rtspAvcSdp(std::move(sdp), *ps);
  fhost.sendReply(
      fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Type: application/sdp\r\nContent-Length: {}\r\n\r\n{}",
                  a.cseq, sdp.size(), sdp));
}

std::span<const tRtspServerTCP::tMethod> tRtspServerTCP::methods() {
  using T = tRtspServerTCP;
  static const tMethod kMethods[] = {
      {"options", &T::onOptions},   {"get_parameter", &T::onGetParameter},
      {"describe", &T::onDescribe}, {"setup", &T::onSetup},
      {"play", &T::onPlay},         {"pause", &T::onPause},
      {"teardown", &T::onTeardown},
  };
  return kMethods;
}

void tRtspServerTCP::processRequest(const std::string& req, tRtspActions& acts) {
  const std::string lreq = rtspLower(req);
  std::string_view line = rtspFirstLine(lreq);
  std::string_view method = line.substr(0, line.find(' '));
  auto cseq = rtspCSeq(lreq);
  if (!cseq) {
    logWarn("rtsp request without CSeq " + rtspLogText(rtspFirstLine(req), 80));
    return;
  }
  if (fparams.auth && !authorize(req, lreq, *cseq, acts)) return;
  const tRequest r{req, lreq, *cseq, rtspHeader(lreq, "session"), acts};
  for (const tMethod& m : methods())
    if (m.name == method) return (this->*m.handle)(r);
}

bool tRtspServerTCP::authorize(const std::string& req, const std::string& lreq, uint32_t cseq, tRtspActions& acts) {
  using K = tRtspAuthResult::tKind;
  const std::string_view line = rtspFirstLine(req);
  const size_t b = line.find(' ');
  const std::string_view method = line.substr(0, b);
  std::string_view uri;
  if (b != std::string_view::npos) {
    const size_t e = line.find(' ', b + 1);
    uri = line.substr(b + 1, e == std::string_view::npos ? std::string_view::npos : e - b - 1);
  }
  const std::string peer = fhost.peerAddress();
  const tRtspAuthResult res =
      fparams.auth->check(method, uri, rtspHeader(req, "authorization"), peer, requiredRight(lreq), fst->fauthUser);
  const std::string who = "rtsp " + peer + ": user \"" + rtspLogText(res.user, 40) + "\"";
  switch (res.kind) {
    case K::Allowed:
      if (!res.exempt && res.user != fst->fauthUser) {
        fst->fauthUser = res.user;
        logInfo(who + " logged in");
      }
      return true;
    case K::Challenge:
      if (!res.failure.empty()) logWarn(who + " refused: " + res.failure);
      break;
    case K::Forbidden:
      if (!std::exchange(fst->fforbidLogged, true))
        logWarn(who + " refused: no " + rightLogName(requiredRight(lreq) / cnMaxFunc, requiredRight(lreq) % cnMaxFunc));
      break;
    case K::Refused:
      break;
  }
  acts.push_back(reply(fparams.auth->replyFor(res, cseq)));
  return false;
}

int tRtspServerTCP::requiredRight(std::string_view) const {
  return rbgCam * cnMaxFunc + rbcamPreview;
}

void tRtspServerTCP::onOptions(const tRequest& r) {
  if (fparams.frecordOptionsUrl) {
    std::string_view raw = rtspFirstLine(r.req);
    size_t b = raw.find(' ');
    size_t e = b == std::string_view::npos ? b : rtspFindNoCase(raw, " rtsp/", b + 1);
    if (e != std::string_view::npos && e > b) fst->frtspurl = rtspLogText(raw.substr(b + 1, e - b - 1), cnRtspBufSize);
  }
  r.acts.push_back(reply(fmt::format(
      "RTSP/1.0 200 OK\r\nCSeq: {}\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n", r.cseq)));
}

void tRtspServerTCP::onGetParameter(const tRequest& r) {
  if (!r.session) return;
  r.acts.push_back(reply(fmt::format("RTSP/1.0 200 OK\r\nSession: {}\r\nCSeq: {}\r\nConnection: close\r\n\r\n",
                                     rtspSessionNumber(*r.session), r.cseq)));
}

void tRtspServerTCP::onDescribe(const tRequest& r) {
  if (fparams.fcheckChannels) {
    auto ch = resolveChannel(r.req);
    if (!ch || !fhost.hasChannel(*ch)) {
      logWarn("rtsp channel not found " + rtspLogText(rtspChannelId(r.req), 64));
      r.acts.push_back(reply(fmt::format("RTSP/1.0 404 Not Found\r\nCSeq: {}\r\n\r\n", r.cseq)));
      return;
    }
  }
  // The codec is the stream's: the reply is made once the host has looked.
  tRtspAction a = simple(tRtspActionKind::Describe);
  a.bytes = describeSdp();
  a.cseq = r.cseq;
  a.control = fst->frtspurl;
  a.range = describeRange();
  if (auto ch = describeChannel(r.req, r.lreq)) a.ch = std::move(*ch);
  r.acts.push_back(std::move(a));
}

std::optional<tRtspChannelRef> tRtspServerTCP::describeChannel(std::string_view req, std::string_view) {
  return resolveChannel(req);
}

void tRtspServerTCP::onSetup(const tRequest& r) {
  auto transport = rtspHeader(r.lreq, "transport");
  if (!transport) return;
  size_t semi = transport->find(';');
  if (semi == std::string_view::npos) return;
  bool tcp = transport->substr(0, semi).find("tcp") != std::string_view::npos;
  if (tcp) {
    if (fst->fSession) {  // a UDP session set up before is replaced
      fst->fSession.reset();
      r.acts.push_back(simple(tRtspActionKind::ReleaseUdp));
      if (fparams.fslotsOnDemand) giveSlot(r.acts);
    }
    fst->fisSession = 0;
    fst->fudp = false;
    fst->ftcpSetup = true;
    r.acts.push_back(reply(fmt::format(
        "RTSP/1.0 200 OK\r\nSession: {}{}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc={:08X}\r\nCSeq: "
        "{}\r\n\r\n",
        tickNow(), sessionSuffix(fparams), fidentity, r.cseq)));
  } else {
    // Every UDP session needs a slot (its local ports). With none free the
    // SETUP is answered 461: a player that asked for UDP first (ffmpeg,
    // VLC) then asks again for interleaved TCP on the same connection,
    // which needs no slot. The listener counts and logs the refusal.
    const bool hadSlot = ffport.load() >= 0;
    if (!ensureSlot()) {
      r.acts.push_back(reply(fmt::format("RTSP/1.0 461 Unsupported Transport\r\nCSeq: {}\r\n\r\n", r.cseq)));
      return;
    }
    std::string text;
    auto s = TRTSPSession::Create(*this, r.lreq, fhost.peerAddress(), fhost.hostAddress(), text);
    if (!s) {
      logWarn("rtsp setup without client ports " + rtspLogText(*transport, 80));
      if (!hadSlot) giveSlot(r.acts);
      return;
    }
    if (fst->fSession) r.acts.push_back(simple(tRtspActionKind::ReleaseUdp));
    fst->fSession = std::move(s);
    fst->fisSession = -1;
    fst->fudp = true;
    fst->ftcpSetup = false;
    r.acts.push_back(reply(std::move(text)));
  }
}

void tRtspServerTCP::onPlay(const tRequest& r) {
  if (!r.session) return;
  logPlay(*r.session, rtspSessionNumber(*r.session));
  onPause(r);
}

// PAUSE answers as PLAY does; what it does to the stream is startStream's.
void tRtspServerTCP::onPause(const tRequest& r) {
  if (!r.session) return;
  std::string number = rtspSessionNumber(*r.session);
  // The reply goes first: media must not reach the player before it.
  r.acts.push_back(reply(fmt::format("RTSP/1.0 200 OK\r\nSession: {}\r\nCSeq: {}\r\n\r\n", number, r.cseq)));
  startStream(r.req, r.lreq, number, r.acts);
}

void tRtspServerTCP::onTeardown(const tRequest& r) {
  if (!r.session) return;
  if (!fst->fSession) {
    // Interleaved: the stream stops and the connection stays open for
    // further requests (RFC 2326). Without a SETUP there is nothing to end.
    if (!fst->ftcpSetup) return;
    fst->ftcpSetup = false;
    // Whether or not it played: what a DESCRIBE started for it stops too.
    fst->fplayingTcp = false;
    r.acts.push_back(simple(tRtspActionKind::DetachTcp));
    r.acts.push_back(reply(
        fmt::format("RTSP/1.0 200 OK\r\nSession: {}\r\nCSeq: {}\r\n\r\n", rtspSessionNumber(*r.session), r.cseq)));
    return;
  }
  if (!teardownMatches(rtspSessionNumber(*r.session))) return;
  fst->fSession.reset();
  fst->fisSession = 0;
  r.acts.push_back(simple(tRtspActionKind::ReleaseUdp));
  giveSlot(r.acts);
  r.acts.push_back(simple(tRtspActionKind::Close));
}

std::string tRtspServerTCP::describeSdp() const {
  return "v=0\r\no=RTSP -2806171512813232554 -2806171512813017805 IN IP4 0.0.0.0\r\ns=RTSP Server\r\nt=0 "
         "0\r\na=tool: VarOzorEzivi\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 "
         "H264/90000\r\na=control:" +
         fst->frtspurl + "\r\n\r\n";
}

bool tRtspServerTCP::teardownMatches(std::string_view) const {
  return true;
}

void tRtspServerTCP::logPlay(std::string_view sessionText, std::string_view) {
  logDebug("Session:" + rtspLogText(sessionText, 64));
}

std::optional<tRtspChannelRef> tRtspServerTCP::resolveChannel(std::string_view req) {
  std::string id = rtspChannelId(req);
  if (id.empty()) return std::nullopt;
  std::string mapped = fhost.getVdIDBySipId(id);
  std::string vdid = mapped.empty() ? id : rtspLower(mapped);
  if (vdid.size() != cnVDIDLen) return std::nullopt;
  for (size_t i = 0; i < cnGuidTextLen; ++i)
    if (!isHex(vdid[i])) return std::nullopt;
  tRtspChannelRef ch;
  if (!parseVDID(vdid, ch.guid, ch.channel)) return std::nullopt;
  ch.vdid = std::move(vdid);
  ch.stream = 0;
  return ch;
}

void tRtspServerTCP::startStream(std::string_view req, std::string_view, std::string_view, tRtspActions& acts) {
  // PLAY and PAUSE both start the stream once; live video is not paused, and
  // a repeat keeps the one stream the client already receives.
  if (!fst->fudp) {
    if (fst->fplayingTcp) return;
    auto ch = resolveChannel(req);
    if (!ch) {
      logWarn("rtsp channel not found " + rtspLogText(rtspChannelId(req), 64));
      return;
    }
    fst->fplayingTcp = true;
    tRtspAction a = simple(tRtspActionKind::AttachTcp);
    a.ch = std::move(*ch);
    acts.push_back(std::move(a));
    return;
  }
  if (!fst->fSession || fst->fSession->fplaying) return;
  auto ch = resolveChannel(req);
  if (!ch) {
    logWarn("rtsp channel not found " + rtspLogText(rtspChannelId(req), 64));
    return;
  }
  fst->fSession->fplaying = true;
  tRtspAction a = simple(tRtspActionKind::AttachUdp);
  a.ch = std::move(*ch);
  a.udp = udpTarget();
  acts.push_back(std::move(a));
}

tRtspUdpTarget tRtspServerTCP::udpTarget() const {
  tRtspUdpTarget t;
  t.clientIp = fst->fSession->fServerIp;
  t.rtpPort = fst->fSession->fRtpPort;
  t.rtcpPort = fst->fSession->fRtcpPort;
  t.localRtpPort = fflocalport.load();
  t.localRtcpPort = fflocalport.load() + 1;
  t.callId = fst->fSession->CallID;
  return t;
}

std::string rtspReplaySdp() {
  return "v=0\r\no=RTSP -2806171512813232554 -2806171512813017805 IN IP4 0.0.0.0\r\ns=RTSP Server\r\nt=0 "
         "0\r\na=tool: VarOzorEzivi\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 "
         "H264/90000\r\na=fmtp:96 "
         "packetization-mode=1;profile-level-id=64402a;sprop-parameter-sets=J2RAKqwsagHgCJ+WagoMCoAAAfQAAGGoCg==,"
         "KO4G4sA=\r\na=control:*\r\n\r\n";
}

std::string rtspAvcSdp(std::string sdp, const dozivo::media::tParamSets& ps) {
  if (ps.sps.size() < 4 || ps.pps.empty() || sdp.find("a=fmtp:") != std::string::npos) return sdp;
  static constexpr std::string_view kRtpmap = "a=rtpmap:96 H264/90000\r\n";
  const size_t at = sdp.find(kRtpmap);
  if (at == std::string::npos) return sdp;
  // profile_idc, constraint flags, level_idc: the three bytes after the
  // SPS's NAL header.
  sdp.insert(at + kRtpmap.size(), fmt::format("a=fmtp:96 packetization-mode=1;profile-level-id={:02x}{:02x}{:02x};"
                                              "sprop-parameter-sets={},{}\r\n",
                                              ps.sps[1], ps.sps[2], ps.sps[3], rtspBase64(ps.sps), rtspBase64(ps.pps)));
  return sdp;
}

std::string rtspHevcSdp(const dozivo::media::tParamSets& ps, std::string_view control, bool range) {
  return "v=0\r\no=RTSP -2806171512813232554 -2806171512813017805 IN IP4 0.0.0.0\r\ns=RTSP Server\r\nt=0 "
         "0\r\na=tool: VarOzorEzivi\r\n" +
         std::string(range ? "a=range:npt=0-\r\n" : "") +
         "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=" +
         rtspBase64(ps.vps) + ";sprop-sps=" + rtspBase64(ps.sps) + ";sprop-pps=" + rtspBase64(ps.pps) +
         "\r\na=control:" + std::string(control) + "\r\n\r\n";
}
