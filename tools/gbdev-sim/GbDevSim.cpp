/*
 * Simulates a GB28181 device, either a camera or an NVR, toward one SIP server. It registers,
 * answering digest challenges; it refreshes at two thirds of the granted time, sends keepalive
 * MESSAGEs, answers MANSCDP queries and controls, and streams a looping clip as PS over RTP on
 * each accepted INVITE. After start, all registration and session state is touched only on the
 * stack's io thread, through stack callbacks, timers and posted lambdas. The exceptions are log
 * and stats, which lock their own mutexes. Sessions live in fsessions under the INVITE id and go
 * from ACK plus a usable media socket to a sendNext/sendUnit timer loop, ending in endSession,
 * which erases them. fregisterEpoch lets a newer REGISTER make the answers to older ones, and to
 * their keepalives, be ignored.
 */
#include "GbDevSim.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>

#include "core/LogText.h"
#include "core/TextCase.h"
#include "gb28181/GbMansrtsp.h"
#include "gb28181/GbPtz.h"
#include "gb28181/GbSdp.h"
#include "medialib/PsMux.h"

namespace gbdevsim {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace dozivo::gb;
using Clock = std::chrono::steady_clock;

namespace {

// Registration retry delays in seconds: 5, 10, 20, 40, then 60 for every later failure until one
// succeeds.
constexpr uint32_t kFirstBackoff = 5, kMaxBackoff = 60;
// Payload bytes per RTP packet; with the 12-byte header and the 2-byte TCP length a packet is at
// most 1414 bytes.
constexpr size_t kRtpPayload = 1400;
// Per-session cap on bytes queued for a TCP media connection (4 MiB); a unit that would pass it is
// dropped and sending resumes at a key frame.
constexpr size_t kTcpQueueBytes = size_t(4) << 20;
// How long a passive TCP session waits for the server to connect before it is ended with a BYE.
constexpr int kAcceptSeconds = 10;
// How long after the end-of-recording notice is answered the device waits for the server's BYE
// before sending its own.
constexpr int kByeWaitSeconds = 2;

// Local wall-clock time to the second, used for log file lines and the DeviceStatus time;
// localtime_r keeps it usable from both threads that log.
std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  return b;
}

// The value of an "a=NAME:" line of an SDP body (first one), or empty.
std::string sdpAttribute(const std::string& body, const std::string& name) {
  // Only a match at the start of a line counts, and the value stops at CR or LF and is cut to 32
  // characters; for example "a=downloadspeed:4\r\n" gives "4".
  const std::string key = "a=" + name + ":";
  size_t at = 0;
  while ((at = body.find(key, at)) != std::string::npos) {
    if (at == 0 || body[at - 1] == '\n') {
      const size_t from = at + key.size();
      const size_t end = body.find_first_of("\r\n", from);
      return body.substr(from, std::min<size_t>((end == std::string::npos ? body.size() : end) - from, 32));
    }
    // A match inside a line is skipped and the search goes on after it.
    at += key.size();
  }
  return {};
}

// True only when line is a whole line of body, so "a=recvonly" matches neither "xa=recvonly" nor
// "a=recvonlyx"; the search restarts one byte on to find later occurrences.
bool sdpHasLine(const std::string& body, const std::string& line) {
  for (size_t at = body.find(line); at != std::string::npos; at = body.find(line, at + 1)) {
    const bool startOk = at == 0 || body[at - 1] == '\n';
    const size_t end = at + line.size();
    const bool endOk = end == body.size() || body[end] == '\r' || body[end] == '\n';
    if (startOk && endOk) return true;
  }
  return false;
}

// The RTP packets (RFC 3550) carrying one unit's pack: at most kRtpPayload
// bytes each, the marker on the last; each after its RFC 4571 length when
// framed (TCP), else one buffer per packet.
void rtpPackets(const std::vector<uint8_t>& ps, uint32_t ts, uint16_t& seq, uint32_t ssrc, uint8_t pt, bool framed,
                std::vector<std::vector<uint8_t>>& out) {
  // Example: a 3000-byte pack gives payloads of 1400, 1400 and 200 bytes, all with the same
  // timestamp and with the marker only on the third.
  out.clear();
  std::vector<uint8_t> joined;
  for (size_t off = 0; off < ps.size();) {
    const size_t len = std::min(kRtpPayload, ps.size() - off);
    const bool last = off + len == ps.size();
    std::vector<uint8_t> p;
    p.reserve(14 + len);
    if (framed) {
      // RFC 4571 length: big-endian count of the RTP header plus payload, not including these two
      // bytes.
      p.push_back(uint8_t((12 + len) >> 8));
      p.push_back(uint8_t(12 + len));
    }
    // Version 2, no padding, no extension, no CSRC.
    p.push_back(0x80);
    // The marker bit shares the byte with the 7-bit payload type; higher bits of pt are masked
    // off.
    p.push_back(uint8_t((last ? 0x80 : 0) | (pt & 0x7F)));
    p.push_back(uint8_t(seq >> 8));
    p.push_back(uint8_t(seq));
    // The sequence advances once per packet and wraps at 65536, carrying over between units
    // through the caller's counter.
    ++seq;
    for (int i = 3; i >= 0; --i) p.push_back(uint8_t(ts >> (8 * i)));
    for (int i = 3; i >= 0; --i) p.push_back(uint8_t(ssrc >> (8 * i)));
    p.insert(p.end(), ps.begin() + long(off), ps.begin() + long(off + len));
    off += len;
    if (framed)
      joined.insert(joined.end(), p.begin(), p.end());
    else
      out.push_back(std::move(p));
  }
  // Framed, all packets of the unit go out as one buffer, so one TCP write carries the unit; an
  // empty pack gives one empty buffer framed and no buffer unframed.
  if (framed) out.push_back(std::move(joined));
}

}  // namespace

std::vector<std::string> gbChannelIds(const std::string& deviceId, int count) {
  // Zero or fewer channels: a single-channel device whose only channel id is the device id itself.
  if (count <= 0) return {deviceId};
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%07d", i % 10000000);
    // The first 10 digits of the device id, the digits 131 and a 7-digit serial: device
    // "34020000001320000001" gives "34020000001310000001", "34020000001310000002" and so on; the
    // modulo keeps the serial at 7 digits.
    ids.push_back(deviceId.substr(0, 10) + "131" + serial);
  }
  return ids;
}

std::vector<tGbRecordItem> gbSyntheticRecords(const std::string& channel, const std::string& start,
                                              const std::string& end) {
  std::vector<tGbRecordItem> items;
  const auto from = gbTimeValue(start), to = gbTimeValue(end);
  // Unreadable times or an end not after the start give no records.
  if (!from || !to || *to <= *from) return items;
  // Date-time values count days; a second less than a day's part is rounding.
  constexpr double kHour = 1.0 / 24, kLength = 10.0 / (24 * 60), kSecond = 1.0 / 86400;
  // One record starts each hour from start, up to kMaxRecords; 00:00 to 02:30 gives starts at
  // 00:00, 01:00 and 02:00, the last ending 02:10. The half-second margin keeps an hour step that
  // lands a hair before end from adding a record.
  for (double at = *from; at < *to - kSecond / 2 && items.size() < kMaxRecords; at += kHour) {
    tGbRecordItem r;
    r.deviceId = channel;
    r.name = "record " + std::to_string(items.size() + 1);
    r.filePath = "/records/" + channel + "/" + std::to_string(items.size() + 1) + ".ps";
    r.address = "gbdev-sim";
    r.startTime = gbTimeText(at);
    // Each record lasts 10 minutes but never past the queried end, so 00:00 to 00:05 gives one
    // record of 5 minutes.
    r.endTime = gbTimeText(std::min(at + kLength, *to));
    r.type = "time";
    items.push_back(std::move(r));
  }
  return items;
}

// One INVITE we answered: its offer, its media socket and where the clip is.
struct tDevSim::tSession {
  explicit tSession(asio::io_context& io) : udpSock(io), tcpSock(io), timer(io) {}
  // The INVITE's id, which is also the key in fsessions and the dialog id used for BYE.
  uint64_t id = 0;
  std::string channel, callId, peer;  // peer: where the media goes, for the log
  tGbSdpOffer offer;
  udp::socket udpSock;
  tcp::socket tcpSock;
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer timer;
  // acked: the ACK came; ready: the media socket can send; started: the send loop runs; needKey:
  // units are skipped up to the next key frame; done: the recording's end was reached and only the
  // BYE is pending.
  bool acked = false, ready = false, started = false, paused = false, needKey = false, done = false;
  // Speed factor: the frame interval is 1 / (fps * scale), so 2 sends twice as fast; set by
  // downloadspeed or a PLAY Scale.
  double scale = 1;
  uint64_t frameNo = 0;         // media frames since the start (the clock of the PTS)
  uint64_t durationFrames = 0;  // 0: live, no end
  size_t clipPos = 0;           // next unit of the clip
  // Frame f is due at base + (f - baseFrame) * interval; both are reset on start and on each PLAY
  // so a new scale or position counts from that moment.
  Clock::time_point base;       // when frame baseFrame is due
  uint64_t baseFrame = 0;
  // RTP sequence of the next packet, started from a new token per session.
  uint16_t seq = 0;
  // Units waiting to be written to the TCP connection, each one buffer; shared so the buffer
  // outlives the session during a write.
  std::deque<std::shared_ptr<std::vector<uint8_t>>> queue;  // TCP
  size_t queueBytes = 0;
  // At most one async_write is in flight; writeTcp checks and sets this.
  bool writing = false;
  // Per-session counts, reported when the session stops.
  uint64_t frames = 0, packets = 0, bytes = 0, skipped = 0;
};

// The stack calls onRequest for each request and log for its own lines; both timers run on the
// stack's io context.
tDevSim::tDevSim(tDevOptions o)
    : fo(std::move(o)),
      fstack([this](uint64_t id, const tGbPeer& from, const tGbMessage& m) { onRequest(id, from, m); },
             [this](const std::string& line) { log(line); }),
      frefresh(fstack.io()),
      fkeep(fstack.io()) {
  // Without a configured domain, the first 10 digits of the server id serve as the domain.
  fdomain = fo.domain.empty() ? fo.serverId.substr(0, 10) : fo.domain;
  fserver = {fo.serverIp, fo.serverPort, fo.tcp};
  fchannels = gbChannelIds(fo.deviceId, fo.channels);
  // One Call-ID and From tag serve every REGISTER, so refreshes and the unREGISTER belong to one
  // registration; registerAgain replaces them.
  fcallId = sipToken(20);
  ftag = sipToken(10);
  if (!fo.logFile.empty()) flogFile.open(fo.logFile, std::ios::app);
}

tDevSim::~tDevSim() {
  // The stack's handlers and timers capture this, so the stack is stopped before the object goes.
  fstack.stop();
}

void tDevSim::log(const std::string& line) {
  // Called from the stack thread and from the thread calling start and stop, so output is
  // serialized.
  std::lock_guard g(flogMu);
  std::printf("gbdev-sim: %s\n", line.c_str());
  std::fflush(stdout);
  if (flogFile.is_open()) {
    flogFile << nowText() << " " << line << "\n";
    flogFile.flush();
  }
}

tDevStats tDevSim::stats() const {
  // A copy under the lock, so any thread may read the counters.
  std::lock_guard g(fstatsMu);
  return fstats;
}

bool tDevSim::start(std::string& why) {
  // Checks run before the stack starts, so a refused start leaves nothing running; why holds the
  // reason.
  if (!isGbId(fo.deviceId) || !isGbId(fo.serverId)) {
    why = "the device and server ids must be 20 digits";
    return false;
  }
  if (fdomain.size() != 10 || fdomain.find_first_not_of("0123456789") != std::string::npos) {
    why = "the domain must be 10 digits";
    return false;
  }
  if (!(fo.fps > 0 && fo.fps <= 120)) {
    why = "the frame rate must be above 0 and at most 120";
    return false;
  }
  if (!fclip.load(fo.clip, why)) return false;
  // Sending indexes the clip's units and takes positions modulo their count, so at least one unit
  // is required.
  if (fclip.units().empty()) {
    why = "the clip " + fo.clip + " holds no access unit";
    return false;
  }
  // Without a configured local address, the one routing toward the server is used in Via, Contact
  // and the SDP.
  flocalIp = fo.localIp.empty() ? gbRouteAddressTo(fo.serverIp, fstack.io()) : fo.localIp;
  if (flocalIp.empty()) {
    why = "no route to " + fo.serverIp;
    return false;
  }
  // Both callbacks are set before the stack starts, so no ACK or dialog end is missed; an ACK for
  // an unknown id is ignored.
  fstack.onAck([this](uint64_t id) {
    const auto it = fsessions.find(id);
    if (it == fsessions.end()) return;
    it->second->acked = true;
    startMedia(*it->second);
  });
  // The stack ended the dialog, so no BYE is sent back.
  fstack.onDialogEnd([this](uint64_t id, const std::string& w) { endSession(id, w, false); });
  tGbStack::tOptions so;
  so.bindIp = fo.localIp.empty() ? "0.0.0.0" : fo.localIp;
  so.port = fo.localPort;
  if (!fstack.start(so, why)) return false;
  log("device " + fo.deviceId + (fo.nvr ? " (NVR)" : " (IPC)") + " with " + std::to_string(fchannels.size()) +
      " channel(s) " + fchannels.front() + (fchannels.size() > 1 ? ".." + fchannels.back() : "") + " on " + flocalIp +
      ":" + std::to_string(fstack.port()) + ", server " + fo.serverId + " at " + fserver.text() + ", clip " + fo.clip +
      " (" + std::to_string(fclip.units().size()) + " units, " +
      (fclip.codec() == nvssim::ClipCodec::H265 ? "H.265" : "H.264") + ")");
  // The first REGISTER runs on the stack thread, where all registration state lives; true here
  // does not mean registered.
  fstack.post([this] { registerNow(); });
  return true;
}

void tDevSim::stop() {
  std::promise<void> done;
  auto fut = done.get_future();
  // Teardown runs on the stack thread while this thread waits on the promise.
  fstack.post([this, &done] {
    // Set first, so registerNow, registered and keepalive stop scheduling anything new.
    fstopping = true;
    frefresh.cancel();
    fkeep.cancel();
    std::vector<uint64_t> ids;
    // Ids are copied first because endSession erases from fsessions.
    for (const auto& [id, s] : fsessions) ids.push_back(id);
    for (const uint64_t id : ids) endSession(id, "the device stops", true);
    // Nothing to unregister: the wait ends at once.
    if (!fregistered) return done.set_value();
    // Answers of any pending REGISTER are now stale and are dropped.
    ++fregisterEpoch;
    auto once = std::make_shared<std::promise<void>*>(&done);
    // Expires 0 unregisters; with a done callback, registered reports the result here instead of
    // scheduling a refresh or retry, and once is cleared after the first report so the promise is
    // set a single time.
    sendRegister(0, 0, [this, once](bool ok) {
      log(ok ? "unregistered from " + fo.serverId : "unREGISTER not answered by " + fo.serverId);
      if (*once) {
        (*once)->set_value();
        *once = nullptr;
      }
    });
  });
  // The wait is bounded at 3 seconds so an unanswered unREGISTER cannot hold up stopping.
  fut.wait_for(std::chrono::seconds(3));
  fstack.stop();
  const tDevStats st = stats();
  log("stats: sessions " + std::to_string(st.sessions) + " frames " + std::to_string(st.frames) + " packets " +
      std::to_string(st.packets) + " bytes " + std::to_string(st.bytes) + " queries " + std::to_string(st.queries) +
      " ptz " + std::to_string(st.ptz));
}

// --- Registration and keep-alive (stack thread) -------------------------

tGbRequestText tDevSim::request(const std::string& method) const {
  // A base request to the server with a new branch, From tag and Call-ID and CSeq 1; callers
  // override what must persist.
  tGbRequestText r;
  r.method = method;
  r.uri = "sip:" + fo.serverId + "@" + fdomain;
  r.transport = fo.tcp ? "TCP" : "UDP";
  r.viaHost = flocalIp + ":" + std::to_string(fstack.port());
  r.branch = sipToken(16);
  r.fromUri = "sip:" + fo.deviceId + "@" + fdomain;
  r.fromTag = sipToken(10);
  r.toUri = r.uri;
  r.callId = sipToken(20);
  r.cseq = 1;
  return r;
}

// round: 0 for the first REGISTER of an attempt, 1 once we answered a
// challenge in it. done hears whether a 2xx came (unREGISTER only).
void tDevSim::sendRegister(uint32_t expires, int round, const std::function<void(bool)>& done) {
  // CSeq grows with each REGISTER of the shared Call-ID so the server can order them.
  tGbRequestText r = request("REGISTER");
  r.fromTag = ftag;
  r.toUri = r.fromUri;
  r.callId = fcallId;
  r.cseq = ++fcseq;
  r.contact = "sip:" + fo.deviceId + "@" + flocalIp + ":" + std::to_string(fstack.port());
  r.expires = expires;
  // Once a challenge is stored, every REGISTER, refreshes included, carries credentials computed
  // with a new token.
  if (fchallenge) {
    r.authHeader = fchallenge->proxy ? "Proxy-Authorization" : "Authorization";
    r.authValue = gbAuthorization(*fchallenge, fo.deviceId, fo.password, "REGISTER", r.uri, sipToken(16));
  }
  // The epoch at sending time, compared when the answer comes.
  const uint64_t epoch = fregisterEpoch;
  auto answered = [this, expires, round, done, epoch](int st, const tGbMessage* m, const std::string& w) {
    // An answer to a superseded REGISTER is dropped, except for the unREGISTER, whose caller waits
    // on done.
    if (epoch != fregisterEpoch && !done) return;  // a REGISTER since then supersedes this one
    registered(st, m, w, round, expires, done);
  };
  std::string why;
  // A request the stack cannot send is handled at once as a failure with status 0 and the reason.
  if (!fstack.request(fserver, sipRequestText(r), answered, why)) answered(0, nullptr, why);
}

void tDevSim::registerNow() {
  if (fstopping) return;
  // Cancelling the refresh or retry timer keeps at most one registration schedule pending.
  frefresh.cancel();
  ++fregisterEpoch;
  log(std::string(fregistered ? "refreshing the registration with " : "registering with ") + fo.serverId + " at " +
      fserver.text() + " expires " + std::to_string(fo.expires));
  sendRegister(fo.expires, 0, nullptr);
}

void tDevSim::registered(int status, const tGbMessage* m, const std::string& why, int round, uint32_t expires,
                         const std::function<void(bool)>& done) {
  // A challenge is answered only in round 0, so a second 401 or 407 in the same attempt falls
  // through as a refusal; 407 selects Proxy-Authorization.
  if ((status == 401 || status == 407) && m && round == 0) {
    std::string cwhy;
    auto ch = parseGbChallenge(m->challenge, cwhy);
    if (ch) {
      ch->proxy = status == 407;
      fchallenge = ch;
      log("challenge " + std::to_string(status) + " from " + fo.serverId + " realm " + logEscape(ch->realm, 32) +
          (ch->qop.empty() ? "" : " qop " + ch->qop));
      sendRegister(expires, 1, done);
      return;
    }
    if (done) return done(false);
    return retryLater(std::to_string(status) + " from " + fo.serverId +
                      " with an unusable challenge: " + logEscape(cwhy, 64));
  }
  // Success needs a 2xx with a message; status 0 means no answer came.
  const bool ok = status >= 200 && status < 300 && m;
  if (done) return done(ok);
  if (fstopping) return;
  if (!ok) {
    // The stored challenge is dropped so the next attempt starts without credentials.
    fchallenge.reset();
    const std::string what = status ? std::to_string(status) + " " + (m ? logEscape(m->reason, 64) : "") : why;
    return retryLater("registration refused by " + fo.serverId + ": " + what +
                      (status == 401 || status == 403 ? " (wrong password?)" : ""));
  }
  // The server's Expires wins, else the requested time; an explicit 0 counts as failure.
  const uint32_t granted = m->expires.value_or(expires);
  if (granted == 0) return retryLater("200 from " + fo.serverId + " granted no time (Expires 0)");
  const bool was = fregistered;
  fregistered = true;
  fgranted = granted;
  fbackoff = 0;
  fmisses = 0;
  log(std::string(was ? "registration refreshed with " : "registered with ") + fo.serverId + " at " + fserver.text() +
      " expires " + std::to_string(granted));
  // Refresh at two thirds of the grant, at least 1 s: 3600 gives 2400 s, and 1 gives 0 raised to 1
  // s.
  frefresh.expires_after(std::chrono::seconds(std::max<uint64_t>(uint64_t(granted) * 2 / 3, 1)));
  frefresh.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // In silent mode the refresh is skipped and the registration lapses at the server.
    if (fsilent) {
      log("silent: registration not refreshed");
      return;
    }
    registerNow();
  });
  // The keepalive loop starts only on the change to registered; refreshes leave the running loop
  // alone.
  if (!was) scheduleKeepalive();
}

void tDevSim::retryLater(const std::string& line) {
  fregistered = false;
  fkeep.cancel();
  // frefresh doubles as the retry timer, so a later registerNow cancels a pending retry.
  fbackoff = fbackoff == 0 ? kFirstBackoff : std::min(fbackoff * 2, kMaxBackoff);
  log(line + "; next try in " + std::to_string(fbackoff) + " s");
  frefresh.expires_after(std::chrono::seconds(fbackoff));
  frefresh.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) registerNow();
  });
}

void tDevSim::scheduleKeepalive() {
  // Keepalives go at least 1 s apart.
  fkeep.expires_after(std::chrono::seconds(std::max<uint32_t>(fo.keepaliveSeconds, 1)));
  fkeep.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) keepalive();
  });
}

void tDevSim::keepalive() {
  if (fstopping || !fregistered) return;
  // Rescheduled before sending, so silent mode keeps the loop alive while sending nothing.
  scheduleKeepalive();
  if (fsilent) return;
  // fsn numbers both keepalives and end-of-recording notices.
  const uint32_t sn = ++fsn;
  tGbRequestText r = request("MESSAGE");
  r.contentType = "Application/MANSCDP+xml";
  r.body = gbBodyBytes(gbKeepalive(sn, fo.deviceId, fo.charset), fo.charset);
  const uint64_t epoch = fregisterEpoch;
  auto answered = [this, sn, epoch](int st, const tGbMessage* m, const std::string& w) {
    // Answers arriving after stop, after unregistration or after a new REGISTER are ignored.
    if (fstopping || !fregistered || epoch != fregisterEpoch) return;
    if (st >= 200 && st < 300) {
      if (fmisses > 0) log("keepalive sn " + std::to_string(sn) + " answered again");
      fmisses = 0;
      return;
    }
    const std::string what = st ? std::to_string(st) + " " + (m ? logEscape(m->reason, 64) : "") : w;
    // A refusal says the server no longer knows us; silence counts up to the limit.
    if (st >= 400 && st < 500) {
      log("keepalive sn " + std::to_string(sn) + " refused (" + what + "): registering again");
    } else if (++fmisses < fo.keepaliveMisses) {
      log("keepalive sn " + std::to_string(sn) + " unanswered " + std::to_string(fmisses) + " of " +
          std::to_string(fo.keepaliveMisses) + " (" + what + ")");
      return;
    } else {
      log("keepalive unanswered " + std::to_string(fmisses) + " times: registering again");
    }
    // The state returns to unregistered with no challenge before registering afresh.
    fregistered = false;
    fmisses = 0;
    fkeep.cancel();
    fchallenge.reset();
    registerNow();
  };
  std::string why;
  if (!fstack.request(fserver, sipRequestText(r), answered, why)) answered(0, nullptr, why);
}

void tDevSim::toggleSilent() {
  // Toggled on the stack thread; leaving silent mode registers at once, since a refresh may have
  // been skipped.
  fstack.post([this] {
    fsilent = !fsilent;
    log(fsilent ? "silent: no keepalives or refreshes" : "silent mode off: registering and keepalives again");
    if (!fsilent) registerNow();
  });
}

// A new Call-ID and tag make the server see a new registration; the backoff restarts at its first
// step.
void tDevSim::registerAgain() {
  fstack.post([this] {
    fsilent = false;
    fregistered = false;
    fkeep.cancel();
    fchallenge.reset();
    fcallId = sipToken(20);
    ftag = sipToken(10);
    fbackoff = 0;
    registerNow();
  });
}

// Sends a MANSCDP MESSAGE in the configured charset and logs only failures; the caller does not
// wait for the answer.
void tDevSim::sendMessage(const std::string& utf8Doc, const std::string& what) {
  tGbRequestText r = request("MESSAGE");
  r.contentType = "Application/MANSCDP+xml";
  r.body = gbBodyBytes(utf8Doc, fo.charset);
  std::string why;
  const bool sent = fstack.request(
      fserver, sipRequestText(r),
      [this, what](int st, const tGbMessage* m, const std::string& w) {
        if (st >= 200 && st < 300) return;
        log(what + " not taken by " + fo.serverId + ": " +
            (st ? std::to_string(st) + " " + (m ? logEscape(m->reason, 64) : "") : w));
      },
      why);
  if (!sent) log(what + " not sent: " + why);
}

// --- Requests of the server (stack thread) -------------------------------

bool tDevSim::isChannel(const std::string& id) const {
  // Linear search; channel lists are small.
  return std::find(fchannels.begin(), fchannels.end(), id) != fchannels.end();
}

void tDevSim::onRequest(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  if (m.method == "MESSAGE") return onMessage(id, m);
  if (m.method == "INVITE") return onInvite(id, from, m);
  if (m.method == "INFO") return onInfo(id, m);
  if (m.method == "BYE") {
    // A BYE must name a live session, else 481.
    if (!m.dialog || !fsessions.count(m.dialog)) {
      fstack.respond(id, 481, "Call/Transaction Does Not Exist");
      log("BYE from " + from.text() + " for no session");
      return;
    }
    fstack.respond(id, 200, "OK");
    // The dialog is ended in the stack before the session, which is removed without a BYE of its
    // own.
    fstack.endDialog(m.dialog);
    endSession(m.dialog, "BYE from " + from.text(), false);
    return;
  }
  if (m.method == "SUBSCRIBE") {
    // No event package is kept here (RFC 6665 8.2.1: 489 for one we do not serve).
    fstack.respond(id, 489, "Bad Event");
    log("SUBSCRIBE " + logEscape(m.event, 32) + " from " + from.text() + " refused (489)");
    return;
  }
  // Anything else gets 405 with the methods this device takes.
  fstack.respond(id, 405, "Method Not Allowed", "Allow: INVITE, ACK, BYE, CANCEL, INFO, MESSAGE\r\n");
  log(logEscape(m.method, 16) + " from " + from.text() + " refused (405)");
}

void tDevSim::onMessage(uint64_t id, const tGbMessage& m) {
  std::string why;
  const auto q = parseGbBody(m.body, why);
  if (!q) {
    // An unreadable body is refused and not counted as a query.
    fstack.respond(id, 400, "Bad Request");
    log("MESSAGE refused (400): " + logEscape(why, 80));
    return;
  }
  // The 200 only acknowledges receipt; answers go back as separate MESSAGEs to the server.
  fstack.respond(id, 200, "OK");
  const std::string head =
      q->root + " " + logEscape(q->cmdType, 32) + " sn " + logEscape(q->sn, 16) + " for " + logEscape(q->deviceId, 24);
  // A query is known when it names the device itself or one of its channels.
  const bool known = q->deviceId == fo.deviceId || isChannel(q->deviceId);
  {
    std::lock_guard g(fstatsMu);
    ++fstats.queries;
  }
  if (q->root == "Query" && q->cmdType == "Catalog") {
    std::vector<tGbCatalogItem> items;
    // One catalog item per channel, each with the device as parent and the domain's first 6 digits
    // as civil code; the list may span several MESSAGEs.
    for (size_t i = 0; i < fchannels.size(); ++i) {
      tGbCatalogItem it;
      it.deviceId = fchannels[i];
      it.name = fo.channels <= 0 ? "模拟摄像机" : "通道" + std::to_string(i + 1);
      it.parentId = fo.deviceId;
      it.civilCode = fdomain.substr(0, 6);
      items.push_back(std::move(it));
    }
    const auto pages = gbCatalogPages(q->sn, fo.deviceId, items, fo.charset);
    for (const auto& p : pages) sendMessage(p, "Catalog response");
    log(head + ": " + std::to_string(items.size()) + " item(s) in " + std::to_string(pages.size()) + " message(s)");
    return;
  }
  if (q->root == "Query" && q->cmdType == "DeviceInfo") {
    tGbDeviceFacts f;
    // Known ids are echoed back; an unknown one gets an error Result instead.
    f.deviceId = known ? q->deviceId : fo.deviceId;
    f.name = fo.nvr ? "gbdev-sim NVR" : "gbdev-sim IPC";
    f.manufacturer = "Dozivo";
    f.model = fo.nvr ? "SIM-NVR" : "SIM-IPC";
    f.firmware = "1.0";
    f.channels = fchannels.size();
    sendMessage(known ? gbDeviceInfo(q->sn, f, fo.charset)
                      : gbResult("DeviceInfo", q->sn, q->deviceId, false, "unknown device", fo.charset),
                "DeviceInfo response");
    log(head + (known ? ": answered" : ": unknown device"));
    return;
  }
  if (q->root == "Query" && q->cmdType == "DeviceStatus") {
    sendMessage(known ? gbDeviceStatus(q->sn, q->deviceId, true, nowText(), fo.charset)
                      : gbResult("DeviceStatus", q->sn, q->deviceId, false, "unknown device", fo.charset),
                "DeviceStatus response");
    log(head + (known ? ": answered" : ": unknown device"));
    return;
  }
  if (q->root == "Query" && q->cmdType == "RecordInfo") {
    // Our recordings are all scheduled ones ("time").
    const bool typeFits = q->type.empty() || equalsNoCase(q->type, "all") || equalsNoCase(q->type, "time");
    // A channel and a fitting type give synthetic hourly records; anything else gets an empty
    // list, which is still answered.
    const auto items = isChannel(q->deviceId) && typeFits ? gbSyntheticRecords(q->deviceId, q->startTime, q->endTime)
                                                          : std::vector<tGbRecordItem>{};
    const auto pages = gbRecordInfoPages(q->sn, q->deviceId, "gbdev-sim", items, fo.charset);
    for (const auto& p : pages) sendMessage(p, "RecordInfo response");
    log(head + " " + logEscape(q->startTime, 24) + ".." + logEscape(q->endTime, 24) + " type " +
        (q->type.empty() ? "all" : logEscape(q->type, 16)) + ": " + std::to_string(items.size()) + " recording(s) in " +
        std::to_string(pages.size()) + " message(s)");
    return;
  }
  if (q->root == "Control" && q->cmdType == "DeviceControl") {
    if (!q->ptzCmd.empty()) {
      // PTZ commands have no Response in the standard; the 200 is the answer.
      std::string pwhy;
      const auto c = parseGbPtzCmd(q->ptzCmd, pwhy);
      // PTZ commands are counted even when unreadable; the lock is held through the logging.
      std::lock_guard g(fstatsMu);
      ++fstats.ptz;
      if (!c) {
        log("PTZ " + logEscape(q->deviceId, 24) + " " + logEscape(q->ptzCmd, 20) + " unreadable: " + pwhy);
        return;
      }
      log("PTZ " + logEscape(q->deviceId, 24) + " " + gbPtzCmdText(*c) + " pan=" + std::to_string(c->pan) +
          " tilt=" + std::to_string(c->tilt) + " zoom=" + std::to_string(c->zoom) +
          " speed=" + std::to_string(c->data1) + "/" + std::to_string(c->data2) + "/" + std::to_string(c->data3) +
          " code=" + std::to_string(c->code) + (known ? "" : " (unknown channel)"));
      return;
    }
    // TeleBoot is acknowledged and logged only.
    if (!q->teleBoot.empty()) {
      log(head + ": TeleBoot (not rebooting)");
      return;
    }
    // Record, guard and alarm-reset commands are answered with a Result.
    sendMessage(gbResult("DeviceControl", q->sn, q->deviceId, known, known ? "" : "unknown device", fo.charset),
                "DeviceControl response");
    log(head + ": " + (q->recordCmd.empty() ? "" : "RecordCmd " + logEscape(q->recordCmd, 16) + " ") +
        (q->guardCmd.empty() ? "" : "GuardCmd " + logEscape(q->guardCmd, 16) + " ") +
        (q->alarmCmd.empty() ? "" : "AlarmCmd " + logEscape(q->alarmCmd, 16) + " ") + (known ? "OK" : "ERROR"));
    return;
  }
  // Other commands got the 200 and nothing more.
  log(head + ": not handled here");
}

void tDevSim::onInvite(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  // The channel is the user part of the Request-URI; checks run in order to 404, 415, 488 and, for
  // the media socket, 500.
  const std::string channel = m.requestUser;
  const std::string who = "INVITE " + logEscape(channel, 24) + " from " + from.text();
  if (!isChannel(channel)) {
    fstack.answerInvite(id, 404, "Not Found");
    log(who + " refused (404): no such channel");
    return;
  }
  if (!equalsNoCase(m.contentType, "application/sdp")) {
    fstack.answerInvite(id, 415, "Unsupported Media Type");
    log(who + " refused (415): content type " + logEscape(m.contentType, 40));
    return;
  }
  std::string why;
  auto offer = parseGbSdpOffer(m.body, why);
  // The server's offer names where we send: it receives only.
  if (offer && sdpHasLine(m.body, "a=sendonly")) why = "the offer sends (a=sendonly): no voice here";
  // Voice broadcast sessions are refused.
  if (offer && offer->kind == tGbSdpKind::Talk) why = "no voice here";
  if (!offer || !why.empty()) {
    fstack.answerInvite(id, 488, "Not Acceptable Here");
    log(who + " refused (488): " + logEscape(why, 120));
    return;
  }
  // An offer without a direction line is accepted as receive-only.
  if (!sdpHasLine(m.body, "a=recvonly")) log(who + ": the offer has no a=recvonly (taken as one)");
  auto s = std::make_unique<tSession>(fstack.io());
  s->id = id;
  s->channel = channel;
  s->callId = m.callId;
  s->offer = *offer;
  s->peer = offer->ip + ":" + std::to_string(offer->port);
  {
    // The first RTP sequence comes from a new 4-character token read as hex.
    uint16_t seq = 0;
    const std::string t = sipToken(4);
    seq = uint16_t(std::strtoul(t.c_str(), nullptr, 16));
    s->seq = seq;
  }
  // Playback and download run for the offer's time span, capped at 366 days and at least one
  // frame: 600 s at 25 fps gives 15000 frames; an end not after the start gives 1.
  if (offer->kind != tGbSdpKind::Play) {
    const uint64_t a = gbSdpUnixSeconds(offer->start), b = gbSdpUnixSeconds(offer->end);
    const uint64_t secs = b > a ? std::min<uint64_t>(b - a, 366ull * 86400) : 0;
    s->durationFrames = std::max<uint64_t>(uint64_t(double(secs) * fo.fps), 1);
    if (offer->kind == tGbSdpKind::Download) {
      // Download speed values below 1 or unreadable keep scale 1; higher ones are capped at 4, so
      // 8 gives 4.
      const double speed = std::atof(sdpAttribute(m.body, "downloadspeed").c_str());
      if (speed >= 1) s->scale = std::min(speed, 4.0);
    }
  }
  uint16_t localPort = 0;
  boost::system::error_code ec;
  // The offer's address must be IPv4 for every transport; an unreadable one ends in the 500 below.
  const auto peerAddr = asio::ip::make_address_v4(offer->ip, ec);
  if (!ec && offer->transport == tGbMediaTransport::Udp) {
    s->udpSock.open(udp::v4(), ec);
    if (!ec) s->udpSock.bind(udp::endpoint(asio::ip::make_address_v4(flocalIp, ec), 0), ec);
    if (!ec) s->udpSock.connect(udp::endpoint(peerAddr, offer->port), ec);
    // Non-blocking, so a full send buffer yields would_block in sendUnit instead of stalling the
    // stack thread.
    if (!ec) s->udpSock.non_blocking(true, ec);
    if (!ec) localPort = s->udpSock.local_endpoint(ec).port();
  } else if (!ec && offer->transport == tGbMediaTransport::TcpConnect) {
    s->tcpSock.open(tcp::v4(), ec);
    // Active TCP binds now so the SDP can name its port; the connect waits for the ACK in
    // startMedia.
    if (!ec) s->tcpSock.bind(tcp::endpoint(asio::ip::make_address_v4(flocalIp, ec), 0), ec);
    if (!ec) localPort = s->tcpSock.local_endpoint(ec).port();
  } else if (!ec) {
    // Passive TCP: the server connects to this listener, which takes one connection.
    s->acceptor = std::make_unique<tcp::acceptor>(fstack.io());
    s->acceptor->open(tcp::v4(), ec);
    if (!ec) s->acceptor->bind(tcp::endpoint(asio::ip::make_address_v4(flocalIp, ec), 0), ec);
    if (!ec) s->acceptor->listen(1, ec);
    if (!ec) localPort = s->acceptor->local_endpoint(ec).port();
    if (!ec) s->peer = "the server connecting to port " + std::to_string(localPort);
  }
  if (ec) {
    fstack.answerInvite(id, 500, "Server Internal Error");
    log(who + " refused (500): media socket: " + ec.message());
    return;
  }
  tGbSdpAnswer a;
  a.deviceId = channel;
  a.ip = flocalIp;
  a.port = localPort;
  a.kind = offer->kind;
  a.transport = offer->transport;
  a.psPayload = offer->psPayload;
  a.ssrcText = offer->ssrcText;
  // The SDP's video codec number: 5 for H.265 clips, 2 otherwise.
  a.videoCodec = fclip.codec() == nvssim::ClipCodec::H265 ? 5 : 2;
  if (a.ssrcText.empty()) {
    // No y= in the offer: one of ours (a 1 for playback, then the domain's
    // digits and a serial, as the standard builds it).
    char b[16];
    // Example: domain "3402000000", Play, id 42 gives "0" + "20000" + "0042" = "0200000042", whose
    // numeric SSRC is 200000042.
    std::snprintf(b, sizeof b, "%c%s%04u", offer->kind == tGbSdpKind::Play ? '0' : '1', fdomain.substr(3, 5).c_str(),
                  unsigned(id % 10000));
    a.ssrcText = b;
    s->offer.ssrcText = b;
    s->offer.ssrc = uint32_t(std::strtoul(b, nullptr, 10));
  }
  const std::string contact = "sip:" + channel + "@" + flocalIp + ":" + std::to_string(fstack.port());
  fstack.answerInvite(id, 200, "OK", contact, gbSdpAnswer(a));
  log("session " + std::to_string(id) + " answered " + channel + " " + gbSdpKindText(offer->kind) + " to " + s->peer +
      " over " + gbMediaTransportText(offer->transport) + " ssrc " + s->offer.ssrcText + " from port " +
      std::to_string(localPort) + " call " + logEscape(m.callId, 48));
  // The session is reached through unique_ptr, so this reference stays valid after the move into
  // the map.
  tSession& ref = *s;
  fsessions[id] = std::move(s);
  {
    std::lock_guard g(fstatsMu);
    ++fstats.sessions;
  }
  if (ref.acceptor) {
    // The timer ends a passive session whose server has not connected by kAcceptSeconds; the
    // accept handler cancels it.
    ref.timer.expires_after(std::chrono::seconds(kAcceptSeconds));
    ref.timer.async_wait([this, id](const boost::system::error_code& e) {
      if (e) return;
      const auto it = fsessions.find(id);
      if (it != fsessions.end() && !it->second->ready)
        endSession(id, "the server did not connect in " + std::to_string(kAcceptSeconds) + " s", true);
    });
    ref.acceptor->async_accept(ref.tcpSock, [this, id](const boost::system::error_code& e) {
      const auto it = fsessions.find(id);
      if (e || it == fsessions.end()) return;
      tSession& se = *it->second;
      boost::system::error_code ig;
      // One connection is enough, so the acceptor closes; media starts only once the ACK has also
      // come.
      se.acceptor->close(ig);
      se.timer.cancel();
      se.tcpSock.set_option(tcp::no_delay(true), ig);
      const auto remote = se.tcpSock.remote_endpoint(ig);
      log("session " + std::to_string(id) + " media connection from " + remote.address().to_string() + ":" +
          std::to_string(remote.port()));
      se.ready = true;
      startMedia(se);
    });
  }
}

void tDevSim::onInfo(uint64_t id, const tGbMessage& m) {
  // MANSRTSP playback control arrives in INFO within the session's dialog.
  const auto it = m.dialog ? fsessions.find(m.dialog) : fsessions.end();
  if (it == fsessions.end()) {
    fstack.respond(id, 481, "Call/Transaction Does Not Exist");
    log("INFO for no session");
    return;
  }
  tSession& s = *it->second;
  std::string why;
  const auto c = parseGbMansrtsp(m.body, why);
  if (!c) {
    fstack.respond(id, 400, "Bad Request");
    log("session " + std::to_string(s.id) + " INFO refused (400): " + logEscape(why, 80));
    return;
  }
  fstack.respond(id, 200, "OK");
  // TEARDOWN ends the session with a BYE of its own.
  if (c->verb == tGbRtspVerb::Teardown) {
    log("session " + std::to_string(s.id) + " TEARDOWN");
    endSession(s.id, "TEARDOWN", true);
    return;
  }
  if (c->verb == tGbRtspVerb::Pause) {
    // Stopping the timer and setting paused halts sendNext; frameNo keeps the position for a later
    // PLAY.
    s.paused = true;
    s.timer.cancel();
    log("session " + std::to_string(s.id) + " PAUSE at frame " + std::to_string(s.frameNo));
    return;
  }
  std::string what;
  if (c->scale) {
    s.scale = *c->scale;
    char b[32];
    std::snprintf(b, sizeof b, " scale %g", s.scale);
    what += b;
  }
  if (c->npt) {
    // A new position: the clip goes on from its next key frame.
    s.frameNo = uint64_t(*c->npt * fo.fps);
    const auto& units = fclip.units();
    size_t pos = size_t(s.frameNo % units.size());
    for (size_t i = 0; i < units.size() && !units[pos].key; ++i) pos = (pos + 1) % units.size();
    s.clipPos = pos;
    s.needKey = true;
    what += " npt " + std::to_string(uint64_t(*c->npt));
  }
  const bool wasPaused = s.paused;
  s.paused = false;
  log("session " + std::to_string(s.id) + " PLAY" + what + (wasPaused ? " (resumed)" : ""));
  // When running, the due times restart from now, so the new scale or position applies at once;
  // sendNext is posted to run after this handler. Before the start, startMedia sets the base.
  if (s.started) {
    s.timer.cancel();
    s.base = Clock::now();
    s.baseFrame = s.frameNo;
    asio::post(fstack.io(), [this, sid = s.id] { sendNext(sid); });
  }
}

// --- Sessions (stack thread) ----------------------------------------------

void tDevSim::startMedia(tSession& s) {
  // Media needs the ACK and a usable socket; repeated calls once started or done do nothing.
  if (s.started || s.done || !s.acked) return;
  const uint64_t id = s.id;
  // Active TCP connects first and comes back here once ready; a failed connect ends the session
  // with a BYE.
  if (s.offer.transport == tGbMediaTransport::TcpConnect && !s.ready) {
    boost::system::error_code ec;
    const auto peer = asio::ip::make_address_v4(s.offer.ip, ec);
    s.tcpSock.async_connect(tcp::endpoint(peer, s.offer.port), [this, id](const boost::system::error_code& e) {
      const auto it = fsessions.find(id);
      if (it == fsessions.end()) return;
      if (e) return endSession(id, "connecting to " + it->second->peer + " failed: " + e.message(), true);
      boost::system::error_code ig;
      it->second->tcpSock.set_option(tcp::no_delay(true), ig);
      it->second->ready = true;
      startMedia(*it->second);
    });
    return;
  }
  // UDP is usable at once; a passive session stays not ready until the accept handler runs.
  if (s.offer.transport == tGbMediaTransport::Udp) s.ready = true;
  if (!s.ready) return;
  s.started = true;
  s.base = Clock::now();
  s.baseFrame = s.frameNo;
  log("session " + std::to_string(id) + " start " + s.channel + " " + gbSdpKindText(s.offer.kind) + " to " + s.peer +
      " over " + gbMediaTransportText(s.offer.transport) +
      (s.durationFrames ? " for " + std::to_string(uint64_t(double(s.durationFrames) / fo.fps)) + " s" : ""));
  sendNext(id);
}

void tDevSim::sendNext(uint64_t id) {
  const auto it = fsessions.find(id);
  if (it == fsessions.end()) return;
  tSession& s = *it->second;
  if (s.done || s.paused || !s.started) return;
  // Every frame due by now goes (a late timer catches up), a few at most.
  const double interval = 1.0 / (fo.fps * s.scale);
  const auto dueOf = [&](uint64_t frame) {
    return s.base + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(frame - s.baseFrame) * interval));
  };
  // At most 8 frames per call; if more are due, the timer set below is already past and fires at
  // once to continue.
  for (int n = 0; n < 8 && dueOf(s.frameNo) <= Clock::now(); ++n) {
    // The end check comes before the next unit, so exactly durationFrames frames are sent.
    if (s.durationFrames && s.frameNo >= s.durationFrames) return playbackDone(id);
    const auto& u = fclip.units()[s.clipPos];
    // The clip loops by wrapping to its first unit.
    s.clipPos = (s.clipPos + 1) % fclip.units().size();
    sendUnit(s, u);
    ++s.frameNo;
    // sendUnit may end the session, so it is looked up again before going on.
    if (fsessions.find(id) == fsessions.end() || s.done) return;
  }
  if (s.durationFrames && s.frameNo >= s.durationFrames) return playbackDone(id);
  // The next wake-up is the due time of the next frame.
  s.timer.expires_at(dueOf(s.frameNo));
  s.timer.async_wait([this, id](const boost::system::error_code& e) {
    if (!e) sendNext(id);
  });
}

void tDevSim::sendUnit(tSession& s, const nvssim::AccessUnit& u) {
  // Skipped units still advance frameNo in sendNext, so PTS keeps following the timeline.
  if (s.needKey && !u.key) {
    ++s.skipped;
    return;
  }
  s.needKey = false;
  // PTS on the 90 kHz clock: frame 50 at 25 fps gives 180000; the RTP timestamp is its low 32
  // bits.
  const uint64_t pts = uint64_t(std::llround(double(s.frameNo) * 90000.0 / fo.fps));
  std::vector<uint8_t> ps;
  dozivo::media::tPsMuxer mux(fclip.codec() == nvssim::ClipCodec::H265 ? dozivo::media::tVideoCodec::H265
                                                                       : dozivo::media::tVideoCodec::H264);
  mux.mux(u.data.data(), u.data.size(), pts, u.key, ps);
  // Both TCP transports frame packets with RFC 4571 lengths.
  const bool tcpMedia = s.offer.transport != tGbMediaTransport::Udp;
  std::vector<std::vector<uint8_t>> packets;
  const uint16_t firstSeq = s.seq;
  rtpPackets(ps, uint32_t(pts), s.seq, s.offer.ssrc, s.offer.psPayload, tcpMedia, packets);
  // The sequence difference modulo 65536 counts packets across a wrap: from 65534 to 1 gives 3.
  const uint64_t count = uint16_t(s.seq - firstSeq);
  if (!tcpMedia) {
    for (const auto& p : packets) {
      boost::system::error_code ec;
      s.udpSock.send(asio::buffer(p), 0, ec);
      // A full socket buffer drops the datagram; a refused port (no one
      // listening yet) is not fatal over UDP.
      if (ec && ec != asio::error::would_block && ec != asio::error::connection_refused) {
        endSession(s.id, "sending to " + s.peer + " failed: " + ec.message(), true);
        return;
      }
    }
  } else {
    // Framed packets arrive as one buffer holding the whole unit.
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(packets.front()));
    if (s.queueBytes + buf->size() > kTcpQueueBytes) {
      // The server does not read fast enough: frames go up to a key frame.
      s.needKey = true;
      ++s.skipped;
      return;
    }
    s.queueBytes += buf->size();
    s.queue.push_back(std::move(buf));
    writeTcp(s.id);
  }
  // Counts cover only units sent or queued, not skipped ones.
  ++s.frames;
  s.packets += count;
  s.bytes += ps.size();
  std::lock_guard g(fstatsMu);
  ++fstats.frames;
  fstats.packets += count;
  fstats.bytes += ps.size();
}

void tDevSim::writeTcp(uint64_t id) {
  const auto it = fsessions.find(id);
  if (it == fsessions.end()) return;
  tSession& s = *it->second;
  // Buffers are written one at a time in queue order; the front stays queued until its write
  // completes.
  if (s.writing || s.queue.empty()) return;
  s.writing = true;
  auto buf = s.queue.front();
  asio::async_write(s.tcpSock, asio::buffer(*buf), [this, id, buf](const boost::system::error_code& e, size_t) {
    const auto i = fsessions.find(id);
    if (i == fsessions.end()) return;
    tSession& se = *i->second;
    se.writing = false;
    // A failed write ends the session with a BYE; endSession closes the socket and frees the
    // queue.
    if (e) return endSession(id, "the media connection to " + se.peer + " failed: " + e.message(), true);
    se.queueBytes -= buf->size();
    se.queue.pop_front();
    writeTcp(id);
  });
}

void tDevSim::playbackDone(uint64_t id) {
  const auto it = fsessions.find(id);
  // Runs once per session; done stops sendNext for good.
  if (it == fsessions.end() || it->second->done) return;
  tSession& s = *it->second;
  s.done = true;
  s.timer.cancel();
  log("session " + std::to_string(id) + " reached the end of the recording: MediaStatus 121");
  // The server answers the notice with a BYE of its own; when none comes
  // within kByeWaitSeconds of the notice's answer (or failure), we send it.
  const auto byeLater = [this, id](const std::string& why) {
    const auto i = fsessions.find(id);
    if (i == fsessions.end()) return;
    i->second->timer.expires_after(std::chrono::seconds(kByeWaitSeconds));
    i->second->timer.async_wait([this, id, why](const boost::system::error_code& e) {
      if (!e) endSession(id, why, true);
    });
  };
  tGbRequestText r = request("MESSAGE");
  r.contentType = "Application/MANSCDP+xml";
  r.body = gbBodyBytes(gbMediaStatusEnd(++fsn, s.channel, fo.charset), fo.charset);
  std::string why;
  const bool sent = fstack.request(
      fserver, sipRequestText(r),
      [byeLater](int, const tGbMessage*, const std::string&) {
        byeLater("end of the recording, no BYE from the server");
      },
      why);
  if (!sent) byeLater("end of the recording (MediaStatus not sent: " + why + ")");
}

void tDevSim::endSession(uint64_t id, const std::string& why, bool sendBye) {
  // An unknown id does nothing, so repeated ends are harmless.
  const auto it = fsessions.find(id);
  if (it == fsessions.end()) return;
  // The session leaves the map first, so handlers still pending find no session and return.
  std::unique_ptr<tSession> s = std::move(it->second);
  fsessions.erase(it);
  boost::system::error_code ig;
  // Cancelling the timer and closing the sockets abort pending waits, connects, accepts and
  // writes.
  s->timer.cancel();
  if (s->acceptor) s->acceptor->close(ig);
  s->udpSock.close(ig);
  s->tcpSock.close(ig);
  log("session " + std::to_string(id) + " stop " + s->channel + " " + gbSdpKindText(s->offer.kind) + " to " + s->peer +
      " over " + gbMediaTransportText(s->offer.transport) + ": " + why + "; frames " + std::to_string(s->frames) +
      " packets " + std::to_string(s->packets) + " bytes " + std::to_string(s->bytes) +
      (s->skipped ? " skipped " + std::to_string(s->skipped) : ""));
  // sendBye is false when the server ended the dialog or the stack reports its end.
  if (!sendBye) return;
  std::string w;
  const std::string via = flocalIp + ":" + std::to_string(fstack.port());
  // The BYE goes in the INVITE's dialog; its answer is only logged.
  if (!fstack.bye(
          id, via,
          [this, id](int st, const tGbMessage*, const std::string& wh) {
            log("session " + std::to_string(id) + " BYE answered " + (st ? std::to_string(st) : wh));
          },
          w))
    log("session " + std::to_string(id) + " no BYE: " + w);
}

}  // namespace gbdevsim
