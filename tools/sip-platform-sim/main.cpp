// dozivo-sip-sim: a superior SIP platform of the cascade dialect, for tests,
// the demo and operators who want to try a cascade without a real platform.
// It has its own small codec (it shares nothing with the server's SIP code):
// it challenges REGISTER (401 or 407, with or without qop), checks the
// digest, answers 200, answers keep-alives, and can stay silent or refuse.
// See --help and README.md next to this file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage = R"(usage: dozivo-sip-sim [options]
  --listen [HOST:]PORT   UDP address (default 127.0.0.1:0); the first stdout
                         line is "listening HOST:PORT"
  --realm TEXT           digest realm (default 3402000000)
  --sip-id ID            the platform's SIP id in its requests (default
                         34020000002000000002)
  --user NAME            expected user name (default: any)
  --pass PASSWORD        password the digest is checked against (default 12345678)
  --challenge 401|407|none
                         how a REGISTER without credentials is answered (default 401)
  --qop on|off           offer qop="auth" (RFC 2617 response) or not (the
                         dialect's MD5(HA1:nonce:HA2)); default off
  --qop-form rfc|dialect with qop on, the response required: RFC 2617's
                         (default) or the dialect's MD5(HA1:nonce:HA2), as
                         some platforms of the dialect compute it even when
                         they offer qop
  --refuse               answer every REGISTER with 403 Forbidden
  --silent               answer nothing (datagrams are still logged)
  --help

stdin commands (one per line): silent on|off, refuse on|off,
  challenge 401|407|none, qop on|off, qop-form rfc|dialect, quit,
  request METHOD VARIABLE TARGET [KEY=VALUE ...]
      sends the platform's request to the last registered server: METHOD
      (DO, MESSAGE, SUBSCRIBE …) to sip:TARGET@server, a body with
      <Variable>VARIABLE</Variable> and one <KEY>VALUE</KEY> per pair; a key
      "H-NAME" is a header line "NAME: VALUE" instead ("H-Call-ID" replaces
      the request's own Call-ID: a request inside that session)
  invite CAMERA [ADDRESS [PORT]]
      asks the last registered server for a camera's live video: RTP and
      RTCP sockets are opened on ADDRESS (default 127.0.0.1) at free
      ports P and P + 1, the body's Socket is "ADDRESS UDP P"; a 200 is
      acknowledged, RTP is counted and receiver reports go out every
      second to the server's RTCP port. With PORT nothing is opened
      (another receiver, e.g. ffmpeg, owns PORT and PORT + 1)
  natinvite CAMERA NAMED
      as invite, with the sockets on this simulator's own address while the
      body's Socket names NAMED (a platform behind NAT, or with a media
      address of its own): the server must stream to the signalling address
  reinvite CALL-ID      sends that session's INVITE again, unchanged (a
                        retransmission, as if the 200 had been lost)
  rtcp CALL-ID on|off   receiver reports of that session on or off
  bye CALL-ID / cancel CALL-ID   ends a session (its sockets stay to count)
  stats CALL-ID         logs the session's counts now

log lines (stderr, each starting with "sip-sim: "):
  listening HOST:PORT
  recv METHOD from IP:PORT cseq N call-id X
  recv response CODE from IP:PORT
  recv malformed from IP:PORT: REASON
  sent CODE for METHOD to IP:PORT
  challenge CODE qop on|off to IP:PORT
  auth ok user "U"
  auth bad user "U": REASON
  registered IP:PORT
  keepalive from IP:PORT registered|unregistered
  silent: dropped METHOD from IP:PORT
  command ok: LINE / command failed: LINE
  sent request METHOD VARIABLE call-id X to IP:PORT
  answer CODE VARIABLE: BODY        (the answer to one of the requests
                                     above, its body on one line)
  catalog document from IP:PORT parent P subnum N
  catalog camera ADDRESS NAME / catalog region ADDRESS NAME
  alarm notify ADDRESS TYPE
  notify in subscription call-id X
  filelist item NAME BEGIN END SIZE / filelist ok N / filelist bad: REASON
                                    (a FileList answer checked item by item)
  invite call-id X camera C rtp port P
  media answer call-id X server port N   (a 200 to the INVITE)
  media answer again call-id X socket S   (a further 200 to it)
  rtp call-id X first packet ssrc S pt T seq N
  rtcp sr call-id X ok ssrc S packets N octets M ntp-skew-ms D
  rtcp sr call-id X bad: REASON
  stats call-id X packets N bytes B ssrc S seq-gaps G ssrc-changes K
        reports-sent R sr-ok O sr-bad Q
)";

struct tConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string realm = "3402000000";
  std::string user;
  std::string pass = "12345678";
  int challenge = 401;  // 0: none
  bool qop = false;
  bool qopDialect = false;  // with qop: the dialect's response is required
  bool refuse = false;
  bool silent = false;
  std::string sipId = "34020000002000000002";  // the platform's own SIP id (From of its requests)
};

// The text of the first <KEY>...</KEY> in s ("" when absent).
std::string element(std::string_view s, std::string_view key) {
  const std::string open = "<" + std::string(key) + ">", close = "</" + std::string(key) + ">";
  const size_t a = s.find(open);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(a + open.size(), b - a - open.size()));
}

// A body on one line: line ends and tabs dropped.
std::string oneLine(std::string_view s) {
  std::string o;
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\t') o += c;
  return o;
}

void logLine(const std::string& s) {
  std::fprintf(stderr, "sip-sim: %s\n", s.c_str());
  std::fflush(stderr);
}

std::string md5(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// Printable form of peer text for the log.
std::string shown(std::string_view s, size_t cap = 64) {
  std::string o;
  for (size_t i = 0; i < s.size() && i < cap; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      o += char(c);
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    }
  }
  if (s.size() > cap) o += "...";
  return o;
}

// The simulator's own reading of a message: start line, header lines (in
// order, names compared without case), body.
struct tMsg {
  std::string start;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) return v;
    return {};
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) out.push_back(v);
    return out;
  }
  std::string method() const { return start.substr(0, start.find(' ')); }
  bool response() const { return start.rfind("SIP/2.0 ", 0) == 0; }
};

// Returns "" on success, else why the datagram is refused.
std::string parse(std::string_view d, tMsg& m) {
  const size_t end = d.find("\r\n\r\n");
  if (end == std::string_view::npos) return "no blank line";
  std::string_view head = d.substr(0, end + 2);
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    if (first) {
      m.start = std::string(line);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "header line without colon";
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    m.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    if (m.headers.size() > 64) return "too many header lines";
  }
  const std::string len = m.get("Content-Length");
  if (len.empty() || len.size() > 6 || len.find_first_not_of("0123456789") != std::string::npos)
    return "bad Content-Length";
  const size_t n = std::stoul(len);
  if (d.size() - (end + 4) < n) return "short body";
  m.body = std::string(d.substr(end + 4, n));
  return {};
}

// KEY=value or KEY="value" of a digest header.
std::string param(std::string_view h, std::string_view key) {
  size_t at = 0;
  while ((at = h.find(key, at)) != std::string_view::npos) {
    const bool start = at == 0 || h[at - 1] == ' ' || h[at - 1] == ',';
    const size_t eq = at + key.size();
    if (start && eq < h.size() && h[eq] == '=') {
      size_t v = eq + 1;
      if (v < h.size() && h[v] == '"') {
        const size_t close = h.find('"', v + 1);
        return std::string(h.substr(v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1));
      }
      const size_t stop = h.find_first_of(", ", v);
      return std::string(h.substr(v, stop == std::string_view::npos ? std::string_view::npos : stop - v));
    }
    at += key.size();
  }
  return {};
}

class tSim {
 public:
  explicit tSim(tConfig c) : fc(std::move(c)) {}

  bool open() {
    ffd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fc.port));
    if (ffd < 0 || ::inet_pton(AF_INET, fc.host.c_str(), &a.sin_addr) != 1 ||
        ::bind(ffd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "dozivo-sip-sim: cannot listen on %s:%d: %s\n", fc.host.c_str(), fc.port,
                   std::strerror(errno));
      return false;
    }
    socklen_t l = sizeof a;
    ::getsockname(ffd, reinterpret_cast<sockaddr*>(&a), &l);
    const std::string where = fc.host + ":" + std::to_string(ntohs(a.sin_port));
    std::printf("listening %s\n", where.c_str());
    std::fflush(stdout);
    logLine("listening " + where);
    return true;
  }

  int run() {
    std::vector<char> buf(65536);
    std::string in;
    bool stdinOpen = true;
    while (true) {
      // A closed stdin leaves the set (poll would report its hang-up at once, forever).
      std::vector<pollfd> p{{ffd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
      std::vector<tMedia*> owners;
      for (auto& [id, md] : fmedia) {
        p.push_back({md.rtp, POLLIN, 0});
        owners.push_back(&md);
        p.push_back({md.rtcp, POLLIN, 0});
        owners.push_back(&md);
      }
      if (::poll(p.data(), p.size(), 200) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      for (size_t i = 2; i < p.size(); ++i)
        if (p[i].revents & POLLIN) mediaIn(*owners[i - 2], p[i].fd == owners[i - 2]->rtp);
      reports();
      if (stdinOpen && (p[1].revents & (POLLIN | POLLHUP))) {
        char b[512];
        const ssize_t n = ::read(0, b, sizeof b);
        if (n <= 0) {
          stdinOpen = false;
        } else {
          in.append(b, size_t(n));
          if (in.size() > 4096) in.clear();
          size_t eol;
          while ((eol = in.find('\n')) != std::string::npos) {
            std::string line = in.substr(0, eol);
            in.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "quit") return 0;
            command(line);
          }
        }
      }
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(ffd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) datagram(std::string_view(buf.data(), size_t(n)), from);
      }
    }
  }

 private:
  static std::string addr(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }

  void command(const std::string& line) {
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    bool ok = true;
    if (verb == "silent" && (arg == "on" || arg == "off"))
      fc.silent = arg == "on";
    else if (verb == "refuse" && (arg == "on" || arg == "off"))
      fc.refuse = arg == "on";
    else if (verb == "qop" && (arg == "on" || arg == "off"))
      fc.qop = arg == "on";
    else if (verb == "qop-form" && (arg == "rfc" || arg == "dialect"))
      fc.qopDialect = arg == "dialect";
    else if (verb == "challenge" && (arg == "401" || arg == "407" || arg == "none"))
      fc.challenge = arg == "none" ? 0 : std::stoi(arg);
    else if (verb == "request")
      ok = request(arg);
    else if (verb == "invite")
      ok = invite(arg, false);
    else if (verb == "natinvite")
      ok = invite(arg, true);
    else if (verb == "reinvite") {
      // The session's INVITE again, byte for byte: a retransmission, as if
      // its 200 had been lost.
      auto md = fmedia.find(arg);
      ok = md != fmedia.end() && !md->second.inviteText.empty();
      if (ok) {
        const std::string& r = md->second.inviteText;
        ::sendto(ffd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&fserver), sizeof fserver);
        logLine("reinvite call-id " + arg);
      }
    } else if (verb == "bye" || verb == "cancel")
      ok = bye(verb == "bye" ? "BYE" : "CANCEL", arg);
    else if (verb == "rtcp") {
      const size_t b = arg.find(' ');
      auto md = fmedia.find(arg.substr(0, b));
      ok = md != fmedia.end() && b != std::string::npos && (arg.substr(b + 1) == "on" || arg.substr(b + 1) == "off");
      if (ok) md->second.reportsOn = arg.substr(b + 1) == "on";
    } else if (verb == "stats") {
      auto md = fmedia.find(arg);
      ok = md != fmedia.end();
      if (ok) stats(md->second);
    } else
      ok = false;
    logLine(std::string(ok ? "command ok: " : "command failed: ") + shown(line));
  }

  void datagram(std::string_view d, const sockaddr_in& from) {
    const std::string who = addr(from);
    tMsg m;
    const std::string why = parse(d, m);
    if (!why.empty()) {
      logLine("recv malformed from " + who + ": " + why);
      return;
    }
    if (m.response()) {
      logLine("recv response " + shown(m.start.substr(8, 3)) + " from " + who);
      const auto q = fqueries.find(m.get("Call-ID"));
      if (q != fqueries.end()) {
        logLine("answer " + shown(m.start.substr(8, 3)) + " " + q->second + ": " + shown(oneLine(m.body), 8192));
        if (q->second == "FileList" && m.start.substr(8, 3) == "200") checkFileList(m.body);
      }
      if (auto md = fmedia.find(m.get("Call-ID"));
          md != fmedia.end() && m.start.substr(8, 3) == "200" && m.get("CSeq").find("INVITE") != std::string::npos)
        mediaAnswer(md->second, m);
      return;
    }
    const std::string method = m.method();
    logLine("recv " + shown(method, 16) + " from " + who + " cseq " + shown(m.get("CSeq"), 32) + " call-id " +
            shown(m.get("Call-ID"), 48));
    if (fc.silent) {
      logLine("silent: dropped " + shown(method, 16) + " from " + who);
      return;
    }
    if (method == "REGISTER")
      onRegister(m, from, who);
    else if (method == "DO" || method == "MESSAGE") {
      const bool reg = fregistered.count(who) > 0;
      if (m.body.find("KeepAlive") != std::string::npos)
        logLine("keepalive from " + who + (reg ? " registered" : " unregistered"));
      reply(m, from, "200 OK", "");
    } else if (method == "ACK") {
      // nothing to answer
    } else if (method == "NOTIFY") {
      notify(m, who);
      reply(m, from, "200 OK", "");
    } else {
      reply(m, from, "200 OK", "");
    }
  }

  void onRegister(const tMsg& m, const sockaddr_in& from, const std::string& who) {
    if (fc.refuse) {
      fregistered.erase(who);
      reply(m, from, "403 Forbidden", "");
      return;
    }
    if (fc.challenge == 0) {
      accept(m, from, who);
      return;
    }
    const std::string auth = m.get(fc.challenge == 407 ? "Proxy-Authorization" : "Authorization");
    if (auth.empty()) {
      challenge(m, from, who);
      return;
    }
    const std::string user = param(auth, "username"), nonce = param(auth, "nonce"), uri = param(auth, "uri"),
                      realm = param(auth, "realm"), response = param(auth, "response");
    std::string bad;
    if (!fc.user.empty() && user != fc.user)
      bad = "unknown user";
    else if (realm != fc.realm)
      bad = "wrong realm";
    else if (fnonces.end() == std::find(fnonces.begin(), fnonces.end(), nonce))
      bad = "unknown nonce";
    else {
      const std::string ha1 = md5(user + ":" + fc.realm + ":" + fc.pass);
      const std::string ha2 = md5("REGISTER:" + uri);
      std::string expect;
      if (fc.qop && !fc.qopDialect) {
        const std::string nc = param(auth, "nc"), cnonce = param(auth, "cnonce"), qop = param(auth, "qop");
        if (qop != "auth" || nc.empty() || cnonce.empty())
          bad = "qop answer incomplete";
        else
          expect = md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
      } else {
        expect = md5(ha1 + ":" + nonce + ":" + ha2);
      }
      if (bad.empty() && response != expect) bad = "wrong response";
    }
    if (!bad.empty()) {
      logLine("auth bad user \"" + shown(user, 40) + "\": " + bad);
      challenge(m, from, who);
      return;
    }
    logLine("auth ok user \"" + shown(user, 40) + "\"");
    accept(m, from, who);
  }

  void challenge(const tMsg& m, const sockaddr_in& from, const std::string& who) {
    static std::mt19937_64 rng{std::random_device{}()};
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    fnonces.push_back(nonce);
    if (fnonces.size() > 64) fnonces.pop_front();
    std::string h = std::string(fc.challenge == 407 ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Digest realm=\"" +
                    fc.realm + "\", nonce=\"" + nonce + "\"";
    if (fc.qop) h += ", qop=\"auth\"";
    h += ", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5\r\n";
    logLine("challenge " + std::to_string(fc.challenge) + " qop " + (fc.qop ? "on" : "off") + " to " + who);
    reply(m, from, fc.challenge == 407 ? "407 Proxy Authentication Required" : "401 Unauthorized", h);
  }

  void accept(const tMsg& m, const sockaddr_in& from, const std::string& who) {
    fregistered.insert(who);
    fserver = from;
    fhaveServer = true;
    logLine("registered " + who);
    reply(m, from, "200 OK", "Expires: 3600\r\n");
  }

  void reply(const tMsg& m, const sockaddr_in& to, const std::string& status, const std::string& extra) {
    std::string r = "SIP/2.0 " + status + "\r\n";
    for (const auto& v : m.all("Via")) r += "Via: " + v + "\r\n";
    r += "From: " + m.get("From") + "\r\n";
    std::string tov = m.get("To");
    if (tov.find(";tag=") == std::string::npos) tov += ";tag=sim" + std::to_string(++ftag);
    r += "To: " + tov + "\r\n";
    r += "Call-ID: " + m.get("Call-ID") + "\r\n";
    r += "CSeq: " + m.get("CSeq") + "\r\n";
    r += extra;
    r += "User-Agent: dozivo-sip-sim\r\nContent-Length: 0\r\n\r\n";
    ::sendto(ffd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    logLine("sent " + status.substr(0, 3) + " for " + shown(m.method(), 16) + " to " + addr(to));
  }

  // NOTIFY: the catalog documents of a push, alarm notices, and the
  // subscription's own NOTIFY, each logged for the tests.
  void notify(const tMsg& m, const std::string& who) {
    const std::string var = element(m.body, "Variable");
    if (var == "Catalog") {
      if (m.body.rfind("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n", 0) != 0)
        logLine("catalog document without the gb2312 declaration");
      logLine("catalog document from " + who + " parent " + shown(element(m.body, "Parent"), 32) + " subnum " +
              shown(element(m.body, "SubNum"), 8));
      size_t at = 0;
      while ((at = m.body.find("<Item>", at)) != std::string::npos) {
        const size_t end = m.body.find("</Item>", at);
        if (end == std::string::npos) break;
        const std::string_view item = std::string_view(m.body).substr(at, end - at);
        logLine(std::string(element(item, "ResType") == "1" ? "catalog camera " : "catalog region ") +
                shown(element(item, "Address"), 40) + " " + shown(element(item, "Name"), 64));
        at = end;
      }
    } else if (var == "AlarmNotify") {
      logLine("alarm notify " + shown(element(m.body, "Address"), 40) + " " + shown(element(m.body, "AlarmType"), 16));
    } else {
      logLine("notify in subscription call-id " + shown(m.get("Call-ID"), 48));
    }
  }

  // A FileList answer checked as a platform reads it: the declaration, the
  // counts, and per item the name (GUID_CH_INDEX, optionally "\\" and the
  // device's file name, then ".h264", indexes in order), the two times
  // (yyyymmddThhmmssZ, end not before begin) and a decimal size. Logs
  // "filelist item NAME BEGIN END SIZE" per item, then "filelist ok N" or
  // "filelist bad: REASON".
  static void checkFileList(const std::string& body) {
    static const std::regex name(R"(^[0-9A-F]{32}_([0-9]{2,})_([0-9]+)(\\[^\\]+)?\.h264$)");
    static const std::regex time(R"(^[0-9]{8}T[0-9]{6}Z$)");
    static const std::regex num(R"(^[0-9]+$)");
    auto bad = [](const std::string& why) { logLine("filelist bad: " + why); };
    if (body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0) != 0) return bad("declaration");
    if (element(body, "Variable") != "FileList" || element(body, "Result") != "0") return bad("variable or result");
    const std::string real = element(body, "RealFileNum");
    if (!std::regex_match(real, num) || element(body, "FromIndex") != "1" || element(body, "ToIndex") != real)
      return bad("counts");
    size_t at = 0, n = 0;
    while ((at = body.find("<Item>", at)) != std::string::npos) {
      const size_t end = body.find("</Item>", at);
      if (end == std::string::npos) return bad("unclosed item");
      const std::string it = body.substr(at, end - at);
      const std::string nm = element(it, "Name"), b = element(it, "BeginTime"), e = element(it, "EndTime"),
                        sz = element(it, "FileSize");
      // A test tool's log lines: clarity over allocations.
      // NOLINTBEGIN(performance-inefficient-string-concatenation)
      std::smatch g;
      if (!std::regex_match(nm, g, name) || g[2].str() != std::to_string(n)) return bad("name " + shown(nm, 120));
      if (!std::regex_match(b, time) || !std::regex_match(e, time) || e < b) return bad("times " + b + " " + e);
      if (!std::regex_match(sz, num)) return bad("size " + shown(sz, 20));
      logLine("filelist item " + shown(nm, 200) + " " + b + " " + e + " " + sz);
      // NOLINTEND(performance-inefficient-string-concatenation)
      ++n;
      at = end;
    }
    if (std::to_string(n) != real) return bad("RealFileNum " + real + " but " + std::to_string(n) + " items");
    logLine("filelist ok " + std::to_string(n));
  }

  // "METHOD VARIABLE TARGET [KEY=VALUE ...]" to the last registered server.
  bool request(const std::string& arg) {
    std::vector<std::string> w;
    size_t at = 0;
    while (at < arg.size()) {
      const size_t sp = arg.find(' ', at);
      const size_t e = sp == std::string::npos ? arg.size() : sp;
      if (e > at) w.push_back(arg.substr(at, e - at));
      at = e + 1;
    }
    if (w.size() < 3 || !fhaveServer) return false;
    const std::string server = addr(fserver);
    std::string body = "<?xml version=\"1.0\"?>\r\n<Action>\r\n<Variable>" + w[1] + "</Variable>\r\n";
    std::string extra, givenCallId;
    for (size_t i = 3; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      if (eq == std::string::npos) return false;
      const std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
      if (k == "H-Call-ID")
        givenCallId = v;  // a request inside a session of that Call-ID
      else if (k.rfind("H-", 0) == 0)
        extra.append(k.substr(2)).append(": ").append(v).append("\r\n");
      else
        body.append("<").append(k).append(">").append(v).append("</").append(k).append(">\r\n");
    }
    body += "</Action>\r\n";
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    ::getsockname(ffd, reinterpret_cast<sockaddr*>(&self), &sl);
    const std::string me = addr(self), n = std::to_string(++ftag);
    const std::string callId = givenCallId.empty() ? "sim-q" + n : givenCallId;
    std::string r = w[0] + " sip:" + w[2] + "@" + server + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bKsim" + n + "\r\n";
    r += "From: <sip:" + fc.sipId + "@" + me + ">;tag=sim" + n + "\r\n";
    r += "To: <sip:" + w[2] + "@" + server + ">\r\n";
    r += "Call-ID: " + callId + "\r\n";
    r += "CSeq: 1 " + w[0] + "\r\n";
    r += "Max-Forwards: 70\r\n";
    r += extra;
    r += "Content-Type: Application/DDCP\r\nUser-Agent: dozivo-sip-sim\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    fqueries[callId] = shown(w[1], 32);
    if (fqueries.size() > 256) fqueries.erase(fqueries.begin());
    ::sendto(ffd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&fserver), sizeof fserver);
    logLine("sent request " + shown(w[0], 16) + " " + shown(w[1], 32) + " call-id " + callId + " to " + server);
    return true;
  }

  // One live session asked with "invite": its sockets and what arrived.
  struct tMedia {
    std::string callId, camera, from, to;
    std::string inviteText;  // as sent, for "reinvite"
    int rtp = -1, rtcp = -1;
    int rtpPort = 0;
    sockaddr_in server{};  // the server's RTCP address, once answered
    bool answered = false, reportsOn = true;
    uint64_t packets = 0, bytes = 0, gaps = 0, ssrcChanges = 0, reportsSent = 0, srOk = 0, srBad = 0;
    uint32_t ssrc = 0;
    uint16_t lastSeq = 0;
    std::chrono::steady_clock::time_point lastReport{};
  };

  static int bindUdp(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
  }
  static uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }

  // "CAMERA [ADDRESS [PORT]]": an INVITE for a camera, RTP wanted at
  // ADDRESS. nat: "CAMERA NAMED", the sockets on the simulator's own
  // address, the body naming NAMED.
  bool invite(const std::string& arg, bool nat) {
    if (!fhaveServer || arg.empty()) return false;
    std::vector<std::string> w;
    for (size_t at = 0; at < arg.size();) {
      const size_t sp = arg.find(' ', at);
      const size_t e = sp == std::string::npos ? arg.size() : sp;
      if (e > at) w.push_back(arg.substr(at, e - at));
      at = e + 1;
    }
    if (w.empty() || w.size() > 3 || (nat && w.size() != 2)) return false;
    const std::string camera = w[0], named = w.size() > 1 ? w[1] : "127.0.0.1";
    const std::string host = nat ? fc.host : named;
    tMedia md;
    if (w.size() == 3) {
      // Another receiver (ffmpeg) owns the ports: nothing is opened here.
      md.rtpPort = std::atoi(w[2].c_str());
      if (md.rtpPort <= 0 || md.rtpPort >= 65535) return false;
    }
    // An even port P with P + 1 free as well.
    for (int tries = 0; tries < 50 && md.rtcp < 0 && md.rtpPort == 0; ++tries) {
      const int probe = bindUdp(host, 0);
      if (probe < 0) return false;
      sockaddr_in a{};
      socklen_t l = sizeof a;
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l);
      ::close(probe);
      const int port = ntohs(a.sin_port) & ~1;
      if (port <= 0 || port >= 65534) continue;
      md.rtp = bindUdp(host, port);
      if (md.rtp < 0) continue;
      md.rtcp = bindUdp(host, port + 1);
      if (md.rtcp < 0) {
        ::close(md.rtp);
        md.rtp = -1;
        continue;
      }
      md.rtpPort = port;
    }
    if (md.rtpPort == 0) return false;
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    ::getsockname(ffd, reinterpret_cast<sockaddr*>(&self), &sl);
    const std::string me = addr(self), server = addr(fserver), n = std::to_string(++ftag);
    md.callId = "sim-inv" + n;
    md.camera = camera;
    md.from = "<sip:" + fc.sipId + "@" + me + ">;tag=sim" + n;
    md.to = "<sip:" + camera + "@" + server + ">";
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n<Action>\r\n<Variable>RealMedia</Variable>\r\n"
        "<Format>CIF</Format>\r\n<Socket>" +
        named + " UDP " + std::to_string(md.rtpPort) + "</Socket>\r\n</Action>\r\n";
    std::string r = "INVITE sip:" + camera + "@" + server + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bKsim" + n + "\r\n";
    r += "From: " + md.from + "\r\nTo: " + md.to + "\r\nCall-ID: " + md.callId + "\r\nCSeq: 1 INVITE\r\n";
    r += "Max-Forwards: 70\r\nContent-Type: Application/DDCP\r\nUser-Agent: dozivo-sip-sim\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    fqueries[md.callId] = "INVITE";
    md.inviteText = r;
    ::sendto(ffd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&fserver), sizeof fserver);
    logLine("invite call-id " + md.callId + " camera " + shown(camera, 40) + " rtp port " + std::to_string(md.rtpPort));
    fmedia[md.callId] = md;
    return true;
  }

  // The 200 to an INVITE: ACK, and the server's RTCP port from its Socket.
  void mediaAnswer(tMedia& md, const tMsg& m) {
    if (!md.answered) {
      const std::string sock = element(m.body, "Socket");
      const size_t u = sock.find(" UDP ");
      const int port = u == std::string::npos ? 0 : std::atoi(sock.c_str() + u + 5);
      md.server = fserver;
      md.server.sin_port = htons(uint16_t(port + 1));
      md.to = m.get("To");
      md.answered = true;
      logLine("media answer call-id " + md.callId + " server port " + std::to_string(port));
    } else {
      logLine("media answer again call-id " + md.callId + " socket " + shown(element(m.body, "Socket"), 64));
    }
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    ::getsockname(ffd, reinterpret_cast<sockaddr*>(&self), &sl);
    std::string r = "ACK sip:" + md.camera + "@" + addr(fserver) + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/UDP " + addr(self) + ";rport;branch=z9hG4bKsimack" + std::to_string(++ftag) + "\r\n";
    r += "From: " + md.from + "\r\nTo: " + md.to + "\r\nCall-ID: " + md.callId + "\r\nCSeq: 1 ACK\r\n";
    r += "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ::sendto(ffd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&fserver), sizeof fserver);
  }

  bool bye(const std::string& method, const std::string& callId) {
    auto it = fmedia.find(callId);
    if (it == fmedia.end()) return false;
    tMedia& md = it->second;
    md.reportsOn = false;
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    ::getsockname(ffd, reinterpret_cast<sockaddr*>(&self), &sl);
    std::string r = method + " sip:" + md.camera + "@" + addr(fserver) + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/UDP " + addr(self) + ";rport;branch=z9hG4bKsimbye" + std::to_string(++ftag) + "\r\n";
    r += "From: " + md.from + "\r\nTo: " + md.to + "\r\nCall-ID: " + md.callId +
         "\r\nCSeq: " + (method == "BYE" ? "2 " : "1 ") + method + "\r\n";
    r += "Max-Forwards: 70\r\nUser-Agent: dozivo-sip-sim\r\nContent-Length: 0\r\n\r\n";
    fqueries[md.callId] = method;
    ::sendto(ffd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&fserver), sizeof fserver);
    logLine("sent " + method + " call-id " + md.callId);
    return true;
  }

  void mediaIn(tMedia& md, bool isRtp) {
    unsigned char b[2048];
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = ::recv(isRtp ? md.rtp : md.rtcp, b, sizeof b, MSG_DONTWAIT);
      if (n < 0) return;
      if (isRtp) {
        if (n < 12 || (b[0] & 0xC0) != 0x80) continue;
        const uint32_t ssrc = be32(b + 8);
        const uint16_t seq = uint16_t(b[2] << 8 | b[3]);
        if (md.packets == 0) {
          md.ssrc = ssrc;
          logLine("rtp call-id " + md.callId + " first packet ssrc " + std::to_string(ssrc) + " pt " +
                  std::to_string(b[1] & 0x7F) + " seq " + std::to_string(seq));
        } else {
          if (ssrc != md.ssrc) ++md.ssrcChanges;
          if (seq != uint16_t(md.lastSeq + 1)) ++md.gaps;
        }
        md.lastSeq = seq;
        ++md.packets;
        md.bytes += uint64_t(n - 12);
        continue;
      }
      // A sender report of the server: 28 bytes, no report blocks.
      std::string bad;
      if (n != 28)
        bad = "length " + std::to_string(n);
      else if (b[0] != 0x80 || b[1] != 200 || b[2] != 0 || b[3] != 6)
        bad = "header " + std::to_string(b[0]) + " " + std::to_string(b[1]) + " " + std::to_string(b[3]);
      else if (md.packets && be32(b + 4) != md.ssrc)
        bad = "ssrc " + std::to_string(be32(b + 4)) + " is not the RTP ssrc " + std::to_string(md.ssrc);
      long long skew = 0;
      if (bad.empty()) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const double ntp = double(be32(b + 8)) + double(be32(b + 12)) / 4294967296.0;
        const double unixNow = double(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
        skew = static_cast<long long>((ntp - 2208988800.0 - unixNow) * 1000);
        if (skew > 5000 || skew < -5000)
          bad = "ntp time off by " + std::to_string(skew) + " ms";
        else if (be32(b + 20) > md.packets + 1000)
          bad =
              "packet count " + std::to_string(be32(b + 20)) + " above the " + std::to_string(md.packets) + " received";
      }
      if (bad.empty()) {
        ++md.srOk;
        logLine("rtcp sr call-id " + md.callId + " ok ssrc " + std::to_string(be32(b + 4)) + " packets " +
                std::to_string(be32(b + 20)) + " octets " + std::to_string(be32(b + 24)) + " ntp-skew-ms " +
                std::to_string(skew));
      } else {
        ++md.srBad;
        logLine("rtcp sr call-id " + md.callId + " bad: " + bad);
      }
    }
  }

  // Receiver reports (no report block) every second while on.
  void reports() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, md] : fmedia) {
      if (md.rtcp < 0 || !md.answered || !md.reportsOn || now - md.lastReport < std::chrono::seconds(1)) continue;
      md.lastReport = now;
      const unsigned char rr[8] = {0x80, 201, 0, 1, 0x51, 0x4D, 0x53, 0x31};
      ::sendto(md.rtcp, rr, sizeof rr, 0, reinterpret_cast<const sockaddr*>(&md.server), sizeof md.server);
      ++md.reportsSent;
    }
  }

  void stats(const tMedia& md) {
    logLine("stats call-id " + md.callId + " packets " + std::to_string(md.packets) + " bytes " +
            std::to_string(md.bytes) + " ssrc " + std::to_string(md.ssrc) + " seq-gaps " + std::to_string(md.gaps) +
            " ssrc-changes " + std::to_string(md.ssrcChanges) + " reports-sent " + std::to_string(md.reportsSent) +
            " sr-ok " + std::to_string(md.srOk) + " sr-bad " + std::to_string(md.srBad));
  }

  tConfig fc;
  int ffd = -1;
  std::map<std::string, tMedia> fmedia;  // by Call-ID
  sockaddr_in fserver{};                 // the last server that registered
  bool fhaveServer = false;
  std::map<std::string, std::string> fqueries;  // Call-ID of a request sent -> its Variable
  std::deque<std::string> fnonces;
  std::set<std::string> fregistered;
  unsigned ftag = 0;
};

int usageError(const std::string& msg) {
  std::fprintf(stderr, "dozivo-sip-sim: %s (see --help)\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tConfig c;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (opt == "--refuse") {
      c.refuse = true;
      continue;
    }
    if (opt == "--silent") {
      c.silent = true;
      continue;
    }
    if (i + 1 >= argc) return usageError("missing value for " + opt);
    const std::string val = argv[++i];
    if (opt == "--listen") {
      const size_t colon = val.rfind(':');
      const std::string portText = colon == std::string::npos ? val : val.substr(colon + 1);
      if (colon != std::string::npos) c.host = val.substr(0, colon);
      if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(portText) > 65535)
        return usageError("bad --listen " + val);
      c.port = std::stoi(portText);
    } else if (opt == "--sip-id") {
      c.sipId = val;
    } else if (opt == "--realm") {
      c.realm = val;
    } else if (opt == "--user") {
      c.user = val;
    } else if (opt == "--pass") {
      c.pass = val;
    } else if (opt == "--challenge") {
      if (val != "401" && val != "407" && val != "none") return usageError("bad --challenge " + val);
      c.challenge = val == "none" ? 0 : std::stoi(val);
    } else if (opt == "--qop") {
      if (val != "on" && val != "off") return usageError("bad --qop " + val);
      c.qop = val == "on";
    } else if (opt == "--qop-form") {
      if (val != "rfc" && val != "dialect") return usageError("bad --qop-form " + val);
      c.qopDialect = val == "dialect";
    } else {
      return usageError("unknown option " + opt);
    }
  }
  tSim sim(c);
  if (!sim.open()) return 1;
  return sim.run();
}
