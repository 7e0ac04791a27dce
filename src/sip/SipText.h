// The wire layer of the SIP cascade: a received datagram cut into head and
// body, the header and XML item readers, the identifiers, the message
// layouts this dialect's peers compare byte for byte, and the digest answer.
//
// Everything here is pure (bytes in, text out) and bounded by its input, so
// it is tested byte-exact and fuzzed without sockets. Texts are the single-
// byte protocol texts as they travel (GBK where not ASCII).
//
// A datagram is split into a tSipMessage of its own that keeps its source. Call-IDs strictly increase. There are nine
// byte-exact layouts. The library (dozivo_siptext) is fuzzed by fuzz_sip_datagram.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dozivo::sip {

// A UDP datagram never exceeds this; the receive buffer has this size.
inline constexpr size_t kMaxDatagram = 65535;
// Content-Length carries at most this many digits.
inline constexpr size_t kMaxLengthDigits = 9;

// One received datagram, parsed into its own object: replies are built from
// the message they answer, never from whatever arrived last.
struct tSipMessage {
  std::string head;   // start line and header lines, through the CRLF of the last header line
  std::string body;   // the Content-Length bytes behind the blank line
  std::string srcIp;  // dotted IPv4 of the sender (";received=")
  uint16_t srcPort = 0;
  bool response = false;  // head begins with "SIP/2.0 "
};

enum class tSplit : uint8_t {
  ok,
  noBlankLine,       // no CRLF CRLF
  noContentLength,   // no "Content-Length: " in the head
  badContentLength,  // more than kMaxLengthDigits digits
  shortBody,         // fewer body bytes than announced
};
const char* splitText(tSplit s);

// Cuts a datagram: the head ends with the first CRLF of the first CRLF CRLF;
// the body is the announced number of bytes behind it (extra bytes are
// ignored). A datagram without "Content-Length: " is not accepted, even a
// bodiless one.
tSplit splitDatagram(std::string_view data, tSipMessage& out);

// What a datagram is, from its head.
enum class tSipKind : uint8_t { response, subscribe, invite, bye, request };
tSipKind classify(std::string_view head);
// The method of a request head (text before the first blank, at most 32
// bytes), "" for a response.
std::string_view methodOf(std::string_view head);

// Header readers over a head. getHeader: value of the first line
// "\r\n" NAME ":" (so the start line never matches), leading blanks skipped,
// up to the next CR. For "Via" a second Via line after the first is joined
// as first + "\r\n" + "Via: " + second; a third is ignored. Missing: "".
std::string getHeader(std::string_view head, std::string_view name);
// As getHeader; for names other than "Via" the value also ends at a blank.
std::string getHeaderx(std::string_view head, std::string_view name);
// Text after the first "<" KEY ">" up to the next "<" ("" when absent).
std::string getitemkey(std::string_view text, std::string_view key);
// Decimal number at the 1-based position: blanks skipped, digits read up to
// the first other byte; no digit gives 0; more than maxDigits digits (or a
// position beyond the text) gives nullopt.
std::optional<uint32_t> IntegerAt(std::string_view text, size_t pos, size_t maxDigits = kMaxLengthDigits);
// Status code of a response head (100 ... 699), else -1.
int GetStatus(std::string_view head);
// The status line from position 9 up to the first CR ("403 Forbidden").
std::string statusPhrase(std::string_view head);
// KEY=value of an authentication header; the key must stand at a parameter
// start (after the scheme, a blank or a comma). A quoted value runs to the
// next quote, others to the next blank or comma. Missing: "".
std::string getValue(std::string_view key, std::string_view header);

// 32 upper-case hex digits of 16 random bytes.
std::string CreateID();
// Lower-case hex MD5 of the bytes.
std::string md5Hex(std::string_view bytes);

// Call-IDs, branches and tags: decimal millisecond ticks (CLOCK_MONOTONIC,
// 32 bits), strictly increasing within the process even when two are taken
// in the same millisecond. Any thread.
class tSipIds {
 public:
  uint32_t next();
  std::string nextText() { return std::to_string(next()); }
  // Tests: the tick source.
  void setTickSource(uint32_t (*tick)()) { ftick = tick; }

 private:
  std::atomic<uint32_t> flast{0};
  std::atomic<bool> fany{false};
  uint32_t (*ftick)() = nullptr;
};
uint32_t tickCount();

// The pieces a client builds once from its platform row and the server's
// settings (L local address, P local port, S/Q platform address and port,
// C this server's SIP id, D the platform's).
struct tSipPieces {
  std::string Via;       // "Via: SIP/2.0/UDP L:P;rport;branch=z9hG4bK"
  std::string From;      // "From: <sip:C@L:P>;tag="
  std::string Contact;   // "Contact: <sip:C@L:P>\r\n"
  std::string URI;       // "sip:D@S:Q"
  std::string Target;    // "<sip:D@S:Q>"
  std::string LocalSDP;  // the client's own media answer (port always 2360)
  std::string localIp;
  static tSipPieces make(std::string_view localIp, uint32_t localPort, std::string_view serverIp, uint32_t serverPort,
                         std::string_view clientSipId, std::string_view serverSipId);
};

inline constexpr std::string_view kUserAgent = "RiZur";
inline constexpr std::string_view kDdcp = "Application/DDCP";

// Layout 1: REGISTER, DO, ACK. tag is appended to the To value (";tag=..."
// during an authenticated retry, else ""); the branch and the From tag are
// the Call-ID.
std::string layoutRequest(const tSipPieces& p, std::string_view method, std::string_view target, std::string_view tag,
                          std::string_view callId, uint32_t cseq, std::string_view extra, std::string_view body);
// Layout 2: a request inside the platform's alarm subscription (its From and
// To swapped, its Via repeated).
std::string layoutSubscriptionRequest(const tSipPieces& p, std::string_view method, std::string_view alarmVia,
                                      std::string_view alarmSubFrom, std::string_view alarmSubTo,
                                      std::string_view callId, uint32_t cseq, std::string_view extra,
                                      std::string_view body);
// Layout 3: catalog notification; fdo is the method with its blank
// ("NOTIFY "), so the CSeq line ends in a blank; no Contact line.
std::string layoutCatalogNotify(const tSipPieces& p, std::string_view fdo, std::string_view callId, uint32_t cseq,
                                std::string_view body);
// Layout 4: a reply to req; a tag is appended to To even when it has one.
std::string layoutReply(const tSipMessage& req, std::string_view status, std::string_view tag, std::string_view body);
// Layout 5: the reply to an alarm subscription (bodiless, "Expires:" echoed).
std::string layoutAlarmSubReply(const tSipMessage& req, std::string_view status, std::string_view tag);
// Layout 6: a reply carrying the client's own media answer.
std::string layoutSdpReply(const tSipPieces& p, const tSipMessage& req, std::string_view status);

// The header block of a media session, from the INVITE that opened it.
struct tSessionHead {
  std::string from, to, callId, tag;
  static tSessionHead fromInvite(const tSipMessage& invite, std::string_view tag);
  std::string block() const;  // "From: ..\r\nTo: ..;tag=..\r\nCall-ID: ..\r\nUser-Agent: RiZur\r\n"
};
// Layout 7: a session reply (no Content-Type line).
std::string layoutSessionReply(const tSipMessage& req, const tSessionHead& s, std::string_view status,
                               std::string_view body);
// Layout 8: the session's media answer with its RTP port.
std::string layoutSessionSdpReply(const tSipPieces& p, const tSipMessage& req, const tSessionHead& s,
                                  std::string_view status, uint32_t rtpPort);
// Layout 9: as 8 without a body.
std::string layoutSessionSdpReply1(const tSipPieces& p, const tSipMessage& req, const tSessionHead& s,
                                   std::string_view status);

// Digest answer to a 401 (Authorization) or 407 (Proxy-Authorization)
// challenge in the response head. Empty when the challenge is missing or
// names an algorithm other than "MD5". A password "{" + 32 chars + "}" is a
// stored HA1. When the challenge offers qop "auth", the response follows
// RFC 2617 (nonce:nc:cnonce:qop:HA2) unless dialect is set; without qop (or
// with dialect) this dialect's form MD5(HA1:nonce:HA2) with its header as it
// is.
struct tDigestInput {
  int status = 401;
  std::string_view head;  // the challenge response
  std::string_view method, uri, user, password;
  std::string_view nc = "00000001";
  std::string_view cnonce = "0a4f113b";
  bool dialect = false;  // the dialect's form even when qop is offered
};
std::string GetAuthorization(const tDigestInput& in);
// True when the challenge of a 401 (407) response offers qop "auth".
bool challengeOffersAuth(std::string_view head, int status);
// HA1 of user, realm and password (or the stored HA1).
std::string Crunch(std::string_view user, std::string_view realm, std::string_view password);

// Text from a request that goes into a body written by hand: only <, > and
// & change.
std::string xmlEscape(std::string_view v);

}  // namespace dozivo::sip
