/*
 * Turns received SIP datagrams into head and body, reads headers, XML items and digest parameters
 * out of them, and lays out outgoing requests and replies as exact byte strings. splitDatagram
 * fills a tSipMessage; the reply layouts then read Via, From, To, Call-ID and CSeq back out of
 * that message's head through getHeader, while requests are assembled from tSipPieces built once
 * per platform. tSessionHead keeps the INVITE's From, To and Call-ID so later session replies
 * reuse them with the answered message's own Via and CSeq. GetAuthorization combines getHeader,
 * getValue and md5Hex into a Digest header line that a request layout takes as extra text.
 */
#include "sip/SipText.h"

#include <openssl/evp.h>

#include <ctime>
#include <random>

namespace dozivo::sip {

namespace {
constexpr std::string_view kCrlf = "\r\n";
// Eight bytes long, so a status code starts at index 8.
constexpr std::string_view kStatusPrefix = "SIP/2.0 ";

// substr clamps to the text, so a text shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Value of the header line starting at the byte after "NAME:" (blanks
// skipped), up to the next CR or the end.
std::string_view lineValue(std::string_view head, size_t from, size_t* end = nullptr) {
  while (from < head.size() && head[from] == ' ') ++from;
  // Only spaces are skipped, not tabs; a value on a line without a CR runs to the end of the view.
  size_t cr = head.find('\r', from);
  if (cr == std::string_view::npos) cr = head.size();
  if (end) *end = cr;
  return head.substr(from, cr - from);
}
}  // namespace

const char* splitText(tSplit s) {
  switch (s) {
    case tSplit::ok:
      return "ok";
    case tSplit::noBlankLine:
      return "no blank line";
    case tSplit::noContentLength:
      return "no Content-Length";
    case tSplit::badContentLength:
      return "Content-Length too long";
    case tSplit::shortBody:
      return "body shorter than Content-Length";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

tSplit splitDatagram(std::string_view data, tSipMessage& out) {
  const size_t blank = data.find("\r\n\r\n");
  if (blank == std::string_view::npos) return tSplit::noBlankLine;
  // The head keeps the first CRLF of the blank line, so every header line, the last included, ends
  // in CRLF, as getHeader's search for \r\n NAME needs.
  const std::string_view head = data.substr(0, blank + 2);
  constexpr std::string_view kLen = "Content-Length: ";
  // Exact, case-sensitive text with one blank: "content-length:" or "Content-Length:5" counts as
  // missing.
  const size_t at = head.find(kLen);
  if (at == std::string_view::npos) return tSplit::noContentLength;
  // IntegerAt is 1-based: at + kLen.size() is the 0-based index of the first digit, and +1 turns
  // it into a position. Example: "Content-Length: 12" found at index 40 reads from position 57,
  // index 56, giving 12.
  const auto len = IntegerAt(head, at + kLen.size() + 1);
  // Only too many digits fail here; a missing number reads as 0 and yields an empty body.
  if (!len) return tSplit::badContentLength;
  const size_t bodyAt = blank + 4;
  // bodyAt never exceeds data.size() because the CRLF CRLF was found, so the subtraction cannot
  // wrap; bytes past the announced length are dropped.
  if (data.size() - bodyAt < *len) return tSplit::shortBody;
  // out is written only on success; srcIp and srcPort are left for the caller to fill.
  out.head.assign(head);
  out.body.assign(data.substr(bodyAt, *len));
  out.response = startsWith(head, kStatusPrefix);
  return tSplit::ok;
}

tSipKind classify(std::string_view head) {
  // Each prefix includes its blank, so a method such as "BYEX" falls through to a plain request.
  if (startsWith(head, kStatusPrefix)) return tSipKind::response;
  if (startsWith(head, "SUBSCRIBE ")) return tSipKind::subscribe;
  if (startsWith(head, "INVITE ")) return tSipKind::invite;
  if (startsWith(head, "BYE ")) return tSipKind::bye;
  return tSipKind::request;
}

std::string_view methodOf(std::string_view head) {
  if (startsWith(head, kStatusPrefix)) return {};
  // Searching the first 33 bytes bounds the method at 32 bytes: "INVITE sip:..." gives "INVITE",
  // while a start line with no blank in that window gives "".
  const std::string_view first = head.substr(0, 33);
  const size_t sp = first.find(' ');
  return sp == std::string_view::npos ? std::string_view{} : first.substr(0, sp);
}

std::string getHeader(std::string_view head, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 3);
  // The key \r\nNAME: needs the colon right after the name, so "To" cannot match a "Topic:" line;
  // the match is case-sensitive.
  key.append(kCrlf).append(name).push_back(':');
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  size_t end = 0;
  std::string v(lineValue(head, at + key.size(), &end));
  if (name == "Via") {
    // The second Via is searched from the end of the first value; with lines a and b the result is
    // "a\r\nVia: b", which the reply layouts echo as two header lines.
    const size_t second = head.find(key, end);
    if (second != std::string_view::npos) {
      v.append(kCrlf).append("Via: ");
      v.append(lineValue(head, second + key.size()));
    }
  }
  return v;
}

std::string getHeaderx(std::string_view head, std::string_view name) {
  std::string v = getHeader(head, name);
  if (name != "Via") {
    // Keeps the first word: a CSeq of "1 REGISTER" gives "1". Via is kept whole so its joined
    // second line survives.
    const size_t sp = v.find(' ');
    if (sp != std::string::npos) v.resize(sp);
  }
  return v;
}

std::string getitemkey(std::string_view text, std::string_view key) {
  std::string open;
  open.reserve(key.size() + 2);
  open.append("<").append(key).append(">");
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return {};
  const size_t from = at + open.size();
  // The value ends at the next '<', usually the closing tag: "<Name>abc</Name>" with key Name
  // gives "abc"; with no later '<' it runs to the end.
  size_t end = text.find('<', from);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(from, end - from));
}

std::optional<uint32_t> IntegerAt(std::string_view text, size_t pos, size_t maxDigits) {
  // Position size()+1 is accepted and yields 0, as a text without digits does; position 0 or
  // anything further gives nullopt.
  if (pos == 0 || pos > text.size() + 1) return std::nullopt;
  size_t i = pos - 1;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits are counted before they are added, so with the default nine the value stays below
    // 10^9 and fits 32 bits.
    if (++digits > maxDigits) return std::nullopt;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  return uint32_t(v);
}

int GetStatus(std::string_view head) {
  if (!startsWith(head, kStatusPrefix)) return -1;
  // Position 9 is index 8, just after "SIP/2.0 "; with at most three digits "SIP/2.0 200 OK" gives
  // 200 and a four-digit code is rejected.
  const auto v = IntegerAt(head, 9, 3);
  if (!v || *v < 100 || *v > 699) return -1;
  return int(*v);
}

std::string statusPhrase(std::string_view head) {
  // Needs at least one byte after "SIP/2.0 "; the result runs to the first CR, or to the end of
  // the head when there is none.
  if (head.size() < 9) return {};
  const std::string_view rest = head.substr(8);
  return std::string(rest.substr(0, rest.find('\r')));
}

std::string getValue(std::string_view key, std::string_view header) {
  if (key.empty()) return {};
  size_t from = 0;
  while (true) {
    const size_t at = header.find(key, from);
    if (at == std::string_view::npos) return {};
    // Each miss resumes one byte later, and the boundary test below skips a key inside a longer
    // word, such as nonce inside cnonce.
    from = at + 1;
    const bool boundary = at == 0 || header[at - 1] == ' ' || header[at - 1] == ',' || header[at - 1] == '\t';
    if (!boundary) continue;
    size_t i = at + key.size();
    // A boundary match not followed directly by '=' ends the search with "" instead of trying
    // later occurrences.
    if (i >= header.size() || header[i] != '=') return {};
    ++i;
    if (i < header.size() && header[i] == '"') {
      const size_t close = header.find('"', i + 1);
      // An unclosed quote takes the rest of the header.
      if (close == std::string_view::npos) return std::string(header.substr(i + 1));
      return std::string(header.substr(i + 1, close - i - 1));
    }
    // Unquoted values stop at a blank or comma: in 'algorithm=MD5, qop="auth"' the algorithm is
    // "MD5".
    size_t end = header.find_first_of(" ,", i);
    if (end == std::string_view::npos) end = header.size();
    return std::string(header.substr(i, end - i));
  }
}

std::string CreateID() {
  // One engine per thread, seeded once from random_device, so concurrent callers share no engine
  // state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (int half = 0; half < 2; ++half) {
    uint64_t v = rng();
    // Each 64-bit draw gives eight bytes, lowest byte first, each written as high then low nibble;
    // two draws make the 32 digits.
    for (int i = 0; i < 8; ++i, v >>= 8) {
      out.push_back(kHex[(v >> 4) & 0xF]);
      out.push_back(kHex[v & 0xF]);
    }
  }
  return out;
}

std::string md5Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For MD5, n becomes 16, giving 32 lower-case digits.
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xF]);
  }
  return out;
}

uint32_t tickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds on the monotonic clock, truncated to 32 bits, so the value wraps about every 49.7
  // days; next() compares ticks by wrap-around difference for that reason.
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint32_t tSipIds::next() {
  // t is read once; a retry after a lost compare-exchange reuses it against the newer last.
  const uint32_t t = ftick ? ftick() : tickCount();
  uint32_t last = flast.load(std::memory_order_relaxed);
  while (true) {
    // Later than the last one, in 32-bit wrap-around order.
    uint32_t v = t;
    // Before the first id a tick is taken as it is. Afterwards a tick not later than last becomes
    // last + 1: last 5000 with t 5000 or 4999 gives 5001. The int32_t difference keeps this
    // ordering across the 32-bit wrap.
    if (fany.load(std::memory_order_relaxed) && int32_t(t - last) <= 0) v = last + 1;
    // On failure compare_exchange_weak reloads last with the current value, and the loop
    // recomputes v against it.
    if (flast.compare_exchange_weak(last, v, std::memory_order_relaxed)) {
      fany.store(true, std::memory_order_relaxed);
      return v;
    }
  }
}

tSipPieces tSipPieces::make(std::string_view localIp, uint32_t localPort, std::string_view serverIp,
                            uint32_t serverPort, std::string_view clientSipId, std::string_view serverSipId) {
  const std::string L(localIp), P = std::to_string(localPort), S(serverIp), Q = std::to_string(serverPort),
                                C(clientSipId), D(serverSipId);
  tSipPieces p;
  // Via ends in the branch prefix and From in "tag=", so the request layouts append the Call-ID
  // right after them.
  p.Via = "Via: SIP/2.0/UDP " + L + ":" + P + ";rport;branch=z9hG4bK";
  p.From = "From: <sip:" + C + "@" + L + ":" + P + ">;tag=";
  // Contact carries its own CRLF, so layouts append it without one.
  p.Contact = "Contact: <sip:" + C + "@" + L + ":" + P + ">\r\n";
  p.URI = "sip:" + D + "@" + S + ":" + Q;
  p.Target = "<sip:" + D + "@" + S + ":" + Q + ">";
  // The socket line uses a fixed port, not localPort; layoutSdpReply sends this text as its body.
  p.LocalSDP =
      "<?xml version=\"1.0\"?>\r\n<Response>\r\n<Variable>RealMedia</Variable>\r\n<Video>H.264</Video>\r\n<Socket> " +
      L + " UDP " + "2360" + "</ Socket >\r\n" + "</Response>\r\n";
  p.localIp = L;
  return p;
}

std::string layoutRequest(const tSipPieces& p, std::string_view method, std::string_view target, std::string_view tag,
                          std::string_view callId, uint32_t cseq, std::string_view extra, std::string_view body) {
  std::string m;
  // Room for the fixed lines plus the caller's extra and body.
  m.reserve(512 + extra.size() + body.size());
  m.append(method).append(" ").append(p.URI).append(" SIP/2.0\r\n");
  // The Call-ID doubles as branch suffix and From tag: callId 123 yields "branch=z9hG4bK123" and
  // "tag=123".
  m.append(p.Via).append(callId).append(kCrlf);
  m.append(p.From).append(callId).append(kCrlf);
  // tag must carry its ";tag=" prefix or be empty; it is appended to target as it is.
  m.append("To: ").append(target).append(tag).append(kCrlf);
  m.append("Call-ID: ").append(callId).append(kCrlf);
  m.append(p.Contact);
  m.append("CSeq: ").append(std::to_string(cseq)).append(" ").append(method).append(kCrlf);
  m.append("Max-Forwards: 70\r\n");
  // extra is inserted as it is, so each header in it must end in CRLF, as GetAuthorization's
  // output does.
  m.append(extra);
  // Content-Length counts body bytes, and the blank line follows even when the body is empty.
  m.append("Content-Length: ").append(std::to_string(body.size())).append(kCrlf);
  m.append(kCrlf);
  m.append(body);
  return m;
}

std::string layoutSubscriptionRequest(const tSipPieces& p, std::string_view method, std::string_view alarmVia,
                                      std::string_view alarmSubFrom, std::string_view alarmSubTo,
                                      std::string_view callId, uint32_t cseq, std::string_view extra,
                                      std::string_view body) {
  std::string m;
  m.append(method).append(" ").append(p.URI).append(" SIP/2.0\r\n");
  // The subscription's Via is repeated as given instead of p.Via, and no branch or tag is added.
  m.append("Via: ").append(alarmVia).append(kCrlf);
  // From and To are swapped relative to the subscription's own headers.
  m.append("From: ").append(alarmSubTo).append(kCrlf);
  m.append("To: ").append(alarmSubFrom).append(kCrlf);
  m.append("Call-ID: ").append(callId).append(kCrlf);
  m.append(p.Contact);
  m.append("CSeq: ").append(std::to_string(cseq)).append(" ").append(method).append(kCrlf);
  m.append("Max-Forwards: 70\r\n");
  m.append(extra);
  m.append("Content-Length: ").append(std::to_string(body.size())).append(kCrlf);
  m.append(kCrlf);
  m.append(body);
  return m;
}

std::string layoutCatalogNotify(const tSipPieces& p, std::string_view fdo, std::string_view callId, uint32_t cseq,
                                std::string_view body) {
  std::string m;
  // fdo already ends in a blank ("NOTIFY "), so the URI follows directly and the CSeq line ends in
  // that blank.
  m.append(fdo).append(p.URI).append(" SIP/2.0").append(kCrlf);
  m.append(p.Via).append(callId).append(kCrlf);
  m.append(p.From).append(callId).append(kCrlf);
  m.append("To: ").append(p.Target).append(kCrlf);
  m.append("Call-ID: ").append(callId).append(kCrlf);
  m.append("CSeq: ").append(std::to_string(cseq)).append(" ").append(fdo).append(kCrlf);
  m.append("Max-Forwards: 70\r\n");
  m.append("Content-Type: ").append(kDdcp).append(kCrlf);
  m.append("User-Agent: ").append(kUserAgent).append(kCrlf);
  // The Content-Length line and the blank line are written in one append.
  m.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  m.append(body);
  return m;
}

namespace {
// "Via: V\r\nFrom: F\r\nTo: To;tag=K\r\nCall-ID: C\r\nCSeq: S\r\n" of layouts 4 and 5.
void replyHead(std::string& m, const tSipMessage& req, std::string_view status, std::string_view tag) {
  // Via comes back with both lines when the request had two, because getHeader joins them.
  m.append("SIP/2.0 ").append(status).append(kCrlf);
  m.append("Via: ").append(getHeader(req.head, "Via")).append(kCrlf);
  m.append("From: ").append(getHeader(req.head, "From")).append(kCrlf);
  // ";tag=" is added even when the request's To already has a tag, giving two tags.
  m.append("To: ").append(getHeader(req.head, "To")).append(";tag=").append(tag).append(kCrlf);
  m.append("Call-ID: ").append(getHeader(req.head, "Call-ID")).append(kCrlf);
  m.append("CSeq: ").append(getHeader(req.head, "CSeq")).append(kCrlf);
}
}  // namespace

std::string layoutReply(const tSipMessage& req, std::string_view status, std::string_view tag, std::string_view body) {
  std::string m;
  replyHead(m, req, status, tag);
  // Only a non-empty body adds a Content-type line; an empty body gives just "Content-Length: 0"
  // and the blank line.
  if (!body.empty()) {
    m.append("Content-type: ").append(kDdcp).append(kCrlf);
    m.append("Content-Length: ").append(std::to_string(body.size())).append(kCrlf);
    m.append(kCrlf).append(body);
  } else {
    m.append("Content-Length: 0\r\n\r\n");
  }
  return m;
}

std::string layoutAlarmSubReply(const tSipMessage& req, std::string_view status, std::string_view tag) {
  std::string m;
  replyHead(m, req, status, tag);
  // No blank after the colon and getHeader strips the request's leading blanks, so "Expires: 3600"
  // is echoed as "Expires:3600", and a missing Expires as "Expires:".
  m.append("Expires:").append(getHeader(req.head, "Expires")).append(kCrlf);
  m.append("Content-type: ").append(kDdcp).append(kCrlf);
  m.append("Content-Length: 0\r\n\r\n");
  return m;
}

std::string layoutSdpReply(const tSipPieces& p, const tSipMessage& req, std::string_view status) {
  std::string m;
  m.append("SIP/2.0 ").append(status).append(kCrlf);
  // ";received=" goes after the whole getHeader value, so with two Via lines it lands on the
  // second one.
  m.append("Via:").append(getHeader(req.head, "Via")).append(";received=").append(req.srcIp).append(kCrlf);
  m.append("From:").append(getHeader(req.head, "From")).append(kCrlf);
  m.append("To:").append(getHeader(req.head, "To")).append(kCrlf);
  m.append("Call-ID:").append(getHeader(req.head, "Call-ID")).append(kCrlf);
  m.append("CSeq:").append(getHeader(req.head, "CSeq")).append(kCrlf);
  m.append(p.Contact);
  m.append("Content-Type: ").append(kDdcp).append(kCrlf);
  // The length of the LocalSDP that make() built once.
  m.append("Content-Length: ").append(std::to_string(p.LocalSDP.size())).append("\r\n\r\n");
  m.append(p.LocalSDP);
  return m;
}

// Captured from the INVITE so later session replies keep its From, To and Call-ID, whatever
// message they answer.
tSessionHead tSessionHead::fromInvite(const tSipMessage& invite, std::string_view tag) {
  return {getHeader(invite.head, "From"), getHeader(invite.head, "To"), getHeader(invite.head, "Call-ID"),
          std::string(tag)};
}

std::string tSessionHead::block() const {
  std::string m;
  m.append("From: ").append(from).append(kCrlf);
  m.append("To: ").append(to).append(";tag=").append(tag).append(kCrlf);
  m.append("Call-ID: ").append(callId).append(kCrlf);
  m.append("User-Agent: ").append(kUserAgent).append(kCrlf);
  return m;
}

namespace {
void sessionHead(std::string& m, const tSipMessage& req, const tSessionHead& s, std::string_view status,
                 std::string_view cseqSep) {
  m.append("SIP/2.0 ").append(status).append(kCrlf);
  // Via and CSeq come from the message being answered, the other lines from the session.
  m.append("Via: ").append(getHeader(req.head, "Via")).append(";received=").append(req.srcIp).append(kCrlf);
  m.append(s.block());
  // cseqSep " " gives "CSeq: 2 BYE", while "" gives "CSeq:2 BYE".
  m.append("CSeq:").append(cseqSep).append(getHeader(req.head, "CSeq")).append(kCrlf);
}
}  // namespace

std::string layoutSessionReply(const tSipMessage& req, const tSessionHead& s, std::string_view status,
                               std::string_view body) {
  std::string m;
  sessionHead(m, req, s, status, " ");
  if (!body.empty())
    m.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  else
    m.append("Content-Length: 0\r\n\r\n");
  return m;
}

std::string layoutSessionSdpReply(const tSipPieces& p, const tSipMessage& req, const tSessionHead& s,
                                  std::string_view status, uint32_t rtpPort) {
  // Built on each call from rtpPort and the pieces' localIp; the Content-Length below is taken
  // from this string.
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<Response>\r\n<Variable>RealMedia</Variable>\r\n<Format>CIF</Format>\r\n"
      "<Video>H.264</Video>\r\n<Audio>G.711</Audio>\r\n<Bitrate>300</Bitrate>\r\n<Socket>" +
      p.localIp + " UDP " + std::to_string(rtpPort) + "</Socket>\r\n" + "</Response>\r\n";
  std::string m;
  sessionHead(m, req, s, status, "");
  m.append(p.Contact);
  m.append("Content-Type: ").append(kDdcp).append(kCrlf);
  m.append("Content-Length: ").append(std::to_string(body.size())).append(kCrlf);
  m.append(kCrlf).append(body);
  return m;
}

std::string layoutSessionSdpReply1(const tSipPieces& p, const tSipMessage& req, const tSessionHead& s,
                                   std::string_view status) {
  std::string m;
  sessionHead(m, req, s, status, "");
  m.append(p.Contact);
  m.append("Content-Type: ").append(kDdcp).append(kCrlf);
  m.append("Content-Length: 0\r\n\r\n");
  return m;
}

std::string Crunch(std::string_view user, std::string_view realm, std::string_view password) {
  // A 34-byte password in braces is used as the HA1 itself: "{" + 32 hex digits + "}" returns the
  // 32 digits unhashed, whatever the user and realm.
  if (password.size() == 34 && password.front() == '{' && password.back() == '}')
    return std::string(password.substr(1, 32));
  std::string a;
  a.append(user).append(":").append(realm).append(":").append(password);
  return md5Hex(a);
}

namespace {
// True when the challenge's qop list offers "auth" (not only auth-int).
bool offersAuth(std::string_view qop) {
  size_t i = 0;
  // i <= size lets an empty list or a trailing comma yield one empty token; tokens are trimmed of
  // blanks and tabs, so "auth-int, auth" matches while "auth-int" alone does not.
  while (i <= qop.size()) {
    size_t end = qop.find(',', i);
    if (end == std::string_view::npos) end = qop.size();
    std::string_view t = qop.substr(i, end - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "auth") return true;
    i = end + 1;
  }
  return false;
}
}  // namespace

bool challengeOffersAuth(std::string_view head, int status) {
  // A 407 carries its challenge in Proxy-Authenticate, any other status in WWW-Authenticate.
  return offersAuth(getValue("qop", getHeader(head, status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate")));
}

std::string GetAuthorization(const tDigestInput& in) {
  const std::string challenge = getHeader(in.head, in.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate");
  if (challenge.empty()) return {};
  const std::string algorithm = getValue("algorithm", challenge);
  // A missing algorithm counts as MD5; any other name, lower-case "md5" included, gives no answer.
  if (!algorithm.empty() && algorithm != "MD5") return {};
  const std::string realm = getValue("realm", challenge);
  const std::string nonce = getValue("nonce", challenge);
  const std::string opaque = getValue("opaque", challenge);
  // dialect forces the qop-less response even when auth is offered.
  const bool qop = offersAuth(getValue("qop", challenge)) && !in.dialect;

  // HA1 is MD5(user:realm:password) or the stored HA1; HA2 is MD5(method:uri), e.g. of
  // "REGISTER:sip:D@S:Q".
  const std::string ha1 = Crunch(in.user, realm, in.password);
  std::string a2;
  a2.append(in.method).append(":").append(in.uri);
  const std::string ha2 = md5Hex(a2);
  std::string r;
  // With qop the response hashes HA1:nonce:nc:cnonce:auth:HA2, otherwise HA1:nonce:HA2.
  if (qop)
    r.append(ha1)
        .append(":")
        .append(nonce)
        .append(":")
        .append(in.nc)
        .append(":")
        .append(in.cnonce)
        .append(":auth:")
        .append(ha2);
  else
    r.append(ha1).append(":").append(nonce).append(":").append(ha2);
  const std::string response = md5Hex(r);

  std::string h = in.status == 407 ? "Proxy-" : "";
  h.append("Authorization: Digest username=\"").append(in.user);
  h.append("\", realm=\"").append(realm);
  h.append("\", nonce=\"").append(nonce);
  h.append("\", uri=\"").append(in.uri);
  // qop, nc and cnonce are written in every case, including the qop-less response.
  h.append("\",qop=auth,nc=").append(in.nc);
  h.append(",cnonce=\"").append(in.cnonce);
  h.append("\", response=\"").append(response);
  h.append("\", algorithm=MD5");
  // A standard registrar takes an opaque only when it sent one.
  if (!qop || !opaque.empty()) h.append(",opaque=\"").append(opaque).append("\"");
  // The trailing CRLF lets the result go straight into a layout's extra.
  h.append("\r\n");
  return h;
}

std::string xmlEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Byte by byte; every byte other than the three is copied as it is.
  for (char ch : v) {
    if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '&')
      out += "&amp;";
    else
      out += ch;
  }
  return out;
}

}  // namespace dozivo::sip
