// The national-standard cascade's SIP texts that need no stack: the TCP
// framing of SIP messages (RFC 3261 18.3: Content-Length delimits the
// body), the request texts we send, and the digest answer to a challenge
// (RFC 2617, MD5, qop "auth" or none). Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozivo::gb {

// Largest SIP message we accept or send (headers and body).
inline constexpr size_t kMaxSipMessage = 80 * 1024;
inline constexpr size_t kMaxSipHeaders = 8 * 1024;

// Cuts a TCP byte stream into SIP messages. Blank lines between messages
// (keep-alive CRLFs) are skipped. A header block without an end within
// kMaxSipHeaders, a missing or bad Content-Length, or a message over
// kMaxSipMessage is an error; the connection is then closed.
class tGbSipFramer {
 public:
  // Appends bytes and moves every complete message to `out`; false (with
  // the reason) on an error, after which the framer takes nothing more.
  bool feed(std::string_view bytes, std::vector<std::string>& out, std::string& why);
  size_t buffered() const { return fbuf.size(); }

 private:
  std::string fbuf;
  bool fbroken = false;
};

// The value of Content-Length (or "l") in a header block; nullopt when
// missing, repeated with another value, or not a number.
std::optional<size_t> sipContentLength(std::string_view headers);

// A challenge (WWW-Authenticate or Proxy-Authenticate) as read.
struct tGbChallenge {
  std::string realm, nonce, opaque, qop, algorithm;
  bool proxy = false;  // 407: answer in Proxy-Authorization
};
// From the header's value ("Digest realm=..., nonce=..."); nullopt when it
// is not a digest challenge or has no nonce, or asks for an algorithm
// other than MD5 or qop other than auth.
std::optional<tGbChallenge> parseGbChallenge(std::string_view value, std::string& why);
// The name=value parameters after "Digest " of a challenge or an answer,
// each (quoted or not) handed to fn in order; false when a quoted value is
// not closed.
bool forEachDigestParam(std::string_view params, const std::function<void(std::string_view, std::string)>& fn);

// The header value answering a challenge. `pass` is the clear password or
// a stored "{HA1}"; with qop "auth", nc 00000001 and the given cnonce.
std::string gbAuthorization(const tGbChallenge& c, std::string_view user, std::string_view pass,
                            std::string_view method, std::string_view uri, std::string_view cnonce);

// One request we send. Texts are written into header lines as they are:
// the caller passes checked ids and addresses.
struct tGbRequestText {
  std::string method, uri;
  std::string transport = "UDP";
  std::string viaHost;  // ip:port of this end
  std::string branch, fromUri, fromTag, toUri, callId;
  uint32_t cseq = 1;
  std::string contact;                // empty: none
  std::optional<uint32_t> expires;    // REGISTER
  std::string authHeader, authValue;  // empty: none
  std::string contentType, body;      // empty: no body
  std::string toTag;                  // in a dialog (NOTIFY, BYE): the peer's tag
  std::string extraHeaders;           // whole lines "Name: value\r\n" (Event, Subscription-State)
};
std::string sipRequestText(const tGbRequestText& r);

// The Event header of a SUBSCRIBE read (RFC 6665 8.2.1): its package and
// id parameter, both only of characters safe to echo in a header line (at
// most 32); nullopt otherwise.
struct tGbEventHeader {
  std::string package, id;
};
std::optional<tGbEventHeader> parseGbEvent(std::string_view value);

// A random token of hex digits for tags, branches and call ids.
std::string sipToken(size_t hexDigits = 16);

}  // namespace dozivo::gb
