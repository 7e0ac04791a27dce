#include "rtsp/RtspAuth.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/TextCase.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string hexOf(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string s(raw.size() * 2, '0');
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    s[2 * i] = d[b >> 4];
    s[2 * i + 1] = d[b & 15];
  }
  return s;
}

// 4 or 16 bytes of an address text; false when it is neither form.
bool parseAddress(std::string_view text, bool& v6, std::array<uint8_t, 16>& out) {
  if (text.size() > 63) return false;
  const std::string s(text);
  out.fill(0);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v6 = false;
    std::memcpy(out.data(), &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  std::memcpy(out.data(), &a6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.data(), kMapped, 12) == 0) {
    v6 = false;
    std::memmove(out.data(), out.data() + 12, 4);
    std::memset(out.data() + 4, 0, 12);
    return true;
  }
  v6 = true;
  return true;
}

bool prefixMatch(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), size_t(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[size_t(whole)] & mask) == (b[size_t(whole)] & mask);
}

// True when the quote at q ends a parameter value: only blanks, then a
// comma or the end, follow it.
bool closesValue(std::string_view h, size_t q) {
  size_t k = q + 1;
  while (k < h.size() && (h[k] == ' ' || h[k] == '\t')) ++k;
  return k == h.size() || h[k] == ',';
}

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- address ranges ------------------------------------------------------------

tIpRanges tIpRanges::parse(std::string_view text, std::vector<std::string>* bad) {
  tIpRanges r;
  size_t p = 0;
  while (p <= text.size()) {
    const size_t e = text.find('|', p);
    const std::string_view entry = trim(text.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    p = e == std::string_view::npos ? text.size() + 1 : e + 1;
    if (entry.empty()) continue;
    tRange range;
    const size_t slash = entry.find('/');
    bool ok = parseAddress(entry.substr(0, slash), range.v6, range.addr);
    const int maxPrefix = range.v6 ? 128 : 32;
    range.prefix = maxPrefix;
    if (ok && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      int v = 0;
      ok = !digits.empty() && digits.size() <= 3;
      for (char c : digits) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
      }
      ok = ok && v <= maxPrefix;
      range.prefix = v;
    }
    if (!ok) {
      if (bad) bad->emplace_back(entry);
      continue;
    }
    r.franges.push_back(range);
  }
  return r;
}

bool tIpRanges::contains(std::string_view ip) const {
  bool v6 = false;
  std::array<uint8_t, 16> a{};
  if (!parseAddress(ip, v6, a)) return false;
  for (const auto& r : franges)
    if (r.v6 == v6 && prefixMatch(r.addr, a, r.prefix)) return true;
  return false;
}

// --- nonces --------------------------------------------------------------------

tDigestNonces::tDigestNonces(std::string key, int lifetimeSec) : fkey(std::move(key)), flifetime(lifetimeSec) {
  if (fkey.empty()) {
    std::random_device rd;  // the kernel's random source
    for (int i = 0; i < 8; ++i) {
      const uint32_t v = rd();
      fkey.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
}

std::string tDigestNonces::mac(std::string_view stamp) const {
  return hexOf(hmacSha256(fkey, stamp).substr(0, 16));
}

std::string tDigestNonces::make(int64_t nowSec) const {
  const std::string stamp = fmt::format("{:016x}", static_cast<uint64_t>(nowSec));
  return stamp + mac(stamp);
}

tDigestNonces::tCheck tDigestNonces::check(std::string_view nonce, int64_t nowSec) const {
  if (nonce.size() != 48) return tCheck::Bad;
  const std::string_view stamp = nonce.substr(0, 16);
  if (!digestEqual(mac(stamp), nonce.substr(16))) return tCheck::Bad;
  uint64_t t = 0;
  for (char c : stamp) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return tCheck::Bad;
    t = t << 4 | uint64_t(v);
  }
  const auto made = static_cast<int64_t>(t);
  if (made > nowSec + 1) return tCheck::Bad;  // from the future: not ours
  return nowSec - made > flifetime ? tCheck::Stale : tCheck::Good;
}

// --- Authorization header ------------------------------------------------------

std::optional<tDigestAnswer> parseDigestAuthorization(std::string_view h) {
  h = trim(h);
  if (h.size() < 7 || !equalsNoCase(h.substr(0, 6), "Digest") || (h[6] != ' ' && h[6] != '\t')) return std::nullopt;
  h.remove_prefix(7);
  tDigestAnswer a;
  size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
    if (i >= h.size()) break;
    const size_t eq = h.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(h.substr(i, eq - i));
    i = eq + 1;
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      bool closed = false;
      while (i < h.size()) {
        char c = h[i++];
        // A quoted-pair, unless the backslash ends the value: players do not
        // escape, and replay URLs end with a backslash.
        if (c == '\\' && i < h.size() && (h[i] == '\\' || (h[i] == '"' && !closesValue(h, i)))) {
          value += h[i++];
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      const size_t e = h.find(',', i);
      value = std::string(trim(h.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i)));
      i = e == std::string_view::npos ? h.size() : e;
    }
    std::string* slot = nullptr;
    if (equalsNoCase(key, "username"))
      slot = &a.username;
    else if (equalsNoCase(key, "realm"))
      slot = &a.realm;
    else if (equalsNoCase(key, "nonce"))
      slot = &a.nonce;
    else if (equalsNoCase(key, "uri"))
      slot = &a.uri;
    else if (equalsNoCase(key, "response"))
      slot = &a.response;
    else if (equalsNoCase(key, "algorithm"))
      slot = &a.algorithm;
    else if (equalsNoCase(key, "qop"))
      slot = &a.qop;
    else if (equalsNoCase(key, "nc"))
      slot = &a.nc;
    else if (equalsNoCase(key, "cnonce"))
      slot = &a.cnonce;
    if (slot) *slot = std::move(value);
  }
  if (a.username.empty() || a.nonce.empty() || a.response.empty()) return std::nullopt;
  return a;
}

std::string digestChallenge(std::string_view nonce, bool stale) {
  std::string s;
  for (tDigestAlgo algo : {tDigestAlgo::Sha256, tDigestAlgo::Md5})
    s += fmt::format("WWW-Authenticate: Digest realm=\"{}\", qop=\"auth\", algorithm={}, nonce=\"{}\"{}\r\n",
                     kDigestRealm, digestAlgoName(algo), nonce, stale ? ", stale=true" : "");
  return s;
}

// --- the check -----------------------------------------------------------------

tRtspAuth::tRtspAuth(tRtspAuthConfig cfg, tLookup lookup, tRtspBackoff backoff, std::string nonceKey,
                     std::function<int64_t()> nowSec)
    : fcfg(std::move(cfg)),
      flookup(std::move(lookup)),
      fbackoff(std::move(backoff)),
      fnonces(std::move(nonceKey), fcfg.nonceLifetimeSec),
      fnow(nowSec ? std::move(nowSec) : steadySeconds) {}

tRtspAuthResult tRtspAuth::fail(const std::string& peer, const std::string& user, std::string why) {
  if (fbackoff.result) fbackoff.result(peer, user, false);
  tRtspAuthResult r;
  r.kind = tRtspAuthResult::tKind::Challenge;
  r.user = user;
  r.failure = std::move(why);
  return r;
}

tRtspAuthResult tRtspAuth::check(std::string_view method, std::string_view uri,
                                 std::optional<std::string_view> authorization, const std::string& peer, int right,
                                 std::string_view connectionUser) {
  using K = tRtspAuthResult::tKind;
  tRtspAuthResult r;
  if (!fcfg.required || fcfg.exempt.contains(peer)) {
    r.exempt = true;
    return r;
  }
  const auto a = authorization ? parseDigestAuthorization(*authorization) : std::nullopt;
  if (!a) {
    r.kind = K::Challenge;
    if (authorization) r.failure = "an Authorization that is not Digest";
    return r;
  }
  r.user = a->username;
  if (fbackoff.admit) {
    const auto v = fbackoff.admit(peer, a->username);
    if (v.refuse) {
      if (v.episodeStarted)
        logWarn("rtsp " + peer + ": logins refused for a while after " + std::to_string(v.failures) + " failed logins",
                true);
      r.kind = K::Refused;
      return r;
    }
  }
  const auto algo = digestAlgoOf(a->algorithm);
  if (!algo) return fail(peer, a->username, "algorithm " + logEscape(a->algorithm, 32) + " not offered");
  if (a->realm != kDigestRealm) return fail(peer, a->username, "another realm");
  if (a->uri != uri) return fail(peer, a->username, "a uri that is not the request's");
  if (a->qop.empty()) {
    // RFC 2069 answers (GStreamer) exist for MD5 only.
    if (*algo != tDigestAlgo::Md5) return fail(peer, a->username, "no qop");
  } else if (!equalsNoCase(a->qop, "auth") || a->nc.size() != 8 || a->cnonce.empty()) {
    return fail(peer, a->username, "a qop other than auth");
  }
  const int64_t now = fnow();
  switch (fnonces.check(a->nonce, now)) {
    case tDigestNonces::tCheck::Bad:
      return fail(peer, a->username, "a nonce this server did not make");
    case tDigestNonces::tCheck::Stale:
      // A nonce of ours that aged while its connection played: the user who
      // logged in on this connection keeps going (the response is still
      // checked below), so a long session never loses a keep-alive to a
      // fresh challenge. Anyone else gets the fresh challenge.
      if (connectionUser.empty() || connectionUser != a->username) {
        r.kind = K::Challenge;
        r.stale = true;
        return r;
      }
      break;
    case tDigestNonces::tCheck::Good:
      break;
  }
  const auto u = flookup ? flookup(a->username) : std::nullopt;
  if (!u) return fail(peer, a->username, "unknown user");
  if (u->digest.empty()) {
    {
      std::lock_guard g(flogLock);
      if (fnoCredsLogged.insert(u->id).second)
        logWarn("rtsp: user \"" + logEscape(a->username, 40) +
                    "\" has no RTSP credentials yet; log in once in the console (or set the password again)",
                true);
    }
    r.kind = K::Challenge;
    r.failure = "no RTSP credentials yet";
    return r;
  }
  const std::string& ha1 = *algo == tDigestAlgo::Sha256 ? u->digest.sha256 : u->digest.md5;
  const std::string want = digestResponse(*algo, ha1, a->nonce, a->nc, a->cnonce, a->qop, method, a->uri);
  std::string got = a->response;
  for (char& c : got)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  if (!digestEqual(want, got)) return fail(peer, a->username, "wrong password");
  if (u->emptyPassword) return fail(peer, a->username, "an empty password (never accepted over RTSP)");
  if (fbackoff.result) fbackoff.result(peer, a->username, true);
  if (right < 0 || size_t(right) >= u->rights.size() || u->rights[size_t(right)] != '1') {
    r.kind = K::Forbidden;
    return r;
  }
  r.kind = K::Allowed;
  return r;
}

std::string tRtspAuth::replyFor(const tRtspAuthResult& r, uint32_t cseq) const {
  using K = tRtspAuthResult::tKind;
  switch (r.kind) {
    case K::Challenge:
      return fmt::format("RTSP/1.0 401 Unauthorized\r\nCSeq: {}\r\n{}\r\n", cseq,
                         digestChallenge(fnonces.make(fnow()), r.stale));
    case K::Forbidden:
      return fmt::format("RTSP/1.0 403 Forbidden\r\nCSeq: {}\r\n\r\n", cseq);
    case K::Refused:
      return fmt::format("RTSP/1.0 503 Service Unavailable\r\nCSeq: {}\r\n\r\n", cseq);
    case K::Allowed:
      break;
  }
  return {};
}
