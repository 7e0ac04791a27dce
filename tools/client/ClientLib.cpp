/*
 * Implements the client side of a length-framed command protocol over one non-blocking TCP socket,
 * plus request helpers built on it. Conn::connect opens the socket. Conn::send wraps a tRemoteCtrl
 * record and optional data into a frame. fill reads bytes and cuts complete frames into fready,
 * and recv and waitFor hand them out; waitFor parks non-matching messages in fkept, which the next
 * recv or waitFor serves first. Each request helper builds a record with makeCmd, whose fcmdid and
 * fcmdguid let the reply be matched, sends it, then waits for the matching reply or an error
 * reply. walkNodes and findChannel chain loadNodes and loadTree calls over the same connection, so
 * they all share its buffers and parked messages.
 */
#include "ClientLib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "core/ByteReader.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/ReplayRecords.h"

namespace dzclient {

namespace {
// Frame markers. A frame is kHeadB, the payload length, kHeadE, the payload, then kTailB, the
// bitwise complement of the length and kTailE, all little-endian, so each payload carries 24 bytes
// of overhead.
constexpr uint32_t kHeadB = 0xFFFFFFFFu, kHeadE = 0xFBFBFBFBu, kTailB = 0xFDFDFDFDu, kTailE = 0xFCFCFCFCu;
// Largest length fill accepts in a header (8388608 bytes). A larger length is treated as a false
// header match, so a corrupt length cannot make the reader buffer toward an unbounded size.
constexpr size_t kMaxPayload = 8u << 20;

// Little-endian read that does not depend on host byte order; for example, bytes 05 00 00 00 give
// 5.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Little-endian write, the counterpart of le32.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Monotonic milliseconds, so deadlines are not moved by wall-clock changes.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// This client's identity in the requests it sends.
const tGUID& clientGuid() {
  // Built once per process on first use, so every command from this process carries the same GUID
  // and only the request id differs between commands.
  static const tGUID g = [] {
    tGUID x;
    std::random_device rd;
    x.D1 = rd();
    x.D2 = uint16_t(rd());
    x.D3 = uint16_t(rd());
    for (auto& b : x.D4) b = uint8_t(rd());
    return x;
  }();
  return g;
}

// Waits for the reply of type `type` (or the error reply) to cmd. Nothing on
// time-out or refusal, with err set to noAnswer or refused.
std::optional<Message> awaitReply(Conn& c, const tRemoteCtrl& cmd, uint8_t type, int timeoutMs,
                                  const std::string& noAnswer, const char* refused, std::string& err) {
  // Apart from the type, the predicate matches on fcmdid alone, so an error reply with this
  // request's id is taken without checking its fdata. Other messages are parked for later calls.
  auto m = c.waitFor(
      [&](const tRemoteCtrl& r) { return (r.ftype == type || r.ftype == DVM_ErrorReply) && r.fcmdid == cmd.fcmdid; },
      timeoutMs);
  tRemoteCtrl r;
  // A message too short to hold a record counts as no answer.
  if (!m || !m->record(r)) {
    err = noAnswer;
    return std::nullopt;
  }
  if (r.ftype == DVM_ErrorReply) {
    err = refused;
    return std::nullopt;
  }
  return m;
}

}  // namespace

// The length check runs before wireDecode; wireDecode's own result still decides.
bool Message::record(tRemoteCtrl& out) const {
  return payload.size() >= tRemoteCtrl::kSize && wireDecode(payload.data(), payload.size(), out);
}

Conn::~Conn() {
  close();
}

// Resolves host as IPv4, optionally binds the local address, then connects without blocking and
// waits up to timeoutMs for completion. On success the receive state of any earlier connection is
// discarded. On failure err holds the reason and the object stays closed, since close() ran first.
bool Conn::connect(const std::string& host, uint16_t port, int timeoutMs, std::string& err, const std::string& fromIp) {
  close();
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a service string, and only the first resolved address is tried.
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0 || !res) {
    err = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  // Non-blocking so that connect can be bounded by poll; SOCK_CLOEXEC keeps the socket out of
  // child processes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    err = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // local.sin_port stays 0, so the kernel chooses the local port and only the address is fixed.
  if (!fromIp.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // inet_pton returns 1 only for a valid dotted IPv4 address.
    if (::inet_pton(AF_INET, fromIp.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      err = "bind to " + fromIp + ": " + std::strerror(errno);
      ::freeaddrinfo(res);
      ::close(fd);
      return false;
    }
  }
  // On a non-blocking socket this normally returns -1 with EINPROGRESS; an immediate 0 skips the
  // wait below.
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0 && errno != EINPROGRESS) {
    err = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Writability signals completion and SO_ERROR tells whether it succeeded. A poll time-out leaves
  // e at 0, which selects the "timed out" text.
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int e = 0;
    socklen_t len = sizeof e;
    if (::poll(&p, 1, timeoutMs) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e != 0) {
      err = "connect to " + host + ":" + std::to_string(port) + ": " + (e ? std::strerror(e) : "timed out");
      ::close(fd);
      return false;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ffd = fd;
  fclosed = false;
  // Clears leftovers from a previous connection so its partial frames and parked replies are not
  // mixed into this one.
  fbuf.clear();
  fready.clear();
  fkept.clear();
  return true;
}

// The buffers and the closed flag stay as they are; connect resets them.
void Conn::close() {
  if (ffd >= 0) ::close(ffd);
  ffd = -1;
}

// Writes all n bytes, resuming after partial sends. A full send buffer waits up to 5 seconds per
// stall. A longer stall, any other error or a closed socket returns false, possibly after part of
// the data was sent.
bool Conn::sendRaw(const void* data, size_t n) {
  if (ffd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (n) {
    // MSG_NOSIGNAL turns a write to a peer-closed socket into an EPIPE error instead of SIGPIPE.
    ssize_t w = ::send(ffd, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{ffd, POLLOUT, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Example: n = 5 gives a 29-byte frame, with the length at offset 4, the payload at 12..16, kTailB
// at 17, ~5 = 0xFFFFFFFA at 21 and kTailE at 25. An empty payload gives a 24-byte frame.
bool Conn::sendPayload(const void* data, size_t n) {
  Bytes f(n + 24);
  put32(f.data(), kHeadB);
  put32(f.data() + 4, uint32_t(n));
  put32(f.data() + 8, kHeadE);
  if (n) std::memcpy(f.data() + 12, data, n);
  put32(f.data() + 12 + n, kTailB);
  put32(f.data() + 16 + n, ~uint32_t(n));
  put32(f.data() + 20 + n, kTailE);
  return sendRaw(f.data(), f.size());
}

// The payload is the encoded record (tRemoteCtrl::kSize bytes) followed by the data; Message::data
// and dataLen split it at the same offset.
bool Conn::send(const tRemoteCtrl& cmd, const void* data, size_t n) {
  Bytes p(tRemoteCtrl::kSize + n);
  wireEncode(cmd, p.data());
  if (n) std::memcpy(p.data() + tRemoteCtrl::kSize, data, n);
  return sendPayload(p.data(), p.size());
}

// Reads what the socket has (waiting up to timeoutMs) and cuts whole frames.
bool Conn::fill(int timeoutMs) {
  // Makes at most one recv per call, so a call may add zero or several messages. It returns false
  // on time-out, poll error or end of stream, and end of stream also sets fclosed. Callers loop
  // against their own deadline.
  if (ffd < 0 || fclosed) return false;
  pollfd p{ffd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return false;
  // At most 64 KiB per call; the rest stays in the socket for the next call.
  uint8_t tmp[65536];
  ssize_t n = ::recv(ffd, tmp, sizeof tmp, 0);
  if (n <= 0) {
    // A spurious wake-up is not a close; the caller tries again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    fclosed = true;
    return false;
  }
  fbuf.insert(fbuf.end(), tmp, tmp + n);
  size_t pos = 0;
  // Scans while a whole 12-byte header fits after pos. Bytes that do not start a valid frame are
  // skipped one at a time, so garbage or a frame with a bad tail costs one byte and the search
  // restarts right after it.
  while (fbuf.size() - pos >= 12) {
    const uint8_t* h = fbuf.data() + pos;
    if (le32(h) != kHeadB || le32(h + 8) != kHeadE) {
      ++pos;  // resynchronise
      continue;
    }
    const uint32_t len = le32(h + 4);
    if (len > kMaxPayload) {
      ++pos;
      continue;
    }
    // Incomplete frame: stop and keep it, from pos on, for the next fill.
    if (fbuf.size() - pos < size_t(len) + 24) break;
    const uint8_t* t = h + 12 + len;
    // The complemented length must match as well, so a header pattern found inside payload bytes
    // is rejected unless its tail also lines up.
    if (le32(t) != kTailB || le32(t + 4) != ~len || le32(t + 8) != kTailE) {
      ++pos;
      continue;
    }
    fready.push_back(Message{Bytes(h + 12, h + 12 + len)});
    pos += size_t(len) + 24;
  }
  // Drops everything consumed or skipped; a partial header or frame stays at the front of fbuf.
  fbuf.erase(fbuf.begin(), fbuf.begin() + long(pos));
  return true;
}

// Messages parked by waitFor come first, in arrival order, and are returned without waiting even
// when timeoutMs is 0.
std::optional<Message> Conn::recv(int timeoutMs) {
  if (!fkept.empty()) {
    Message m = std::move(fkept.front());
    fkept.pop_front();
    return m;
  }
  // One deadline covers several fill calls, so a trickle of partial frames cannot stretch the wait
  // beyond timeoutMs.
  const int64_t end = nowMs() + timeoutMs;
  while (fready.empty()) {
    const int64_t left = end - nowMs();
    // fclosed ends the wait early; closed() lets the caller tell this apart from a time-out.
    if (left <= 0 || fclosed) return std::nullopt;
    fill(int(left));
  }
  Message m = std::move(fready.front());
  fready.pop_front();
  return m;
}

// Searches parked messages first, then takes new ones in arrival order. Each non-matching message,
// including one without a decodable record, is appended to fkept, so later recv calls see them in
// arrival order.
std::optional<Message> Conn::waitFor(const std::function<bool(const tRemoteCtrl&)>& pred, int timeoutMs) {
  for (auto it = fkept.begin(); it != fkept.end(); ++it) {
    tRemoteCtrl r;
    if (it->record(r) && pred(r)) {
      Message m = std::move(*it);
      // The function returns right after the erase, so the invalidated iterator is not used again.
      fkept.erase(it);
      return m;
    }
  }
  const int64_t end = nowMs() + timeoutMs;
  for (;;) {
    while (!fready.empty()) {
      Message m = std::move(fready.front());
      fready.pop_front();
      tRemoteCtrl r;
      if (m.record(r) && pred(r)) return m;
      fkept.push_back(std::move(m));
    }
    const int64_t left = end - nowMs();
    if (left <= 0 || fclosed) return std::nullopt;
    fill(int(left));
  }
}

// Request ids start at a random 16-bit value and grow by one per command, wrapping from 65535 to
// 0. Together with clientGuid they tie a reply to its request.
tRemoteCtrl makeCmd(uint8_t type, uint8_t sub) {
  static std::atomic<uint16_t> seq{uint16_t(std::random_device{}())};
  tRemoteCtrl c{};
  c.ftype = type;
  c.fsubtype = sub;
  c.fcmdid = ++seq;
  c.fcmdguid = clientGuid();
  return c;
}

// Sends the login record with the user and password fields. It then waits for the reply with the
// same fcmdid whose type is the login code, or for an error reply whose fdata is that code. Except
// for phone login, the reply data must hold a tNvsInfo; web login may add a 256-byte rights block.
// out is reset first, so out.ok stays false on any failure.
bool login(Conn& c, uint8_t code, const std::string& user, const std::string& pass, LoginResult& out, int timeoutMs,
           std::string& err) {
  out = LoginResult{};
  tRemoteCtrl cmd = makeCmd(code);
  tLoginComu lc{};
  setFieldText(lc.suser, user);
  setFieldText(lc.spass, pass);
  uint8_t p[tLoginComu::kSize];
  wireEncode(lc, p);
  if (!c.send(cmd, p, sizeof p)) {
    err = "login: send failed";
    return false;
  }
  auto m = c.waitFor(
      [&](const tRemoteCtrl& r) {
        return (r.ftype == code || (r.ftype == DVM_ErrorReply && r.fdata == code)) && r.fcmdid == cmd.fcmdid;
      },
      timeoutMs);
  if (!m) {
    err = c.closed() ? "login: connection closed by the server" : "login: no reply";
    return false;
  }
  // raw keeps the whole payload for callers that need more than the decoded parts.
  m->record(out.rec);
  out.raw = m->payload;
  if (out.rec.ftype == DVM_ErrorReply) {
    err = "login refused (user name or password wrong, or this login kind is disabled)";
    return false;
  }
  if (code != DVM_Phonelogin) {
    if (m->dataLen() < tNvsInfo::kSize) {
      err = "login: reply too short";
      return false;
    }
    wireDecode(m->data(), m->dataLen(), out.info);
    // The rights block is copied as 256 raw bytes, including any NULs.
    if (code == DVM_Weblogin && m->dataLen() >= tNvsInfo::kSize + 256)
      out.rights.assign(reinterpret_cast<const char*>(m->data() + tNvsInfo::kSize), 256);
  }
  out.ok = true;
  return true;
}

// The reply data is a signed 16-bit count followed by that many tNvsInfo records. A negative
// count, or fewer records than counted, fails the call, and out may then hold the records read so
// far.
bool loadNodes(Conn& c, const tGUID& server, std::vector<tNvsInfo>& out, int timeoutMs, std::string& err) {
  out.clear();
  tRemoteCtrl cmd = makeCmd(DVM_DVLoadNvs);
  // Using the server's GUID as both target and device asks for its top-level nodes.
  cmd.fguid = server;
  cmd.fDevguid = server;
  if (!c.send(cmd)) {
    err = "send failed";
    return false;
  }
  auto m = awaitReply(c, cmd, DVM_DVLoadNvs, timeoutMs, "no answer to the node list request", "node list refused", err);
  if (!m) return false;
  ByteReader rd(m->data(), m->dataLen());
  int16_t n = 0;
  if (!rd.getI16(n) || n < 0) {
    err = "node list too short";
    return false;
  }
  for (int i = 0; i < n; ++i) {
    tNvsInfo info{};
    if (!rd.record(info)) {
      err = "node list too short";
      return false;
    }
    out.push_back(info);
  }
  return true;
}

namespace {
// Depth 0 is the top level, so nodes at depth 15 are listed but not expanded.
constexpr int kMaxCascadeDepth = 16;

// Appends each node, and for a cascaded server node asks that server for its nodes and recurses,
// so the children follow their parent directly. seen holds every server already asked, so a server
// met again is not expanded. A failure below is stored in that node's problem and the walk goes
// on.
void walkLevel(Conn& c, const std::vector<tNvsInfo>& nodes, int depth, std::vector<tGUID>& seen,
               std::vector<NodeAt>& out, int timeoutMs) {
  for (const auto& n : nodes) {
    out.push_back(NodeAt{n, depth, {}});
    if (n.fnodetype != ndNatNvsnode) continue;
    if (depth + 1 >= kMaxCascadeDepth || std::find(seen.begin(), seen.end(), n.fguid) != seen.end()) {
      // out.back() is the node pushed just above.
      out.back().problem = "not listed again (cascade loop or too deep)";
      continue;
    }
    // Marked before the request, so a cascade that lists this server again below itself stops
    // there.
    seen.push_back(n.fguid);
    std::vector<tNvsInfo> below;
    std::string err;
    if (!loadNodes(c, n.fguid, below, timeoutMs, err)) {
      out.back().problem = err;
      continue;
    }
    walkLevel(c, below, depth + 1, seen, out, timeoutMs);
  }
}
}  // namespace

// seen starts with the top server, so a cascade pointing back to it is not expanded.
bool walkNodes(Conn& c, const tGUID& server, std::vector<NodeAt>& out, int timeoutMs, std::string& err) {
  out.clear();
  std::vector<tNvsInfo> top;
  if (!loadNodes(c, server, top, timeoutMs, err)) return false;
  std::vector<tGUID> seen{server};
  walkLevel(c, top, 0, seen, out, timeoutMs);
  return true;
}

// Asks one node for its device list. The top bit of the leading 16-bit word selects the current
// record layout, otherwise the older one widened to current; the low 15 bits count devices
// (0x8003: three devices, current layout). Each device record is followed by cammers port records.
// Parsing stops at the first short record and still returns true, giving a partial tree.
bool loadTree(Conn& c, const tNvsInfo& nvs, NvsTree& out, int timeoutMs, std::string& err) {
  out = NvsTree{};
  out.nvs = nvs;
  tRemoteCtrl cmd = makeCmd(DVM_DVLoadNvs);
  cmd.fguid = nvs.fguid;
  cmd.fDevguid = nvs.fguid;
  if (!c.send(cmd)) {
    err = "send failed";
    return false;
  }
  auto m = awaitReply(c, cmd, DVM_DVLoadNvs, timeoutMs, "no answer to the tree request of " + guidText(nvs.fguid),
                      "tree request refused", err);
  if (!m) return false;
  ByteReader rd(m->data(), m->dataLen());
  uint16_t head = 0;
  if (!rd.getU16(head)) {
    err = "tree too short";
    return false;
  }
  const bool cur = head & 0x8000;
  const int d = head & 0x7FFF;
  for (int i = 0; i < d; ++i) {
    Device dev;
    if (cur) {
      if (!rd.record(dev.info)) break;
    } else {
      tNatDevInfoOld o;
      if (!rd.record(o)) break;
      dev.info = widenNatDevInfo(o);
    }
    // A channel count above 4096 is treated as a corrupt record and ends the parse.
    if (dev.info.cammers > 4096) break;
    bool ok = true;
    for (uint32_t k = 0; k < dev.info.cammers && ok; ++k) {
      tRDNatDevPort p{};
      if (cur) {
        ok = rd.record(p);
      } else {
        tRDNatDevPortOld o;
        ok = rd.record(o);
        if (ok) p = widenNatDevPort(o);
      }
      if (ok) dev.ports.push_back(p);
    }
    // A device whose ports ran short is still kept, with the ports read so far, before the parse
    // stops.
    out.devices.push_back(std::move(dev));
    if (!ok) break;
  }
  return true;
}

// Needs a 38-character VDID that parses into a device GUID and channel. It walks all nodes and
// loads the tree of each non-cascade node until a device with that GUID appears; that first device
// decides, so an out-of-range channel fails there. Trees that fail to load are skipped, and every
// tree loaded costs one request.
bool findChannel(Conn& c, const tGUID& server, const std::string& vdid, ChannelRef& out, int timeoutMs,
                 std::string& err) {
  tGUID dev;
  int32_t ch = 0;
  if (!parseVDID(vdid, dev, ch) || vdid.size() != 38) {
    err = "\"" + vdid + "\" is not a VDID (32 hex digits of the device GUID + 6-digit channel)";
    return false;
  }
  std::vector<NodeAt> nodes;
  if (!walkNodes(c, server, nodes, timeoutMs, err)) return false;
  for (const auto& at : nodes) {
    const tNvsInfo& n = at.info;
    if (n.fnodetype == ndNatNvsnode) continue;
    NvsTree t;
    std::string e;
    if (!loadTree(c, n, t, timeoutMs, e)) continue;
    for (const auto& d : t.devices) {
      if (!(d.info.guid == dev)) continue;
      if (ch < 0 || size_t(ch) >= d.ports.size()) {
        err = "unknown channel: device " + guidText(dev) + " has " + std::to_string(d.ports.size()) + " channels";
        return false;
      }
      out = ChannelRef{n.fguid, dev, ch};
      return true;
    }
  }
  err = "unknown channel: no device " + guidText(dev) + " on this server";
  return false;
}

// The NVS goes in fDevguid, the device in fguid and the stream number in fdata (cmdLive passes 1
// for --sub, else 0).
tRemoteCtrl liveRequest(const ChannelRef& ref, uint8_t stream) {
  tRemoteCtrl c = makeCmd(DVM_VedioOut);
  c.fDevguid = ref.nvs;
  c.fguid = ref.dev;
  c.fport = ref.channel;
  c.fdata = stream;
  return c;
}

// Byte 0 is the type, bytes 1..8 a double in host byte order, then the frame bytes; a 109-byte
// payload gives len 100. data points into m.payload, so out is valid only while m lives unchanged.
bool parseMedia(const Message& m, MediaFrame& out) {
  if (m.payload.size() < 9) return false;
  out.type = m.payload[0];
  std::memcpy(&out.time, m.payload.data() + 1, 8);
  out.data = m.payload.data() + 9;
  out.len = m.payload.size() - 9;
  return true;
}

// Sends the name as a fixed 50-byte field, cut at 50 bytes and zero-padded. It then adds the data
// of each reply with this request id until one has fdata 1, whose own data is not added. Subtype
// 255 means not found. Each piece gets the full timeoutMs.
bool getFile(Conn& c, uint8_t subtype, const std::string& nameGbk, Bytes& out, bool& notFound, int timeoutMs,
             std::string& err) {
  out.clear();
  notFound = false;
  tRemoteCtrl cmd = makeCmd(DVM_Getfile, subtype);
  uint8_t name[50] = {};
  std::memcpy(name, nameGbk.data(), std::min(nameGbk.size(), sizeof name));
  if (!c.send(cmd, name, sizeof name)) {
    err = "send failed";
    return false;
  }
  for (;;) {
    auto m = awaitReply(c, cmd, DVM_Getfile, timeoutMs, "file transfer: no answer", "file request refused", err);
    if (!m) return false;
    tRemoteCtrl r;
    m->record(r);
    if (r.fsubtype == 255) {
      notFound = true;
      err = "file not found";
      return false;
    }
    if (r.fdata == 1) return true;
    out.insert(out.end(), m->data(), m->data() + m->dataLen());
  }
}

// The reply's fport gives the number of 50-byte names, and the loop stops early if the data holds
// fewer. A time-out or undecodable reply returns true with no names; false means only that the
// request was not sent.
bool getMaps(Conn& c, std::vector<std::string>& names, int timeoutMs) {
  names.clear();
  tRemoteCtrl cmd = makeCmd(DVM_Getfile, 3);
  if (!c.send(cmd)) return false;
  auto m = c.waitFor([&](const tRemoteCtrl& r) { return r.ftype == DVM_Getfile && r.fcmdid == cmd.fcmdid; }, timeoutMs);
  tRemoteCtrl r;
  if (!m || !m->record(r)) return true;  // no maps: no reply
  for (int32_t i = 0; i < r.fport && size_t(i + 1) * 50 <= m->dataLen(); ++i)
    names.push_back(fieldText(reinterpret_cast<const char*>(m->data() + size_t(i) * 50), 50));
  return true;
}

std::string guidText(const tGUID& g) {
  return selfGUIDToString(g);
}

// Accepts 38-character text starting with a brace, or exactly 32 hex digits; anything else fails.
bool parseGuid(const std::string& text, tGUID& g) {
  if (text.size() == 38 && text.front() == '{') return bracedToGuid(text, g);
  if (text.size() != 32) return false;
  for (char ch : text)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  selfStringToGUID(text, g);
  return true;
}

// ---------------------------------------------------------------------------
// Recordings

bool searchRecords(Conn& c, const ChannelRef& ref, double begin, double end, bool shortForm,
                   std::vector<RecordFile>& out, int timeoutMs, std::string& err) {
  // Sends begin and end as 16 raw host-order bytes and matches the reply on fcmdid and fcmdguid.
  // The reply data is a 32-bit count plus packed records of the chosen form. The last byte is
  // dropped and the count is capped by the records that fit, so a short reply gives fewer files,
  // not a failure. Short records are widened into full ones with fother 255.
  out.clear();
  tRemoteCtrl cmd = makeCmd(DVM_PlayQry);
  cmd.fDevguid = ref.nvs;
  cmd.fguid = ref.dev;
  cmd.fport = ref.channel;
  // fdevtype selects the record form: 1 short, 0 full.
  cmd.fdevtype = shortForm ? 1 : 0;
  cmd.fneedback = 1;
  uint8_t q[16];
  std::memcpy(q, &begin, 8);
  std::memcpy(q + 8, &end, 8);
  if (!c.send(cmd, q, sizeof q)) {
    err = "search: request not sent";
    return false;
  }
  auto m = c.waitFor(
      [&](const tRemoteCtrl& r) {
        return (r.ftype == DVM_PlayQry || (r.ftype == DVM_ErrorReply && r.fdata == DVM_PlayQry)) &&
               r.fcmdid == cmd.fcmdid && r.fcmdguid == cmd.fcmdguid;
      },
      timeoutMs);
  if (!m) {
    err = "search: no answer (no recordings, or the device did not answer)";
    return false;
  }
  tRemoteCtrl r;
  m->record(r);
  if (r.ftype == DVM_ErrorReply) {
    err = "search: refused by the server";
    return false;
  }
  // count, records, and one byte that is not part of the answer.
  size_t n = m->dataLen();
  // Example: 4 + 2 × rec + 1 bytes of data leave n = 4 + 2 × rec, so at most two records are read.
  if (n > 0) --n;
  // Fewer than 4 bytes left means no count, which is an empty result but still success.
  if (n < 4) return true;
  uint32_t count = 0;
  std::memcpy(&count, m->data(), 4);
  const size_t rec = shortForm ? tVDPlayFileinfox::kSize : tVDPlayFileinfo::kSize;
  count = uint32_t(std::min<uint64_t>(count, (n - 4) / rec));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = m->data() + 4 + size_t(i) * rec;
    RecordFile f;
    if (shortForm) {
      tVDPlayFileinfox x{};
      wireDecode(p, rec, x);
      f.file.fother = 255;
      f.file.fVDFileFlag.fport = x.fport;
      f.file.fVDFileFlag.fguid = x.fguid;
      f.file.fVDFileFlag.fbegintime = x.struStartTime;
      f.file.fVDFileFlag.fendtime = x.struStopTime;
      std::memcpy(reinterpret_cast<char*>(f.file.fVDFileFlag.fRcdPoint), x.sFileName, 230);
      f.size = x.dwFileSize;
      f.name = fieldText(x.sFileName);
    } else {
      wireDecode(p, rec, f.file);
      f.size = uint64_t(f.file.fVDFileFlag.fsize);
      const char* name = reinterpret_cast<const char*>(f.file.fVDFileFlag.fRcdPoint);
      // strnlen bounds the name at 230 bytes even when the field has no NUL.
      f.name = std::string(name, strnlen(name, 230));
    }
    f.begin = f.file.fVDFileFlag.fbegintime;
    f.end = f.file.fVDFileFlag.fendtime;
    out.push_back(std::move(f));
  }
  return true;
}

// Builds the whole payload for sendPayload on a separate connection: the record, the full file
// record, then start and end as host-order doubles.
Bytes replayRequest(const ChannelRef& ref, const tVDPlayFileinfo& file, double start, double end) {
  tRemoteCtrl c = makeCmd(DVM_PlayHis);
  c.fDevguid = ref.nvs;
  c.fguid = ref.dev;
  c.fport = ref.channel;
  Bytes out(tRemoteCtrl::kSize + tVDPlayFileinfo::kSize + 16);
  wireEncode(c, out.data());
  wireEncode(file, out.data() + tRemoteCtrl::kSize);
  std::memcpy(out.data() + tRemoteCtrl::kSize + tVDPlayFileinfo::kSize, &start, 8);
  std::memcpy(out.data() + tRemoteCtrl::kSize + tVDPlayFileinfo::kSize + 8, &end, 8);
  return out;
}

// Only the first three bytes are compared, so any frame starting with these letters ends the
// replay.
bool isEndOfFile(const MediaFrame& m) {
  return m.len >= 3 && std::memcmp(m.data, "EOF", 3) == 0;
}

// "now-N" counts N seconds back from the current time, and anything after "now" other than "-" and
// a non-negative whole number fails. Other text must give seven fields in the dashed or compact
// form, and the date-time separator may be any single character.
bool parseWhen(const std::string& text, double& out) {
  if (text.rfind("now", 0) == 0) {
    long back = 0;
    if (text.size() > 3) {
      if (text[3] != '-') return false;
      try {
        size_t used = 0;
        back = std::stol(text.substr(4), &used);
        // used must cover the whole rest, so "now-5x" fails; stol accepts a sign, hence the
        // negative check.
        if (used != text.size() - 4 || back < 0) return false;
      } catch (...) {
        return false;
      }
    }
    out = dateTimeFromTime(std::time(nullptr) - back);
    return true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 &&
      std::sscanf(text.c_str(), "%4d%2d%2d%c%2d%2d%2d", &y, &mo, &d, &sep, &h, &mi, &s) != 7)
    return false;
  // Each field's range is checked on its own, not the day against the month.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  out = encodeDateTime(y, mo, d, h, mi, s);
  return true;
}

// Converts to local time for display.
std::string whenText(double dt) {
  const std::time_t t = dateTimeToTime(dt);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace dzclient
