// The server's side of the national standard that needs no stack: the
// registrar's digest (RFC 2617/3261: Authorization read, nonces that carry
// their own time and MAC, the answer checked against a clear password or a
// stored HA1), what a catalog item is (video channel, group, or neither),
// and our PTZ commands as the standard's 8-byte commands. Pure, any thread
// (a tGbPtzFromOurs is one channel's, one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gb28181/GbManscdp.h"
#include "gb28181/GbPtz.h"

namespace dozivo::gb {

// The parameters of an Authorization: Digest value (RFC 2617 3.2.2).
struct tGbDigestAnswer {
  std::string username, realm, nonce, uri, response, algorithm, qop, nc, cnonce, opaque;
};
// nullopt with the reason when the value is not Digest, is over-long
// (2 KiB), lacks username, realm, nonce, uri or response, or names an
// algorithm other than MD5 or a qop other than auth.
std::optional<tGbDigestAnswer> parseGbAuthorization(std::string_view value, std::string& why);

// True when the answer's response is the one pass gives for method (pass:
// clear, or "{HA1}" of username:realm:password). Constant-time compare.
bool gbDigestMatches(const tGbDigestAnswer& a, std::string_view pass, std::string_view method);

// Nonces of the registrar: time stamp and an HMAC over it and the address
// the challenge went to, with a key of the process's run, so no table of
// nonces is kept and an answer seen on the way is no good from elsewhere.
// Stale: ours, but older than the lifetime (the device answers the new
// challenge at once).
class tGbNonces {
 public:
  // key: random bytes of this run; lifetime in seconds.
  tGbNonces(std::string key, int64_t lifetime) : fkey(std::move(key)), flifetime(lifetime) {}
  std::string make(int64_t nowSec, std::string_view peer = {}) const;
  enum class tCheck : uint8_t { Good, Stale, Bad };
  tCheck check(std::string_view nonce, int64_t nowSec, std::string_view peer = {}) const;

 private:
  std::string mac(std::string_view stamp, std::string_view peer) const;
  std::string fkey;
  int64_t flifetime;
};

// The WWW-Authenticate value of our challenge.
std::string gbDigestChallenge(std::string_view realm, std::string_view nonce, bool stale);

// What a catalog item is to the tree. Video channel: a 20-digit id of type
// 131 (camera) or 132 (network camera), or of a type outside the standard's
// device and platform ranges (111-199, 200-299) that is no parent
// (Parental 0): devices that number freely still show their cameras.
// Group: an id that is a civil code (2, 4, 6 or 8 digits), of type 200-299
// (business groups 215, virtual organisations 216, platforms), or any other
// non-channel item with Parental 1. Other: devices, alarm inputs and
// outputs, displays, voice: not in the tree.
enum class tGbItemKind : uint8_t { Channel, Group, Other };
tGbItemKind gbItemKind(const tGbDeviceItem& it);
// The type code of a 20-digit id (digits 11-13), -1 otherwise.
int gbTypeCode(std::string_view id);

// Our PTZ commands (DVM_Ptz / DVM_PtzStop, the console's sub-codes, speed
// 1..10) as the standard's commands to one channel. A command of ours
// starts or ends one direction; the standard's command states the whole
// motion, so the mapper keeps what runs and each command gives the full
// new state. nullopt: nothing to send (an unknown sub-code, a preset 0).
class tGbPtzFromOurs {
 public:
  std::optional<tGbPtzCmd> apply(uint8_t type, uint8_t sub, uint32_t data);

 private:
  struct tAxis {
    int8_t dir = 0;
    uint8_t speed = 0;
  };
  tAxis fpan, ftilt, fzoom, ffocus, firis;
};

}  // namespace dozivo::gb
