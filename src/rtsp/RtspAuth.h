// Digest authentication of RTSP players (RFC 7616, RFC 2617) against the
// server's users and their live-view and playback rights.
//
// - Challenges offer SHA-256 first, then MD5 (qop=auth). Players pick what
//   they know: ffmpeg answers MD5 with qop=auth; GStreamer 1.22 answers MD5
//   without qop (RFC 2069 form), which is accepted for MD5 only.
// - Nonces carry their time and an HMAC under a key made at start, so they
//   need no table: a forged one fails, an old one (past the lifetime) gets a
//   fresh challenge with stale=true (except for the user already logged in
//   on that connection, so a long session's keep-alives keep passing).
// - Every request must carry a valid Authorization (players repeat it on
//   each request of the connection, keep-alives included).
// - Failures (wrong response, unknown user, forged nonce) count in the
//   client port's login back-off; a refused address gets 503 without any
//   check. A request without credentials or with an expired nonce is a
//   challenge, not a failure.
//
// Threads: one tRtspAuth serves every connection of a listener; check() may
// run on any worker at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Digest.h"
#include "core/UserMan.h"

// Addresses and CIDR ranges, IPv4 and IPv6 ("127.0.0.0/8|::1").
class tIpRanges {
 public:
  // Entries separated by '|' (blanks trimmed, empty entries skipped); an
  // entry that is not an address or a CIDR goes to bad, if given.
  static tIpRanges parse(std::string_view text, std::vector<std::string>* bad = nullptr);
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as its IPv4 address.
  bool contains(std::string_view ip) const;
  bool empty() const { return franges.empty(); }

 private:
  struct tRange {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};
    int prefix = 0;
  };
  std::vector<tRange> franges;
};

// Nonces bound to time: 16 hex digits of the second they were made, then
// 32 hex digits of an HMAC of that text under the key.
class tDigestNonces {
 public:
  // An empty key is replaced by 32 random bytes.
  explicit tDigestNonces(std::string key = {}, int lifetimeSec = 300);
  std::string make(int64_t nowSec) const;
  enum class tCheck : uint8_t { Good, Stale, Bad };
  tCheck check(std::string_view nonce, int64_t nowSec) const;

 private:
  std::string mac(std::string_view stamp) const;
  std::string fkey;
  int flifetime;
};

// The parameters of an Authorization: Digest header; nullopt when the
// header is not Digest or does not parse.
struct tDigestAnswer {
  std::string username, realm, nonce, uri, response, algorithm, qop, nc, cnonce;
};
std::optional<tDigestAnswer> parseDigestAuthorization(std::string_view header);

// The two WWW-Authenticate lines of a 401 (each ended by CRLF).
std::string digestChallenge(std::string_view nonce, bool stale);

struct tRtspAuthConfig {
  bool required = false;  // RtspAuth = 1
  tIpRanges exempt;       // peers that need no credentials
  int nonceLifetimeSec = 300;
};

// The back-off of failed logins, shared with the client port.
struct tRtspBackoff {
  struct tVerdict {
    bool refuse = false;
    bool episodeStarted = false;  // first refusal of an episode: log it
    int failures = 0;
  };
  std::function<tVerdict(const std::string& peer, const std::string& user)> admit;
  std::function<void(const std::string& peer, const std::string& user, bool ok)> result;
};

struct tRtspAuthResult {
  enum class tKind : uint8_t { Allowed, Challenge, Forbidden, Refused };
  tKind kind = tKind::Allowed;
  bool stale = false;   // Challenge: only the nonce expired
  std::string user;     // the authenticated (Allowed) or refused user, UTF-8
  bool exempt = false;  // Allowed without credentials
  std::string failure;  // why a check failed, for the log
};

class tRtspAuth {
 public:
  using tLookup = std::function<std::optional<tDigestUser>(std::string_view nameUtf8)>;
  tRtspAuth(tRtspAuthConfig cfg, tLookup lookup, tRtspBackoff backoff = {}, std::string nonceKey = {},
            std::function<int64_t()> nowSec = {});

  // Decides one request. method and uri as in the request line; right is
  // the position in the rights text the request needs; connectionUser is
  // who already logged in on the request's connection (empty: nobody), whose
  // aged nonces are still taken.
  tRtspAuthResult check(std::string_view method, std::string_view uri, std::optional<std::string_view> authorization,
                        const std::string& peer, int right, std::string_view connectionUser = {});
  // The reply to a request that was not allowed (status line, CSeq,
  // challenge), for the result check() gave.
  std::string replyFor(const tRtspAuthResult& r, uint32_t cseq) const;
  bool required() const { return fcfg.required; }

 private:
  tRtspAuthResult fail(const std::string& peer, const std::string& user, std::string why);

  tRtspAuthConfig fcfg;
  tLookup flookup;
  tRtspBackoff fbackoff;
  tDigestNonces fnonces;
  std::function<int64_t()> fnow;
  std::mutex flogLock;
  std::set<int32_t> fnoCredsLogged;  // users told once that they have no HA1 yet
};
