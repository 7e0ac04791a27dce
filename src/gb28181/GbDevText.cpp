/*
 * Handles the text side of the device registrar: it parses and checks SIP digest answers, makes
 * and checks nonces, builds the challenge header, classifies catalog ids, and turns the console's
 * PTZ commands into the standard's PTZ commands. A nonce is a 16-hex-digit time stamp followed by
 * an HMAC of that stamp and the peer's address, so check can reject one made for another peer and
 * can tell a forged nonce from an expired one. gbDigestMatches takes a clear password or a stored
 * HA1. tGbPtzFromOurs keeps the state of each axis between calls, so each command it returns
 * carries every motion still running.
 */
#include "gb28181/GbDevText.h"

#include <algorithm>
#include <cstdio>

#include "core/Digest.h"
#include "core/TextCase.h"
#include "core/wire/Command.h"
#include "gb28181/GbSipText.h"

namespace dozivo::gb {

namespace {

// Removes only spaces and tabs, which are the whitespace allowed around header values.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Our sub-codes (the console's).
constexpr uint8_t kUp = 2, kLeft = 4, kRight = 6, kDown = 8, kFocusNear = 9, kFocusFar = 10, kZoomOut = 11,
                  kZoomIn = 12, kIrisOpen = 13, kIrisClose = 14, kPresetGoto = 15, kPresetDelete = 16, kPresetSet = 17,
                  kStopAll = 255;

// A speed of 0 means the middle speed 5, and values are capped at 10 before being scaled to max,
// rounding up: ours 3 with max 255 gives (765+9)/10 = 77; ours 1 with max 15 gives (15+9)/10 = 2;
// ours 10 always gives max.
uint8_t gbSpeed(uint32_t ours, unsigned max) {
  const unsigned s = ours == 0 ? 5u : std::min(ours, 10u);
  return uint8_t((s * max + 9) / 10);
}

}  // namespace

// Returns the answer's fields, or nullopt with a short reason in why; only MD5 and qop auth are
// accepted, and qop may be absent.
std::optional<tGbDigestAnswer> parseGbAuthorization(std::string_view value, std::string& why) {
  value = trim(value);
  if (value.size() > 2048) {
    why = "Authorization too long";
    return std::nullopt;
  }
  // "Digest" matches in any case but must be followed by a space or tab, so "Digestx" and a bare
  // "Digest" are refused.
  if (value.size() < 7 || !equalsNoCase(value.substr(0, 6), "Digest") || (value[6] != ' ' && value[6] != '\t')) {
    why = "not a digest answer";
    return std::nullopt;
  }
  tGbDigestAnswer a;
  // Unknown parameters are ignored, and a repeated one overwrites the earlier value, so the last
  // one wins.
  const bool read = forEachDigestParam(value.substr(7), [&](std::string_view name, std::string v) {
    std::string* to = equalsNoCase(name, "username")    ? &a.username
                      : equalsNoCase(name, "realm")     ? &a.realm
                      : equalsNoCase(name, "nonce")     ? &a.nonce
                      : equalsNoCase(name, "uri")       ? &a.uri
                      : equalsNoCase(name, "response")  ? &a.response
                      : equalsNoCase(name, "algorithm") ? &a.algorithm
                      : equalsNoCase(name, "qop")       ? &a.qop
                      : equalsNoCase(name, "nc")        ? &a.nc
                      : equalsNoCase(name, "cnonce")    ? &a.cnonce
                      : equalsNoCase(name, "opaque")    ? &a.opaque
                                                        : nullptr;
    if (to) *to = std::move(v);
  });
  if (!read) {
    why = "unterminated quoted value";
    return std::nullopt;
  }
  if (a.username.empty() || a.nonce.empty() || a.uri.empty() || a.response.empty()) {
    why = "username, nonce, uri or response missing";
    return std::nullopt;
  }
  if (!a.algorithm.empty() && !equalsNoCase(a.algorithm, "MD5")) {
    // Echoed values are cut to 16 bytes, so a peer's long value cannot make the reason line long.
    why = "algorithm " + a.algorithm.substr(0, 16) + " (only MD5)";
    return std::nullopt;
  }
  if (!a.qop.empty() && !equalsNoCase(a.qop, "auth")) {
    why = "qop " + a.qop.substr(0, 16) + " (only auth)";
    return std::nullopt;
  }
  if (!a.qop.empty() && (a.nc.empty() || a.cnonce.empty())) {
    why = "qop auth without nc or cnonce";
    return std::nullopt;
  }
  return a;
}

// Recomputes the response from the answer's own username, realm, nonce and uri, plus the password
// and method, and compares it with the one sent; nc, cnonce and "auth" enter the hash only when
// the answer carried qop.
bool gbDigestMatches(const tGbDigestAnswer& a, std::string_view pass, std::string_view method) {
  // A password of 34 bytes in braces is taken as a stored HA1 and used as it is; any other
  // password is hashed into an HA1 here.
  const bool stored = pass.size() == 34 && pass.front() == '{' && pass.back() == '}';
  std::string ha1 = stored ? std::string(pass.substr(1, 32)) : digestHa1(tDigestAlgo::Md5, a.username, a.realm, pass);
  // Both hex strings are lowercased so that a device's uppercase response or a stored uppercase
  // HA1 still compares equal.
  std::transform(ha1.begin(), ha1.end(), ha1.begin(), [](char c) { return char(std::tolower((unsigned char)c)); });
  const bool qop = !a.qop.empty();
  const std::string want = digestResponse(tDigestAlgo::Md5, ha1, a.nonce, qop ? a.nc : "", qop ? a.cnonce : "",
                                          qop ? "auth" : "", method, a.uri);
  std::string got = a.response;
  std::transform(got.begin(), got.end(), got.begin(), [](char c) { return char(std::tolower((unsigned char)c)); });
  return digestEqual(want, got);
}

// HMAC-SHA256 over "stamp peer", keyed by the nonce key; only its first 12 bytes are kept, written
// as 24 lowercase hex digits.
std::string tGbNonces::mac(std::string_view stamp, std::string_view peer) const {
  const std::string raw = hmacSha256(fkey, std::string(stamp) + " " + std::string(peer));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 12; ++i) {
    out += kHex[uint8_t(raw[i]) >> 4];
    out += kHex[uint8_t(raw[i]) & 0x0F];
  }
  return out;
}

// For example, nowSec 255 gives the stamp "00000000000000ff", followed by 24 MAC digits, for a
// 40-character nonce.
std::string tGbNonces::make(int64_t nowSec, std::string_view peer) const {
  char stamp[17];
  std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(nowSec));
  return std::string(stamp) + mac(stamp, peer);
}

// Bad means the nonce is not ours or was made for another peer; Stale means it is ours but too
// old, or more than 5 seconds in the future.
tGbNonces::tCheck tGbNonces::check(std::string_view nonce, int64_t nowSec, std::string_view peer) const {
  if (nonce.size() != 16 + 24) return tCheck::Bad;
  const std::string_view stamp = nonce.substr(0, 16);
  // The MAC is checked before the stamp is parsed, so only a stamp this process made is ever
  // trusted as a time.
  if (!digestEqual(mac(stamp, peer), nonce.substr(16))) return tCheck::Bad;
  uint64_t t = 0;
  for (const char c : stamp) {
    // Only lowercase hex is accepted, which is what make writes.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return tCheck::Bad;
    t = t * 16 + uint64_t(d);
  }
  const int64_t age = nowSec - int64_t(t);
  // For example, with a lifetime of 300, a nonce made at 1000 is Good when checked at 1300 and
  // Stale at 1301.
  if (age < -5 || age > flifetime) return tCheck::Stale;
  return tCheck::Good;
}

// The stale flag is added for a nonce that check found Stale, so the device can answer the fresh
// nonce with the same credentials.
std::string gbDigestChallenge(std::string_view realm, std::string_view nonce, bool stale) {
  std::string v =
      "Digest realm=\"" + std::string(realm) + "\", nonce=\"" + std::string(nonce) + "\", qop=\"auth\", algorithm=MD5";
  if (stale) v += ", stale=true";
  return v;
}

// The three digits at 0-based positions 10 to 12 of a 20-digit id, read as a number; for any other
// id it returns -1.
int gbTypeCode(std::string_view id) {
  if (!isGbId(id)) return -1;
  return (id[10] - '0') * 100 + (id[11] - '0') * 10 + (id[12] - '0');
}

// An all-digit id of 2, 4, 6 or 8 digits is a group; a 20-digit id is classified by its type code;
// anything else is Other.
tGbItemKind gbItemKind(const tGbDeviceItem& it) {
  const std::string_view id = it.deviceId;
  const bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && (id.size() == 2 || id.size() == 4 || id.size() == 6 || id.size() == 8)) return tGbItemKind::Group;
  const int type = gbTypeCode(id);
  if (type < 0) return tGbItemKind::Other;
  if (type == 131 || type == 132) return tGbItemKind::Channel;
  if (type >= 200 && type <= 299) return tGbItemKind::Group;
  // Codes 111 to 199 other than 131 and 132 count only as groups, and then only when the item is
  // marked parental; other unlisted codes are channels unless marked parental.
  if (type >= 111 && type <= 199) return it.parental ? tGbItemKind::Group : tGbItemKind::Other;
  return it.parental ? tGbItemKind::Group : tGbItemKind::Channel;
}

// Returns nullopt for message types other than DVM_Ptz and DVM_PtzStop and for unknown sub-codes.
// Each start or stop updates the stored axis state, and the returned command carries all the axes
// of its kind that are still moving.
std::optional<tGbPtzCmd> tGbPtzFromOurs::apply(uint8_t type, uint8_t sub, uint32_t data) {
  if (type != DVM_Ptz && type != DVM_PtzStop) return std::nullopt;
  const bool start = type == DVM_Ptz;
  tGbPtzCmd c;
  const auto preset = [&](tGbPtzKind k) -> std::optional<tGbPtzCmd> {
    if (!start || data == 0 || data > 255) return std::nullopt;
    c.kind = k;
    c.data2 = uint8_t(data);
    return c;
  };
  // For example, Up at speed 3 and then Left at speed 3 give one command with tilt 1 and pan -1,
  // each at speed 77. A later stop of Down leaves tilt moving, because the stop names a direction
  // that is not running.
  const auto steer = [&](tAxis& a, int8_t dir, unsigned max) {
    if (start) {
      a = {dir, gbSpeed(data, max)};
    } else if (a.dir == dir) {
      a = {};  // a stop ends its own direction only
    }
  };
  bool lens = false;
  switch (sub) {
    case kUp:
      steer(ftilt, 1, 255);
      break;
    case kDown:
      steer(ftilt, -1, 255);
      break;
    case kLeft:
      steer(fpan, -1, 255);
      break;
    case kRight:
      steer(fpan, 1, 255);
      break;
    case kZoomIn:
      steer(fzoom, 1, 15);
      break;
    case kZoomOut:
      steer(fzoom, -1, 15);
      break;
    case kFocusNear:
      steer(ffocus, -1, 255);
      lens = true;
      break;
    case kFocusFar:
      steer(ffocus, 1, 255);
      lens = true;
      break;
    case kIrisOpen:
      steer(firis, 1, 255);
      lens = true;
      break;
    case kIrisClose:
      steer(firis, -1, 255);
      lens = true;
      break;
    case kPresetGoto:
      return preset(tGbPtzKind::CallPreset);
    case kPresetSet:
      return preset(tGbPtzKind::SetPreset);
    case kPresetDelete:
      return preset(tGbPtzKind::DeletePreset);
    // Clears the lens axes as well, but the command it returns is of the Ptz kind with every speed
    // 0.
    case kStopAll:
      fpan = ftilt = fzoom = ffocus = firis = {};
      break;
    default:
      return std::nullopt;
  }
  // Focus and iris go in their own FocusIris command; a move of pan, tilt or zoom does not carry
  // their state.
  if (lens) {
    c.kind = tGbPtzKind::FocusIris;
    c.focus = ffocus.dir;
    c.iris = firis.dir;
    c.data1 = ffocus.dir ? ffocus.speed : 0;
    c.data2 = firis.dir ? firis.speed : 0;
    return c;
  }
  c.kind = tGbPtzKind::Ptz;
  c.pan = fpan.dir;
  c.tilt = ftilt.dir;
  c.zoom = fzoom.dir;
  c.data1 = fpan.dir ? fpan.speed : 0;
  c.data2 = ftilt.dir ? ftilt.speed : 0;
  c.data3 = fzoom.dir ? fzoom.speed : 0;
  return c;
}

}  // namespace dozivo::gb
