#include "sources/RtspClientText.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sources/Base64.h"

namespace dozivo::sources {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && iequal(s.substr(0, p.size()), p);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<int> toInt(std::string_view s) {
  s = trim(s);
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || s.empty()) return std::nullopt;
  return v;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      const auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out.push_back(char(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits "a=b;c=d" style parameter lists (sep) into trimmed key/value pairs.
std::vector<std::pair<std::string_view, std::string_view>> params(std::string_view s, char sep) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!s.empty()) {
    const size_t at = s.find(sep);
    const std::string_view item = trim(s.substr(0, at));
    s = at == std::string_view::npos ? std::string_view{} : s.substr(at + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(item, std::string_view{});
    else
      out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// URL

std::string tRtspUrl::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string s = "rtsp://" + (v6 ? "[" + host + "]" : host);
  if (port != 554) s += ":" + std::to_string(port);
  return s + path;
}

std::optional<tRtspUrl> parseRtspUrl(std::string_view url) {
  if (!istarts(url, "rtsp://")) return std::nullopt;
  url.remove_prefix(7);
  const size_t slash = url.find('/');
  std::string_view auth = url.substr(0, slash);
  tRtspUrl u;
  u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view cred = auth.substr(0, at);
    auth = auth.substr(at + 1);
    const size_t colon = cred.find(':');
    u.user = percentDecode(cred.substr(0, colon));
    if (colon != std::string_view::npos) u.pass = percentDecode(cred.substr(colon + 1));
  }
  std::string_view portText;
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    const std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) portText = auth.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    const auto p = toInt(portText);
    if (!p || *p <= 0 || *p > 65535) return std::nullopt;
    u.port = uint16_t(*p);
  }
  for (const char c : u.host + u.path)
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;  // no spaces or controls in a request line
  return u;
}

std::string resolveControl(std::string_view base, std::string_view control) {
  control = trim(control);
  if (control.empty() || control == "*") return std::string(base);
  if (istarts(control, "rtsp://") || istarts(control, "rtsps://")) return std::string(control);
  std::string s(base);
  if (control.front() == '/') {
    // Absolute path: keep the base's scheme and authority.
    const size_t auth = s.find("://");
    const size_t pathAt = auth == std::string::npos ? std::string::npos : s.find('/', auth + 3);
    if (pathAt != std::string::npos) s.resize(pathAt);
    return s + std::string(control);
  }
  if (s.empty() || s.back() != '/') s += '/';
  return s + std::string(control);
}

// ---------------------------------------------------------------------------
// Responses

std::string_view tRtspResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

std::vector<std::string_view> tRtspResponse::headers_of(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) out.emplace_back(v);
  return out;
}

int tRtspResponse::cseq() const {
  return toInt(header("CSeq")).value_or(-1);
}

void tRtspStreamReader::feed(const uint8_t* p, size_t n) {
  if (fpos > 0 && fpos == fbuf.size()) {
    fbuf.clear();
    fpos = 0;
  } else if (fpos > 64 * 1024) {
    fbuf.erase(fbuf.begin(), fbuf.begin() + std::ptrdiff_t(fpos));
    fpos = 0;
  }
  fbuf.insert(fbuf.end(), p, p + n);
}

tRtspStreamReader::tItem tRtspStreamReader::next() {
  tItem it;
  if (ffailed) {
    it.kind = tKind::Error;
    it.error = "stream already failed";
    return it;
  }
  const size_t avail = fbuf.size() - fpos;
  if (avail == 0) return it;
  const uint8_t* p = fbuf.data() + fpos;
  if (p[0] == '$') {
    if (avail < 4) return it;
    const size_t len = size_t(p[2]) << 8 | p[3];  // 16 bits: bounded by the form itself
    if (avail < 4 + len) return it;
    it.kind = tKind::Interleaved;
    it.channel = p[1];
    it.data = p + 4;
    it.len = len;
    fpos += 4 + len;
    return it;
  }
  // A text message: head up to the empty line.
  const std::string_view text(reinterpret_cast<const char*>(p), std::min(avail, kMaxResponseHead + 4));
  size_t end = text.find("\r\n\r\n");
  size_t sepLen = 4;
  if (end == std::string_view::npos) {
    end = text.find("\n\n");
    sepLen = 2;
  }
  if (end == std::string_view::npos) {
    if (avail > kMaxResponseHead) {
      ffailed = true;
      it.kind = tKind::Error;
      it.error = "response head longer than " + std::to_string(kMaxResponseHead) + " bytes";
    }
    return it;
  }
  std::string_view head = text.substr(0, end);
  const size_t eol = head.find('\n');
  const std::string_view first = trim(head.substr(0, eol));
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
  tRtspResponse r;
  bool request = false;
  if (istarts(first, "RTSP/")) {
    const size_t sp = first.find(' ');
    const std::string_view rest = sp == std::string_view::npos ? std::string_view{} : first.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    const auto code = toInt(rest.substr(0, sp2));
    if (!code || *code < 100 || *code > 999) {
      ffailed = true;
      it.kind = tKind::Error;
      it.error = "bad status line";
      return it;
    }
    r.status = *code;
    r.reason = sp2 == std::string_view::npos ? std::string{} : std::string(trim(rest.substr(sp2 + 1)));
  } else if (first.find(" RTSP/") != std::string_view::npos) {
    request = true;
    r.reason = std::string(first);
  } else {
    ffailed = true;
    it.kind = tKind::Error;
    it.error = "neither a response nor interleaved data";
    return it;
  }
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    const std::string_view line = trim(head.substr(0, nl));
    head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  size_t bodyLen = 0;
  if (const std::string_view cl = r.header("Content-Length"); !cl.empty()) {
    const auto v = toInt(cl);
    if (!v || *v < 0 || size_t(*v) > kMaxResponseBody) {
      ffailed = true;
      it.kind = tKind::Error;
      it.error = "Content-Length out of bounds";
      return it;
    }
    bodyLen = size_t(*v);
  }
  const size_t total = end + sepLen + bodyLen;
  if (avail < total) return it;
  r.body.assign(reinterpret_cast<const char*>(p) + end + sepLen, bodyLen);
  fpos += total;
  it.kind = request ? tKind::Request : tKind::Response;
  it.response = std::move(r);
  return it;
}

// ---------------------------------------------------------------------------
// SDP

std::optional<tSdpVideo> parseSdp(std::string_view sdp, std::string_view base, std::string* why) {
  auto fail = [&](const char* w) -> std::optional<tSdpVideo> {
    if (why) *why = w;
    return std::nullopt;
  };
  std::string sessionControl;
  bool inSession = true, inVideo = false, seenVideo = false, done = false;
  std::vector<int> pts;
  struct tFmt {
    int pt;
    std::string enc, fmtp;
  };
  std::vector<tFmt> fmts;
  std::string control;
  while (!sdp.empty() && !done) {
    const size_t nl = sdp.find('\n');
    const std::string_view line = trim(sdp.substr(0, nl));
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view val = line.substr(2);
    if (line[0] == 'm') {
      if (seenVideo) {
        done = true;  // only the first video medium
        break;
      }
      inSession = false;
      inVideo = istarts(val, "video ");
      if (inVideo) {
        seenVideo = true;
        // video <port> <proto> <fmt>...
        std::string_view rest = val;
        for (int k = 0; k < 3 && !rest.empty(); ++k) {
          const size_t sp = rest.find(' ');
          rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        }
        for (const auto& [k, v] : params(rest, ' '))
          if (auto pt = toInt(k)) pts.push_back(*pt);
      }
      continue;
    }
    if (line[0] != 'a') continue;
    if (istarts(val, "control:")) {
      if (inVideo)
        control = std::string(trim(val.substr(8)));
      else if (inSession)
        sessionControl = std::string(trim(val.substr(8)));
      continue;
    }
    if (!inVideo) continue;
    const bool map = istarts(val, "rtpmap:"), fp = istarts(val, "fmtp:");
    if (!map && !fp) continue;
    std::string_view rest = val.substr(map ? 7 : 5);
    const size_t sp = rest.find(' ');
    const auto pt = toInt(rest.substr(0, sp));
    if (!pt) continue;
    rest = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp + 1));
    auto f = std::find_if(fmts.begin(), fmts.end(), [&](const tFmt& x) { return x.pt == *pt; });
    if (f == fmts.end()) f = fmts.insert(fmts.end(), tFmt{*pt, {}, {}});
    if (map)
      f->enc = std::string(rest.substr(0, rest.find('/')));
    else
      f->fmtp = std::string(rest);
  }
  if (!seenVideo) return fail("no video medium");
  for (const int pt : pts) {
    const auto f = std::find_if(fmts.begin(), fmts.end(), [&](const tFmt& x) { return x.pt == pt; });
    if (f == fmts.end()) continue;
    tSdpVideo v;
    if (iequal(f->enc, "H264"))
      v.codec = dozivo::media::tVideoCodec::H264;
    else if (iequal(f->enc, "H265"))
      v.codec = dozivo::media::tVideoCodec::H265;
    else
      continue;
    v.payloadType = pt;
    v.fmtp = f->fmtp;
    const std::string sessionBase = resolveControl(base, sessionControl);
    v.control = resolveControl(sessionBase, control);
    v.session = sessionBase;
    return v;
  }
  return fail("the video medium is neither H.264 nor H.265");
}

std::optional<tSessionHeader> parseSession(std::string_view v) {
  v = trim(v);
  tSessionHeader s;
  const size_t semi = v.find(';');
  s.id = std::string(trim(v.substr(0, semi)));
  if (s.id.empty() || s.id.size() > 256) return std::nullopt;
  if (semi != std::string_view::npos)
    for (const auto& [k, val] : params(v.substr(semi + 1), ';'))
      if (iequal(k, "timeout"))
        if (const auto t = toInt(val); t && *t > 0) s.timeout = std::min(*t, 3600);
  return s;
}

tTransportReply parseTransport(std::string_view v) {
  tTransportReply t;
  auto pair = [](std::string_view s, int& a, int& b) {
    const size_t dash = s.find('-');
    if (const auto x = toInt(s.substr(0, dash))) a = *x;
    if (dash != std::string_view::npos)
      if (const auto y = toInt(s.substr(dash + 1))) b = *y;
  };
  t.tcp = v.find("TCP") != std::string_view::npos || v.find("interleaved") != std::string_view::npos;
  for (const auto& [k, val] : params(v.substr(0, v.find(',')), ';')) {
    if (iequal(k, "interleaved")) pair(val, t.interleavedRtp, t.interleavedRtcp);
    if (iequal(k, "server_port")) pair(val, t.serverRtp, t.serverRtcp);
  }
  return t;
}

// ---------------------------------------------------------------------------
// Authentication

namespace {

// key=value or key="value" pairs of a challenge, commas inside quotes kept.
std::vector<std::pair<std::string, std::string>> challengeParams(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(trim(s.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        val.push_back(s[i++]);
      }
      ++i;
    } else {
      const size_t c = s.find(',', i);
      val = std::string(trim(s.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i)));
      i = c == std::string_view::npos ? s.size() : c;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

std::optional<tAuthChallenge> pickChallenge(const std::vector<std::string_view>& headers) {
  std::optional<tAuthChallenge> best;
  int bestRank = 0;
  for (std::string_view h : headers) {
    h = trim(h);
    tAuthChallenge c;
    int rank = 0;
    if (istarts(h, "Basic")) {
      rank = 1;
      for (const auto& [k, v] : challengeParams(h.substr(5)))
        if (iequal(k, "realm")) c.realm = v;
    } else if (istarts(h, "Digest")) {
      c.digest = true;
      bool ok = true;
      bool qopAuth = true;
      for (const auto& [k, v] : challengeParams(h.substr(6))) {
        if (iequal(k, "realm")) c.realm = v;
        if (iequal(k, "nonce")) c.nonce = v;
        if (iequal(k, "opaque")) c.opaque = v;
        if (iequal(k, "stale")) c.stale = iequal(v, "true");
        if (iequal(k, "algorithm")) {
          const auto a = digestAlgoOf(v);
          if (a)
            c.algo = *a;
          else
            ok = false;  // MD5-sess, SHA-512-256...: not offered by cameras we meet
        }
        if (iequal(k, "qop")) {
          qopAuth = false;
          for (const auto& [q, unused] : params(v, ','))
            if (iequal(q, "auth")) qopAuth = true;
          c.qop = qopAuth ? "auth" : "";
        }
      }
      if (!ok || !qopAuth || c.nonce.empty()) continue;
      rank = c.algo == tDigestAlgo::Sha256 ? 3 : 2;
    } else {
      continue;
    }
    if (rank > bestRank) {
      bestRank = rank;
      best = c;
    }
  }
  return best;
}

void tAuthAnswer::setChallenge(tAuthChallenge c) {
  if (!fhave || c.nonce != fch.nonce) fnc = 0;
  fch = std::move(c);
  fhave = true;
}

std::string tAuthAnswer::header(std::string_view method, std::string_view uri) {
  if (!fhave) return {};
  if (!fch.digest) return "Basic " + base64Encode(fuser + ":" + fpass);
  ++fnc;
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", fnc);
  std::string cnonce = fcnonce;
  fcnonce.clear();
  if (cnonce.empty()) {
    unsigned char b[12];
    if (RAND_bytes(b, sizeof b) != 1) std::memset(b, 0x5a, sizeof b);
    static const char* d = "0123456789abcdef";
    for (const unsigned char x : b) {
      cnonce.push_back(d[x >> 4]);
      cnonce.push_back(d[x & 15]);
    }
  }
  const std::string ha1 = digestHa1(fch.algo, fuser, fch.realm, fpass);
  const std::string resp = digestResponse(fch.algo, ha1, fch.nonce, fch.qop.empty() ? "" : nc,
                                          fch.qop.empty() ? "" : cnonce, fch.qop, method, uri);
  auto quoted = [](std::string_view s) {
    std::string q = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return q + "\"";
  };
  std::string h = "Digest username=" + quoted(fuser) + ", realm=" + quoted(fch.realm) + ", nonce=" + quoted(fch.nonce) +
                  ", uri=" + quoted(uri) + ", response=\"" + resp + "\"";
  if (fch.algo == tDigestAlgo::Sha256) h += ", algorithm=SHA-256";
  if (!fch.opaque.empty()) h += ", opaque=" + quoted(fch.opaque);
  if (!fch.qop.empty()) h += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\"";
  return h;
}

}  // namespace dozivo::sources
