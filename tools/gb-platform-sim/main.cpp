// dozivo-gb-sim: a superior platform of the national-standard cascade
// (GB/T 28181-2016) for tests and demos, written from the standard: a
// registrar with the RFC 2617 digest, the answer to keep-alives, and the
// platform's own queries (Catalog, DeviceInfo, DeviceStatus, RecordInfo,
// PresetQuery, ConfigDownload), controls (PTZ, alarm reset, guard, record)
// and a catalog subscription sent on operator commands; every answer,
// alarm and notification logged. SIP over UDP on
// one port; messages are read with libosip2's parser, everything written
// here is our own text. One line per event on stdout, prefixed "gb-sim: ".
//
// Live video: `invite CHANNEL [udp|tcp-active|tcp-passive]` sends an INVITE
// with the standard's offer (s=Play, PS/90000, y= SSRC; over TCP with
// a=setup: active, we connect; passive, the device connects to us), ACKs
// the 200 and receives the RTP (RFC 3550; over TCP with the RFC 4571
// length): it checks the version, payload type, SSRC and sequence, cuts
// units at the marker and checks each one's program stream structure (a
// pack header first, then system header / map / PES packets whose lengths
// end exactly at the unit's end, and a map on every unit carrying
// parameter sets). `bye CHANNEL` ends it; a BYE from the device is
// answered. --ps-out FILE writes the PS bytes of the latest session.
//
// Playback: `playback CHANNEL START END [udp|...]` (Unix seconds) sends the
// same offer with s=Playback, u=CHANNEL:0 and t=START END; `info CHANNEL
// play|pause|scale X|seek N` sends MANSRTSP in an INFO of that dialog
// (PLAY, PAUSE, PLAY with Scale: X, PLAY with Range: npt=N-); the device's
// Notify/MediaStatus is logged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <osipparser2/osip_parser.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct tOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string id = "34020000002000000001";
  std::string realm = "3402000000";
  std::string pass = "12345678";
  unsigned expires = 0;  // 0: grant what the device asks
  bool queryOnRegister = false;
  std::string keepalive = "answer";  // answer | silent | refuse
  std::string psOut;                 // where the latest session's PS goes
};

void log(const std::string& s) {
  std::printf("gb-sim: %s\n", s.c_str());
  std::fflush(stdout);
}

std::string hex(const unsigned char* d, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string md5(const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
  return hex(out, n);
}

std::string token() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) std::memset(b, 7, sizeof b);
  return hex(b, sizeof b);
}

std::string str(const char* s) {
  return s ? s : "";
}

// The quotes around a digest parameter's value, taken off.
std::string unq(const char* s) {
  std::string v = str(s);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The text of one element of a MANSCDP body (first occurrence), trimmed.
std::string element(const std::string& body, const std::string& name, size_t from = 0, size_t* at = nullptr) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = body.find(open, from);
  if (a == std::string::npos) return {};
  const size_t b = body.find(close, a);
  if (b == std::string::npos) return {};
  if (at) *at = b + close.size();
  std::string v = body.substr(a + open.size(), b - a - open.size());
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

// One live session of ours: the dialog and the media it receives.
struct tSession {
  std::string channel, callId, fromTag, toTag, branch, transport;
  std::string target;  // Request-URI of requests in the dialog
  sockaddr_in device{};
  uint32_t ssrc = 0;
  std::string ssrcText;
  bool answered = false;
  unsigned cseq = 1;  // of our last request in the dialog
  int rtpFd = -1;     // UDP socket or connected TCP socket
  int listenFd = -1;  // tcp-passive: waiting for the device
  std::string tcpBuf;
  // Counters.
  uint64_t packets = 0, bytes = 0, units = 0, keyUnits = 0, mapUnits = 0, badPs = 0, keyWithoutMap = 0, ssrcBad = 0,
           ptBad = 0, seqGaps = 0;
  bool haveSeq = false;
  uint16_t lastSeq = 0;
  std::vector<uint8_t> unit;  // the PS bytes of the unit being gathered
  std::ofstream* out = nullptr;
};

std::string sessionStats(const tSession& m) {
  return "packets " + std::to_string(m.packets) + " bytes " + std::to_string(m.bytes) + " units " +
         std::to_string(m.units) + " key-units " + std::to_string(m.keyUnits) + " map-units " +
         std::to_string(m.mapUnits) + " bad-ps " + std::to_string(m.badPs) + " key-without-map " +
         std::to_string(m.keyWithoutMap) + " ssrc-bad " + std::to_string(m.ssrcBad) + " pt-bad " +
         std::to_string(m.ptBad) + " seq-gaps " + std::to_string(m.seqGaps);
}

// Whether a PES payload starts a unit with parameter sets (H.264 SPS, or
// H.265 VPS/SPS) within its first bytes.
bool carriesParamSets(const uint8_t* p, size_t n) {
  n = std::min<size_t>(n, 256);
  for (size_t i = 0; i + 3 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      const uint8_t b = p[i + 3];
      if ((b & 0x80) == 0 && (b & 0x1F) == 7) return true;  // H.264 SPS
      if (b == 0x40 || b == 0x42) return true;              // H.265 VPS, SPS
    }
  return false;
}

// One unit's program stream: a pack header, then packets with a length
// each, ending exactly at the end. False at the first thing out of place.
bool checkPs(const std::vector<uint8_t>& u, bool& map, bool& params) {
  map = params = false;
  size_t i = 0;
  bool first = true;
  while (i < u.size()) {
    if (u.size() - i < 4 || u[i] != 0 || u[i + 1] != 0 || u[i + 2] != 1) return false;
    const uint8_t id = u[i + 3];
    if (first && id != 0xBA) return false;
    first = false;
    if (id == 0xBA) {
      if (u.size() - i < 14 || (u[i + 4] & 0xC0) != 0x40) return false;
      i += 14 + (u[i + 13] & 7);
      continue;
    }
    if (u.size() - i < 6) return false;
    const size_t len = (size_t(u[i + 4]) << 8) | u[i + 5];
    if (u.size() - i < 6 + len) return false;
    if (id == 0xBC) map = true;
    if (id >= 0xE0 && id <= 0xEF && len >= 3) {
      const size_t head = 9 + size_t(u[i + 8]);
      if (head <= 6 + len && carriesParamSets(u.data() + i + head, 6 + len - head)) params = true;
    } else if (id != 0xBB && id != 0xBC && id != 0xBD && id != 0xBE && !(id >= 0xC0 && id <= 0xDF)) {
      return false;
    }
    i += 6 + len;
  }
  return !first;
}

void rtpPacket(tSession& m, const uint8_t* p, size_t n) {
  if (n < 12 || (p[0] >> 6) != 2) {
    ++m.badPs;
    return;
  }
  const size_t cc = p[0] & 0x0F;
  size_t head = 12 + 4 * cc;
  if (p[0] & 0x10) {
    if (n < head + 4) return;
    head += 4 + 4 * ((size_t(p[head + 2]) << 8) | p[head + 3]);
  }
  if (n < head) return;
  const bool marker = p[1] & 0x80;
  const uint8_t pt = p[1] & 0x7F;
  const uint16_t seq = uint16_t((p[2] << 8) | p[3]);
  const uint32_t ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  if (m.packets == 0)
    log("media " + m.channel + " first packet ssrc " + std::to_string(ssrc) + " pt " + std::to_string(pt) + " over " +
        m.transport);
  ++m.packets;
  m.bytes += n - head;
  if (ssrc != m.ssrc) ++m.ssrcBad;
  if (pt != 96) ++m.ptBad;
  if (m.haveSeq && seq != uint16_t(m.lastSeq + 1)) ++m.seqGaps;
  m.haveSeq = true;
  m.lastSeq = seq;
  if (m.unit.size() + (n - head) <= (size_t(8) << 20)) m.unit.insert(m.unit.end(), p + head, p + n);
  if (m.out) m.out->write(reinterpret_cast<const char*>(p + head), std::streamsize(n - head));
  if (!marker) return;
  bool map = false, params = false;
  ++m.units;
  if (!checkPs(m.unit, map, params)) {
    if (++m.badPs <= 3) log("media " + m.channel + " unit " + std::to_string(m.units) + " is not a program stream");
  }
  if (map) ++m.mapUnits;
  if (params) {
    ++m.keyUnits;
    if (!map) ++m.keyWithoutMap;
  }
  m.unit.clear();
  if (m.units == 1 || m.units % 100 == 0) log("media " + m.channel + " " + sessionStats(m));
}

struct tDevice {
  std::string id;
  sockaddr_in addr{};
  bool registered = false;
};

class tSim {
 public:
  explicit tSim(tOptions o) : fo(std::move(o)) {}

  bool open() {
    fsock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fo.port));
    if (fsock < 0 || ::inet_pton(AF_INET, fo.host.c_str(), &a.sin_addr) != 1 ||
        ::bind(fsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "dozivo-gb-sim: cannot listen on %s:%d: %s\n", fo.host.c_str(), fo.port,
                   std::strerror(errno));
      return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fsock, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("listening %s:%d\n", fo.host.c_str(), ntohs(a.sin_port));
    std::fflush(stdout);
    return true;
  }

  void run() {
    bool stdinOpen = true;
    // stdin is read unbuffered into our own buffer: two commands written at
    // once are both taken, and a partial line never blocks the answers.
    std::string in;
    for (;;) {
      std::vector<pollfd> p = {{fsock, POLLIN, 0}, {0, short(stdinOpen ? POLLIN : 0), 0}};
      std::vector<std::string> owners = {"", ""};
      for (auto& [ch, m] : fsessions) {
        if (m.rtpFd >= 0) {
          p.push_back({m.rtpFd, POLLIN, 0});
          owners.push_back(ch);
        }
        if (m.listenFd >= 0) {
          p.push_back({m.listenFd, POLLIN, 0});
          owners.push_back(ch);
        }
      }
      if (::poll(p.data(), nfds_t(p.size()), 1000) < 0 && errno != EINTR) return;
      if (p[0].revents & POLLIN) receive();
      for (size_t i = 2; i < p.size(); ++i)
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) mediaReady(owners[i], p[i].fd);
      if (stdinOpen && (p[1].revents & (POLLIN | POLLHUP))) {
        char b[512];
        const ssize_t n = ::read(0, b, sizeof b);
        if (n <= 0) {
          stdinOpen = false;
          continue;
        }
        in.append(b, size_t(n));
        if (in.size() > 4096) in.clear();
        for (size_t eol; (eol = in.find('\n')) != std::string::npos;) {
          std::string line = in.substr(0, eol);
          in.erase(0, eol + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line == "quit") return;
          command(line);
        }
      }
    }
  }

 private:
  static std::string peerText(const sockaddr_in& a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
  }

  void sendTo(const sockaddr_in& to, const std::string& text) {
    ::sendto(fsock, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // A response repeating the request's Via lines, From, To (with a tag),
  // Call-ID and CSeq.
  void reply(osip_message_t* m, const sockaddr_in& to, int code, const std::string& reason,
             const std::string& extra = {}) {
    std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (int i = 0; i < osip_list_size(&m->vias); ++i) {
      char* v = nullptr;
      osip_via_to_str(static_cast<osip_via_t*>(osip_list_get(&m->vias, i)), &v);
      t += "Via: " + str(v) + "\r\n";
      osip_free(v);
    }
    char* s = nullptr;
    osip_from_to_str(m->from, &s);
    t += "From: " + str(s) + "\r\n";
    osip_free(s);
    osip_to_to_str(m->to, &s);
    osip_generic_param_t* tag = nullptr;
    t += "To: " + str(s) + (osip_to_get_tag(m->to, &tag) == 0 ? "" : ";tag=" + token()) + "\r\n";
    osip_free(s);
    osip_call_id_to_str(m->call_id, &s);
    t += "Call-ID: " + str(s) + "\r\n";
    osip_free(s);
    osip_cseq_to_str(m->cseq, &s);
    t += "CSeq: " + str(s) + "\r\n";
    osip_free(s);
    t += extra;
    t += "Content-Length: 0\r\n\r\n";
    sendTo(to, t);
  }

  void receive() {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fsock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    if (std::string_view(buf, size_t(n)).find_first_not_of("\r\n") == std::string_view::npos) return;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, buf, size_t(n)) != 0) {
      log("recv malformed from " + peerText(from));
      osip_message_free(m);
      return;
    }
    if (MSG_IS_REQUEST(m))
      request(m, from);
    else
      response(m, from);
    osip_message_free(m);
  }

  void request(osip_message_t* m, const sockaddr_in& from) {
    const std::string method = str(m->sip_method);
    const std::string user = m->from && m->from->url ? str(m->from->url->username) : "";
    if (method == "REGISTER") return registerOf(m, from, user);
    if (method == "NOTIFY") return notifyOf(m, from);
    if (method == "BYE") {
      const std::string cid = m->call_id ? str(m->call_id->number) : "";
      for (auto& [ch, ms] : fsessions)
        if (ms.callId == cid) {
          reply(m, from, 200, "OK");
          log("bye from device for " + ch + ": " + sessionStats(ms));
          closeSession(ch);
          return;
        }
      reply(m, from, 481, "Call/Transaction Does Not Exist");
      log("bye from device for no session (call " + cid + ")");
      return;
    }
    if (method != "MESSAGE") {
      log("recv " + method + " from " + peerText(from));
      reply(m, from, 200, "OK");
      return;
    }
    osip_body_t* b = nullptr;
    std::string body;
    if (osip_message_get_body(m, 0, &b) >= 0 && b && b->body) body.assign(b->body, b->length);
    const std::string cmd = element(body, "CmdType"), sn = element(body, "SN"), dev = element(body, "DeviceID");
    if (cmd == "Keepalive") {
      if (fo.keepalive == "silent") {
        log("keepalive from " + dev + " sn " + sn + " dropped (silent)");
        return;
      }
      if (fo.keepalive == "refuse") {
        reply(m, from, 403, "Forbidden");
        log("keepalive from " + dev + " sn " + sn + " refused (403)");
        return;
      }
      reply(m, from, 200, "OK");
      log("keepalive from " + dev + " sn " + sn + " status " + element(body, "Status"));
      return;
    }
    reply(m, from, 200, "OK");
    if (cmd == "Catalog") {
      const std::string sum = element(body, "SumNum");
      std::vector<std::string> ids;
      size_t at = body.find("<DeviceList");
      while (at != std::string::npos) {
        size_t next = std::string::npos;
        const size_t item = body.find("<Item>", at);
        if (item == std::string::npos) break;
        const std::string id = element(body, "DeviceID", item, &next);
        if (id.empty()) break;
        ids.push_back(id);
        at = body.find("</Item>", next);
      }
      auto& got = fcatalog[dev + "/" + sn];
      for (const auto& id : ids) got.insert(id);
      std::string list;
      for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
      log("catalog page from " + dev + " sn " + sn + " sumnum " + sum + " num " + std::to_string(ids.size()) +
          " items " + list);
      if (std::to_string(got.size()) == sum) log("catalog complete from " + dev + " sn " + sn + ": " + sum + " items");
      return;
    }
    if (cmd == "RecordInfo") {
      const std::string sum = element(body, "SumNum");
      std::vector<std::string> spans;
      for (size_t at = body.find("<Item>"); at != std::string::npos; at = body.find("<Item>", at + 1)) {
        const std::string begin = element(body, "StartTime", at), end = element(body, "EndTime", at);
        std::string span = begin;
        span += "/";
        span += end;
        span += "/";
        span += element(body, "Type", at);
        spans.push_back(std::move(span));
        if (spans.size() > 1000) break;
      }
      auto& got = frecords[dev + "/" + sn];
      got += spans.size();
      log("recordinfo page from " + dev + " sn " + sn + " sumnum " + sum + " num " + std::to_string(spans.size()) +
          (spans.empty() ? "" : " first " + spans.front() + " last " + spans.back()) + " path " +
          element(body, "FilePath"));
      if (std::to_string(got) == sum) log("recordinfo complete from " + dev + " sn " + sn + ": " + sum + " items");
      return;
    }
    if (cmd == "MediaStatus") {
      log("mediastatus from " + dev + " sn " + sn + " notifytype " + element(body, "NotifyType"));
      return;
    }
    if (cmd == "Alarm") {
      log("alarm from " + dev + " sn " + sn + " priority " + element(body, "AlarmPriority") + " method " +
          element(body, "AlarmMethod") + " type " + element(body, "AlarmType") + " time " + element(body, "AlarmTime"));
      return;
    }
    if (cmd == "PresetQuery") {
      const size_t at = body.find("<PresetList Num=\"");
      log("presetquery from " + dev + " sn " + sn + " num " +
          (at == std::string::npos ? std::string("none") : body.substr(at + 17, body.find('"', at + 17) - at - 17)));
      return;
    }
    if (cmd == "DeviceInfo") {
      log("deviceinfo from " + dev + " sn " + sn + " result " + element(body, "Result") + " name \"" +
          element(body, "DeviceName") + "\" channels " + element(body, "Channel"));
      return;
    }
    if (cmd == "DeviceStatus") {
      log("devicestatus from " + dev + " sn " + sn + " online " + element(body, "Online") + " status " +
          element(body, "Status"));
      return;
    }
    log("message " + cmd + " from " + dev + " sn " + sn + " result " + element(body, "Result"));
  }

  void registerOf(osip_message_t* m, const sockaddr_in& from, const std::string& user) {
    osip_header_t* ex = nullptr;
    unsigned asked = 3600;
    if (osip_message_get_expires(m, 0, &ex) >= 0 && ex && ex->hvalue)
      asked = unsigned(std::strtoul(ex->hvalue, nullptr, 10));
    osip_authorization_t* au = nullptr;
    if (osip_message_get_authorization(m, 0, &au) < 0 || !au) {
      fnonce = token() + token();
      reply(m, from, 401, "Unauthorized",
            "WWW-Authenticate: Digest realm=\"" + fo.realm + "\", nonce=\"" + fnonce +
                "\", qop=\"auth\", algorithm=MD5\r\n");
      log("challenge 401 to " + user + " at " + peerText(from));
      return;
    }
    const std::string uname = unq(au->username), realm = unq(au->realm), nonce = unq(au->nonce), uri = unq(au->uri),
                      resp = unq(au->response), qop = str(au->message_qop), nc = str(au->nonce_count),
                      cnonce = unq(au->cnonce);
    const std::string ha1 = md5(uname + ":" + realm + ":" + fo.pass), ha2 = md5("REGISTER:" + uri);
    const std::string want = qop.empty() ? md5(ha1 + ":" + nonce + ":" + ha2)
                                         : md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    if (nonce != fnonce || realm != fo.realm || resp != want) {
      reply(m, from, 403, "Forbidden");
      log("auth bad user " + uname + " at " + peerText(from));
      return;
    }
    auto& d = fdevices[uname];
    d.id = uname;
    d.addr = from;
    if (asked == 0) {
      d.registered = false;
      reply(m, from, 200, "OK", "Expires: 0\r\n");
      log("unregistered " + uname + " at " + peerText(from));
      return;
    }
    const unsigned granted = fo.expires ? fo.expires : asked;
    const bool was = d.registered;
    d.registered = true;
    flast = uname;
    reply(m, from, 200, "OK", "Expires: " + std::to_string(granted) + "\r\n");
    log(std::string(was ? "refreshed " : "registered ") + uname + " at " + peerText(from) + " expires " +
        std::to_string(granted));
    if (!was && fo.queryOnRegister) {
      query("Catalog", uname, uname);
      query("DeviceInfo", uname, uname);
    }
  }

  void response(osip_message_t* m, const sockaddr_in& from) {
    const std::string cid = m->call_id ? str(m->call_id->number) : "";
    const std::string cseqMethod = m->cseq ? str(m->cseq->method) : "";
    if (cseqMethod == "INVITE" || cseqMethod == "BYE" || cseqMethod == "INFO") {
      for (auto& [ch, ms] : fsessions)
        if (ms.callId == cid) return sessionResponse(ms, m, cseqMethod);
      log("answer " + std::to_string(m->status_code) + " to " + cseqMethod + " of no session (call " + cid + ")");
      return;
    }
    const auto it = fpending.find(cid);
    if (it == fpending.end()) {
      log("answer " + std::to_string(m->status_code) + " to nothing sent (call " + cid + ")");
      return;
    }
    std::string extra;
    if (cid == fsub.callId) {
      // The device's tag names the dialog of the subscription.
      osip_generic_param_t* tag = nullptr;
      if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue) fsub.toTag = tag->gvalue;
      osip_header_t* ex = nullptr;
      if (osip_message_get_expires(m, 0, &ex) >= 0 && ex && ex->hvalue) extra = " expires " + str(ex->hvalue);
      if (m->status_code < 200 || m->status_code >= 300) fsub = {};
    }
    log("answer " + std::to_string(m->status_code) + " to " + it->second + " from " + peerText(from) + extra);
    fpending.erase(it);
  }

  // A NOTIFY of a subscription: answered 200, its state and items logged.
  void notifyOf(osip_message_t* m, const sockaddr_in& from) {
    reply(m, from, 200, "OK");
    osip_header_t* h = nullptr;
    const std::string event =
        osip_message_header_get_byname(m, "event", 0, &h) >= 0 && h ? str(h->hvalue) : std::string("none");
    h = nullptr;
    const std::string state =
        osip_message_header_get_byname(m, "subscription-state", 0, &h) >= 0 && h ? str(h->hvalue) : std::string("none");
    osip_body_t* b = nullptr;
    std::string body;
    if (osip_message_get_body(m, 0, &b) >= 0 && b && b->body) body.assign(b->body, b->length);
    std::string items;
    size_t n = 0;
    for (size_t at = body.find("<Item>"); at != std::string::npos && n < 1000; at = body.find("<Item>", at + 1), ++n)
      items += (items.empty() ? "" : ",") + element(body, "DeviceID", at) + ":" + element(body, "Event", at);
    log("notify " + event + " state " + state + (body.empty() ? " no body" : " sumnum " + element(body, "SumNum")) +
        (items.empty() ? "" : " items " + items));
  }

  // SUBSCRIBE for the catalog (or alarms) of the device, or its refresh or
  // end in the dialog (expires 0).
  void subscribe(const std::string& deviceId, const std::string& what, unsigned expires) {
    const auto it = fdevices.find(deviceId);
    if (it == fdevices.end() || !it->second.registered) {
      log("command refused: " + deviceId + " is not registered");
      return;
    }
    const bool alarm = what == "alarm";
    if (fsub.callId.empty() || alarm) {
      fsub = {};
      fsub.callId = token();
      fsub.fromTag = token();
      fsub.id = std::to_string(++fsn);
    }
    const std::string sn = std::to_string(++fsn);
    const std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Query>\r\n<CmdType>" +
                             std::string(alarm ? "Alarm" : "Catalog") + "</CmdType>\r\n<SN>" + sn +
                             "</SN>\r\n<DeviceID>" + deviceId + "</DeviceID>\r\n</Query>\r\n";
    const std::string at = peerText(it->second.addr);
    std::string t = "SUBSCRIBE sip:" + deviceId + "@" + at + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=z9hG4bK" + token() + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + fsub.fromTag + "\r\n";
    t += "To: <sip:" + deviceId + "@" + fo.realm + ">" + (fsub.toTag.empty() ? "" : ";tag=" + fsub.toTag) + "\r\n";
    t += "Call-ID: " + fsub.callId + "\r\n";
    t += "CSeq: " + std::to_string(++fsub.cseq) + " SUBSCRIBE\r\n";
    t += "Contact: <sip:" + fo.id + "@" + fo.host + ":" + std::to_string(localPort()) + ">\r\n";
    t += "Event: " + std::string(alarm ? "presence" : "Catalog;id=" + fsub.id) + "\r\n";
    t += "Expires: " + std::to_string(expires) + "\r\nMax-Forwards: 70\r\n";
    t += "Content-Type: Application/MANSCDP+xml\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string label = "subscribe " + what + (expires == 0 ? " end" : "");
    fpending[fsub.callId] = label;
    sendTo(it->second.addr, t);
    log("sent " + label + " to " + deviceId);
    // After an end the next subscription is a new dialog.
    if (alarm || expires == 0) fsub = {};
  }

  // A MESSAGE to the device, with the body given.
  void message(const std::string& deviceId, const std::string& what, const std::string& body) {
    const auto it = fdevices.find(deviceId);
    if (it == fdevices.end() || !it->second.registered) {
      log("command refused: " + deviceId + " is not registered");
      return;
    }
    const std::string at = peerText(it->second.addr), cid = token();
    std::string t = "MESSAGE sip:" + deviceId + "@" + at + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=z9hG4bK" + token() + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + token() + "\r\n";
    t += "To: <sip:" + deviceId + "@" + fo.realm + ">\r\n";
    t += "Call-ID: " + cid + "\r\n";
    t += "CSeq: " + std::to_string(++fcseq) + " MESSAGE\r\n";
    t += "Max-Forwards: 70\r\nContent-Type: Application/MANSCDP+xml\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    fpending[cid] = what;
    sendTo(it->second.addr, t);
    log("sent " + what + " to " + deviceId);
  }

  void query(const std::string& cmd, const std::string& device, const std::string& target,
             const std::string& more = {}) {
    const std::string sn = std::to_string(++fsn);
    message(device, cmd + " sn " + sn,
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Query>\r\n<CmdType>" + cmd + "</CmdType>\r\n<SN>" + sn +
                "</SN>\r\n<DeviceID>" + target + "</DeviceID>\r\n" + more + "</Query>\r\n");
  }

  void control(const std::string& device, const std::string& target, const std::string& element, const std::string& v) {
    const std::string sn = std::to_string(++fsn);
    message(device, element + " sn " + sn,
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Control>\r\n<CmdType>DeviceControl</CmdType>\r\n<SN>" +
                sn + "</SN>\r\n<DeviceID>" + target + "</DeviceID>\r\n<" + element + ">" + v + "</" + element +
                ">\r\n</Control>\r\n");
  }

  // --- live sessions -----------------------------------------------------------

  static int udpSocket(const std::string& host, int& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  }

  static int tcpListener(const std::string& host, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  }

  // start/end: a playback's time span (Unix seconds), 0 for live video.
  void invite(const std::string& channel, const std::string& mode, uint64_t start = 0, uint64_t end = 0) {
    const auto it = fdevices.find(flast);
    if (it == fdevices.end() || !it->second.registered) {
      log("command refused: no device is registered");
      return;
    }
    if (fsessions.count(channel)) closeSession(channel);
    tSession ms;
    ms.channel = channel;
    ms.transport = mode;
    ms.device = it->second.addr;
    ms.callId = token();
    ms.fromTag = token();
    ms.branch = "z9hG4bK" + token();
    ms.ssrcText = "0" + (fo.realm + "00000").substr(3, 5) + std::to_string(1000 + (++fssrc % 9000));
    ms.ssrc = uint32_t(std::strtoul(ms.ssrcText.c_str(), nullptr, 10));
    int port = 0;
    if (mode == "udp")
      ms.rtpFd = udpSocket(fo.host, port);
    else if (mode == "tcp-passive")
      ms.listenFd = tcpListener(fo.host, port);
    else
      port = 9;  // we connect: the port of ours is not used (RFC 4145)
    if (mode != "tcp-active" && port == 0) {
      log("command refused: no media socket");
      return;
    }
    if (!fo.psOut.empty()) {
      fpsOut.close();
      fpsOut.open(fo.psOut, std::ios::binary | std::ios::trunc);
      ms.out = &fpsOut;
    }
    const bool tcp = mode != "udp";
    const std::string kind = start ? "Playback\r\nu=" + channel + ":0" : std::string("Play");
    std::string sdp = "v=0\r\no=" + fo.id + " 0 0 IN IP4 " + fo.host + "\r\ns=" + kind + "\r\nc=IN IP4 " + fo.host +
                      "\r\nt=" + std::to_string(start) + " " + std::to_string(end) + "\r\nm=video " +
                      std::to_string(port) + (tcp ? " TCP/RTP/AVP" : " RTP/AVP") +
                      " 96 98 97\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n"
                      "a=rtpmap:97 MPEG4/90000\r\n";
    if (tcp)
      sdp += std::string("a=setup:") + (mode == "tcp-active" ? "active" : "passive") + "\r\na=connection:new\r\n";
    sdp += "y=" + ms.ssrcText + "\r\nf=\r\n";
    const std::string at = peerText(ms.device);
    std::string t = "INVITE sip:" + channel + "@" + at + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=" + ms.branch + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + ms.fromTag + "\r\n";
    t += "To: <sip:" + channel + "@" + fo.realm + ">\r\n";
    t += "Call-ID: " + ms.callId + "\r\n";
    t += "CSeq: 1 INVITE\r\n";
    t += "Contact: <sip:" + fo.id + "@" + fo.host + ":" + std::to_string(localPort()) + ">\r\n";
    t += "Max-Forwards: 70\r\nSubject: " + channel + ":" + ms.ssrcText + "," + fo.id + ":0\r\n";
    t += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    fsessions[channel] = std::move(ms);
    sendTo(fsessions[channel].device, t);
    log(std::string(start ? "sent playback " : "sent invite ") + channel + " " + mode + " call " +
        fsessions[channel].callId + " port " + std::to_string(port));
  }

  // The SDP answer's c= address and m= port.
  static bool answerMedia(const std::string& body, std::string& ip, int& port) {
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("c=IN IP4 ", 0) == 0) ip = line.substr(9);
      if (line.rfind("m=video ", 0) == 0) port = std::atoi(line.c_str() + 8);
    }
    return !ip.empty() && port > 0;
  }

  void sessionResponse(tSession& ms, osip_message_t* m, const std::string& method) {
    const int code = m->status_code;
    if (method == "INFO") {
      log("answer " + std::to_string(code) + " to info " + ms.channel);
      return;
    }
    if (method == "BYE") {
      log("answer " + std::to_string(code) + " to bye " + ms.channel);
      closeSession(ms.channel);
      return;
    }
    if (code < 200) {
      log("answer " + std::to_string(code) + " to invite " + ms.channel);
      return;
    }
    osip_generic_param_t* tag = nullptr;
    if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag) ms.toTag = str(tag->gvalue);
    osip_contact_t* ct = nullptr;
    char* u = nullptr;
    if (osip_message_get_contact(m, 0, &ct) >= 0 && ct && ct->url && osip_uri_to_str(ct->url, &u) == 0) {
      ms.target = str(u);
      osip_free(u);
    }
    if (ms.target.empty()) ms.target = "sip:" + ms.channel + "@" + peerText(ms.device);
    // ACK: for a 2xx a new transaction, for a refusal the INVITE's branch.
    std::string t =
        "ACK " + (code < 300 ? ms.target : "sip:" + ms.channel + "@" + peerText(ms.device)) + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) +
         ";rport;branch=" + (code < 300 ? "z9hG4bK" + token() : ms.branch) + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + ms.fromTag + "\r\n";
    t += "To: <sip:" + ms.channel + "@" + fo.realm + ">;tag=" + ms.toTag + "\r\n";
    t += "Call-ID: " + ms.callId + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    sendTo(ms.device, t);
    if (ms.answered) return;  // a retransmitted 200: ACKed again
    if (code >= 300) {
      log("invite " + ms.channel + " refused " + std::to_string(code));
      closeSession(ms.channel);
      return;
    }
    ms.answered = true;
    osip_body_t* b = nullptr;
    std::string body;
    if (osip_message_get_body(m, 0, &b) >= 0 && b && b->body) body.assign(b->body, b->length);
    std::string ip;
    int port = 0;
    const bool ok = answerMedia(body, ip, port);
    const bool ssrcOk = body.find("y=" + ms.ssrcText) != std::string::npos;
    log("invite " + ms.channel + " answered 200 media " + ip + ":" + std::to_string(port) +
        (ssrcOk ? " ssrc ok" : " ssrc differs") + (body.find("a=sendonly") != std::string::npos ? " sendonly" : ""));
    if (ms.transport == "tcp-active" && ok) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        log("media " + ms.channel + " connect to " + ip + ":" + std::to_string(port) +
            " failed: " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
      }
      ms.rtpFd = fd;
      log("media " + ms.channel + " connected to " + ip + ":" + std::to_string(port));
    }
  }

  void mediaReady(const std::string& channel, int fd) {
    const auto it = fsessions.find(channel);
    if (it == fsessions.end()) return;
    tSession& ms = it->second;
    if (fd == ms.listenFd) {
      const int c = ::accept4(ms.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ::close(ms.listenFd);
      ms.listenFd = -1;
      ms.rtpFd = c;
      log("media " + channel + " connection accepted");
      return;
    }
    static uint8_t buf[65536];
    if (ms.transport == "udp") {
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        rtpPacket(ms, buf, size_t(n));
      }
      return;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      log("media " + channel + " connection closed by the device: " + sessionStats(ms));
      ::close(ms.rtpFd);
      ms.rtpFd = -1;
      return;
    }
    ms.tcpBuf.append(reinterpret_cast<const char*>(buf), size_t(n));
    size_t at = 0;
    while (ms.tcpBuf.size() - at >= 2) {
      const size_t len = (size_t(uint8_t(ms.tcpBuf[at])) << 8) | uint8_t(ms.tcpBuf[at + 1]);
      if (ms.tcpBuf.size() - at < 2 + len) break;
      rtpPacket(ms, reinterpret_cast<const uint8_t*>(ms.tcpBuf.data() + at + 2), len);
      at += 2 + len;
    }
    ms.tcpBuf.erase(0, at);
  }

  void bye(const std::string& channel) {
    const auto it = fsessions.find(channel);
    if (it == fsessions.end() || !it->second.answered) {
      log("command refused: no session for " + channel);
      return;
    }
    tSession& ms = it->second;
    std::string t = "BYE " + ms.target + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=z9hG4bK" + token() + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + ms.fromTag + "\r\n";
    t += "To: <sip:" + channel + "@" + fo.realm + ">;tag=" + ms.toTag + "\r\n";
    t += "Call-ID: " + ms.callId + "\r\nCSeq: " + std::to_string(++ms.cseq) +
         " BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    sendTo(ms.device, t);
    log("sent bye " + channel + ": " + sessionStats(ms));
  }

  // MANSRTSP in an INFO of the channel's dialog.
  void info(const std::string& channel, const std::string& what, const std::string& arg) {
    const auto it = fsessions.find(channel);
    if (it == fsessions.end() || !it->second.answered) {
      log("command refused: no session for " + channel);
      return;
    }
    tSession& ms = it->second;
    const std::string cseq = std::to_string(++ms.cseq);
    std::string body;
    if (what == "play")
      body = "PLAY MANSRTSP/1.0\r\nCSeq: " + cseq + "\r\nRange: npt=now-\r\n\r\n";
    else if (what == "pause")
      body = "PAUSE MANSRTSP/1.0\r\nCSeq: " + cseq + "\r\nPauseTime: now\r\n\r\n";
    else if (what == "scale")
      body = "PLAY MANSRTSP/1.0\r\nCSeq: " + cseq + "\r\nScale: " + arg + "\r\n\r\n";
    else
      body = "PLAY MANSRTSP/1.0\r\nCSeq: " + cseq + "\r\nRange: npt=" + arg + "-\r\n\r\n";
    std::string t = "INFO " + ms.target + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=z9hG4bK" + token() + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + ms.fromTag + "\r\n";
    t += "To: <sip:" + channel + "@" + fo.realm + ">;tag=" + ms.toTag + "\r\n";
    t += "Call-ID: " + ms.callId + "\r\nCSeq: " + cseq + " INFO\r\nMax-Forwards: 70\r\n";
    t += "Content-Type: Application/MANSRTSP\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sendTo(ms.device, t);
    log("sent info " + channel + " " + what + (arg.empty() ? "" : " " + arg) + ": " + sessionStats(ms));
  }

  void closeSession(const std::string& channel) {
    const auto it = fsessions.find(channel);
    if (it == fsessions.end()) return;
    if (it->second.rtpFd >= 0) ::close(it->second.rtpFd);
    if (it->second.listenFd >= 0) ::close(it->second.listenFd);
    if (it->second.out) it->second.out->flush();
    fsessions.erase(it);
  }

  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fsock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // stdin: see usage(); the device is the last registered.
  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b, c, d;
    in >> verb >> a >> b >> c >> d;
    const std::string dev = flast;
    if (verb == "catalog")
      query("Catalog", dev, dev);
    else if (verb == "deviceinfo")
      query("DeviceInfo", dev, a.empty() ? dev : a);
    else if (verb == "devicestatus")
      query("DeviceStatus", dev, a.empty() ? dev : a);
    else if (verb == "ptz" && !a.empty() && !b.empty())
      control(dev, a, "PTZCmd", b);
    else if (verb == "teleboot")
      control(dev, dev, "TeleBoot", "Boot");
    else if (verb == "recordinfo" && !a.empty() && !b.empty() && !c.empty())
      query("RecordInfo", dev, a,
            "<StartTime>" + b + "</StartTime>\r\n<EndTime>" + c + "</EndTime>\r\n<Secrecy>0</Secrecy>\r\n<Type>" +
                (d.empty() ? std::string("all") : d) + "</Type>\r\n");
    else if (verb == "presetquery" && !a.empty())
      query("PresetQuery", dev, a);
    else if (verb == "configdownload")
      query("ConfigDownload", dev, a.empty() ? dev : a, "<ConfigType>BasicParam</ConfigType>\r\n");
    else if (verb == "alarmreset" && !a.empty())
      control(dev, a, "AlarmCmd", "ResetAlarm");
    else if (verb == "guard" && !a.empty() && (b == "set" || b == "reset"))
      control(dev, a, "GuardCmd", b == "set" ? "SetGuard" : "ResetGuard");
    else if (verb == "recordcmd" && !a.empty())
      control(dev, a, "RecordCmd", "Record");
    else if (verb == "subscribe" && (a == "catalog" || a == "alarm"))
      subscribe(dev, a, b.empty() ? 600u : unsigned(std::strtoul(b.c_str(), nullptr, 10)));
    else if (verb == "unsubscribe")
      subscribe(dev, "catalog", 0);
    else if (verb == "keepalive" && (a == "silent" || a == "answer" || a == "refuse"))
      fo.keepalive = a;
    else if (verb == "invite" && !a.empty() && (b.empty() || b == "udp" || b == "tcp-active" || b == "tcp-passive"))
      invite(a, b.empty() ? "udp" : b);
    else if (verb == "playback" && !a.empty() && !b.empty() && !c.empty() &&
             (d.empty() || d == "udp" || d == "tcp-active" || d == "tcp-passive"))
      invite(a, d.empty() ? "udp" : d, std::strtoull(b.c_str(), nullptr, 10), std::strtoull(c.c_str(), nullptr, 10));
    else if (verb == "info" && !a.empty() &&
             (b == "play" || b == "pause" || ((b == "scale" || b == "seek") && !c.empty() && c.size() < 16)))
      info(a, b, c);
    else if (verb == "bye" && !a.empty())
      bye(a);
    else if (verb == "drop" && fsessions.count(a) && fsessions[a].rtpFd >= 0) {
      // The media connection or socket closed without a BYE.
      ::close(fsessions[a].rtpFd);
      fsessions[a].rtpFd = -1;
    } else if (verb == "stats" && fsessions.count(a))
      log("media " + a + " " + sessionStats(fsessions[a]));
    else {
      log("command unknown: " + line);
      return;
    }
    log("command ok: " + line);
  }

  tOptions fo;
  int fsock = -1;
  std::string fnonce, flast;
  std::map<std::string, tDevice> fdevices;
  std::map<std::string, std::string> fpending;  // Call-ID -> what was sent
  std::map<std::string, std::set<std::string>> fcatalog;
  std::map<std::string, size_t> frecords;  // RecordInfo items by device/SN
  struct tSubscription {
    std::string callId, fromTag, toTag, id;
    unsigned cseq = 0;
  } fsub;  // the catalog subscription (one at a time)
  unsigned fcseq = 0, fsn = 0, fssrc = 0;
  std::map<std::string, tSession> fsessions;  // by channel
  std::ofstream fpsOut;
};

void usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: dozivo-gb-sim [--listen HOST:PORT] [--id ID] [--realm REALM] [--pass PASSWORD]\n"
      "                     [--expires SECONDS] [--query-on-register] [--ps-out FILE]\n"
      "A simulated GB/T 28181 superior platform over UDP. The first line on stdout is\n"
      "\"listening HOST:PORT\"; every event follows as one \"gb-sim: \" line.\n\n"
      "  --listen HOST:PORT   where to listen (default 127.0.0.1:0, any free port)\n"
      "  --id ID              the platform's 20-digit id (default 34020000002000000001)\n"
      "  --realm REALM        the digest realm (default 3402000000)\n"
      "  --pass PASSWORD      the password every device must answer with (default 12345678)\n"
      "  --expires SECONDS    grant this expiry instead of the one asked for\n"
      "  --query-on-register  send Catalog and DeviceInfo queries once a device registers\n"
      "  --ps-out FILE        write the program stream of the latest live session to FILE\n\n"
      "stdin commands (to the device registered last): catalog, deviceinfo [ID], devicestatus [ID],\n"
      "ptz ID HEX (a PTZCmd), teleboot, keepalive answer|silent|refuse (403),\n"
      "recordinfo ID START END [TYPE] (times YYYY-MM-DDThh:mm:ss, TYPE time|alarm|manual|all),\n"
      "presetquery ID, configdownload [ID], alarmreset ID, guard ID set|reset, recordcmd ID,\n"
      "subscribe catalog [EXPIRES] (again: a refresh in the dialog), unsubscribe (Expires 0),\n"
      "subscribe alarm, invite CHANNEL [udp|tcp-active|tcp-passive] (live video; tcp-active: we connect),\n"
      "playback CHANNEL START END [udp|tcp-active|tcp-passive] (Unix seconds),\n"
      "info CHANNEL play|pause|scale X|seek N (MANSRTSP in the playback's dialog),\n"
      "bye CHANNEL, stats CHANNEL, drop CHANNEL (its media socket closed without a BYE), quit.\n"
      "Log lines: challenge 401 to ID, auth bad user ID, registered ID at HOST:PORT expires N,\n"
      "refreshed ..., unregistered ..., keepalive from ID sn N status S (or dropped / refused), sent WHAT to ID,\n"
      "answer CODE to WHAT, catalog page from ID sn N sumnum S num K items ..., catalog complete\n"
      "from ID sn N: S items, deviceinfo from ID ..., devicestatus from ID ..., message CMD from ID\n"
      "sn N result R, recordinfo page from ID sn N sumnum S num K first B/E/T last B/E/T path P,\n"
      "recordinfo complete from ID sn N: S items, alarm from ID sn N priority P method M type T time T,\n"
      "presetquery from ID sn N num K, notify EVENT state STATE sumnum S items ID:EVENT,...,\n"
      "answer CODE to subscribe catalog from HOST:PORT expires N, invite CH answered 200 media IP:PORT,\n"
      "media CH first packet ssrc S pt P over T, media CH packets N ... seq-gaps G, bye from device for CH: ...,\n"
      "answer CODE to bye CH, answer CODE to info CH, mediastatus from CH sn N notifytype T,\n"
      "command ok: LINE.\n");
}

}  // namespace

int main(int argc, char** argv) {
  tOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--query-on-register") {
      o.queryOnRegister = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--listen") {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        usage(stderr);
        return 2;
      }
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--id")
      o.id = v;
    else if (a == "--realm")
      o.realm = v;
    else if (a == "--pass")
      o.pass = v;
    else if (a == "--ps-out")
      o.psOut = v;
    else if (a == "--expires")
      o.expires = unsigned(std::strtoul(v.c_str(), nullptr, 10));
    else {
      std::fprintf(stderr, "dozivo-gb-sim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  parser_init();
  for (int l = TRACE_LEVEL0; l < END_TRACE_LEVEL; ++l) osip_trace_disable_level(osip_trace_level_t(l));
  tSim sim(o);
  if (!sim.open()) return 1;
  sim.run();
  return 0;
}
