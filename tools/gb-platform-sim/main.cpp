// dozivo-gb-sim: a superior platform of the national-standard cascade
// (GB/T 28181-2016) for tests and demos, written from the standard: a
// registrar with the RFC 2617 digest, the answer to keep-alives, and the
// platform's own queries (Catalog, DeviceInfo, DeviceStatus, RecordInfo,
// PresetQuery, ConfigDownload), controls (PTZ, alarm reset, guard, record)
// and a catalog subscription sent on operator commands; every answer,
// alarm and notification logged. SIP over UDP on
// one port; messages are read with libosip2's parser, everything written
// here is our own text. One line per event on stdout, prefixed "gb-sim: ".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <osipparser2/osip_parser.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct tOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string id = "34020000002000000001";
  std::string realm = "3402000000";
  std::string pass = "12345678";
  unsigned expires = 0;  // 0: grant what the device asks
  bool queryOnRegister = false;
  std::string keepalive = "answer";  // answer | silent | refuse
};

void log(const std::string& s) {
  std::printf("gb-sim: %s\n", s.c_str());
  std::fflush(stdout);
}

std::string hex(const unsigned char* d, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string md5(const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
  return hex(out, n);
}

std::string token() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) std::memset(b, 7, sizeof b);
  return hex(b, sizeof b);
}

std::string str(const char* s) {
  return s ? s : "";
}

// The quotes around a digest parameter's value, taken off.
std::string unq(const char* s) {
  std::string v = str(s);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The text of one element of a MANSCDP body (first occurrence), trimmed.
std::string element(const std::string& body, const std::string& name, size_t from = 0, size_t* at = nullptr) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = body.find(open, from);
  if (a == std::string::npos) return {};
  const size_t b = body.find(close, a);
  if (b == std::string::npos) return {};
  if (at) *at = b + close.size();
  std::string v = body.substr(a + open.size(), b - a - open.size());
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

struct tDevice {
  std::string id;
  sockaddr_in addr{};
  bool registered = false;
};

class tSim {
 public:
  explicit tSim(tOptions o) : fo(std::move(o)) {}

  bool open() {
    fsock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fo.port));
    if (fsock < 0 || ::inet_pton(AF_INET, fo.host.c_str(), &a.sin_addr) != 1 ||
        ::bind(fsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "dozivo-gb-sim: cannot listen on %s:%d: %s\n", fo.host.c_str(), fo.port,
                   std::strerror(errno));
      return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fsock, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("listening %s:%d\n", fo.host.c_str(), ntohs(a.sin_port));
    std::fflush(stdout);
    return true;
  }

  void run() {
    bool stdinOpen = true;
    // stdin is read unbuffered into our own buffer: two commands written at
    // once are both taken, and a partial line never blocks the answers.
    std::string in;
    for (;;) {
      pollfd p[2] = {{fsock, POLLIN, 0}, {0, POLLIN, 0}};
      if (::poll(p, stdinOpen ? 2 : 1, 1000) < 0 && errno != EINTR) return;
      if (p[0].revents & POLLIN) receive();
      if (stdinOpen && (p[1].revents & (POLLIN | POLLHUP))) {
        char b[512];
        const ssize_t n = ::read(0, b, sizeof b);
        if (n <= 0) {
          stdinOpen = false;
          continue;
        }
        in.append(b, size_t(n));
        if (in.size() > 4096) in.clear();
        for (size_t eol; (eol = in.find('\n')) != std::string::npos;) {
          std::string line = in.substr(0, eol);
          in.erase(0, eol + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line == "quit") return;
          command(line);
        }
      }
    }
  }

 private:
  static std::string peerText(const sockaddr_in& a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
  }

  void sendTo(const sockaddr_in& to, const std::string& text) {
    ::sendto(fsock, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // A response repeating the request's Via lines, From, To (with a tag),
  // Call-ID and CSeq.
  void reply(osip_message_t* m, const sockaddr_in& to, int code, const std::string& reason,
             const std::string& extra = {}) {
    std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (int i = 0; i < osip_list_size(&m->vias); ++i) {
      char* v = nullptr;
      osip_via_to_str(static_cast<osip_via_t*>(osip_list_get(&m->vias, i)), &v);
      t += "Via: " + str(v) + "\r\n";
      osip_free(v);
    }
    char* s = nullptr;
    osip_from_to_str(m->from, &s);
    t += "From: " + str(s) + "\r\n";
    osip_free(s);
    osip_to_to_str(m->to, &s);
    osip_generic_param_t* tag = nullptr;
    t += "To: " + str(s) + (osip_to_get_tag(m->to, &tag) == 0 ? "" : ";tag=" + token()) + "\r\n";
    osip_free(s);
    osip_call_id_to_str(m->call_id, &s);
    t += "Call-ID: " + str(s) + "\r\n";
    osip_free(s);
    osip_cseq_to_str(m->cseq, &s);
    t += "CSeq: " + str(s) + "\r\n";
    osip_free(s);
    t += extra;
    t += "Content-Length: 0\r\n\r\n";
    sendTo(to, t);
  }

  void receive() {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fsock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    if (std::string_view(buf, size_t(n)).find_first_not_of("\r\n") == std::string_view::npos) return;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, buf, size_t(n)) != 0) {
      log("recv malformed from " + peerText(from));
      osip_message_free(m);
      return;
    }
    if (MSG_IS_REQUEST(m))
      request(m, from);
    else
      response(m, from);
    osip_message_free(m);
  }

  void request(osip_message_t* m, const sockaddr_in& from) {
    const std::string method = str(m->sip_method);
    const std::string user = m->from && m->from->url ? str(m->from->url->username) : "";
    if (method == "REGISTER") return registerOf(m, from, user);
    if (method == "NOTIFY") return notifyOf(m, from);
    if (method != "MESSAGE") {
      log("recv " + method + " from " + peerText(from));
      reply(m, from, 200, "OK");
      return;
    }
    osip_body_t* b = nullptr;
    std::string body;
    if (osip_message_get_body(m, 0, &b) >= 0 && b && b->body) body.assign(b->body, b->length);
    const std::string cmd = element(body, "CmdType"), sn = element(body, "SN"), dev = element(body, "DeviceID");
    if (cmd == "Keepalive") {
      if (fo.keepalive == "silent") {
        log("keepalive from " + dev + " sn " + sn + " dropped (silent)");
        return;
      }
      if (fo.keepalive == "refuse") {
        reply(m, from, 403, "Forbidden");
        log("keepalive from " + dev + " sn " + sn + " refused (403)");
        return;
      }
      reply(m, from, 200, "OK");
      log("keepalive from " + dev + " sn " + sn + " status " + element(body, "Status"));
      return;
    }
    reply(m, from, 200, "OK");
    if (cmd == "Catalog") {
      const std::string sum = element(body, "SumNum");
      std::vector<std::string> ids;
      size_t at = body.find("<DeviceList");
      while (at != std::string::npos) {
        size_t next = std::string::npos;
        const size_t item = body.find("<Item>", at);
        if (item == std::string::npos) break;
        const std::string id = element(body, "DeviceID", item, &next);
        if (id.empty()) break;
        ids.push_back(id);
        at = body.find("</Item>", next);
      }
      auto& got = fcatalog[dev + "/" + sn];
      for (const auto& id : ids) got.insert(id);
      std::string list;
      for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
      log("catalog page from " + dev + " sn " + sn + " sumnum " + sum + " num " + std::to_string(ids.size()) +
          " items " + list);
      if (std::to_string(got.size()) == sum) log("catalog complete from " + dev + " sn " + sn + ": " + sum + " items");
      return;
    }
    if (cmd == "RecordInfo") {
      const std::string sum = element(body, "SumNum");
      std::vector<std::string> spans;
      for (size_t at = body.find("<Item>"); at != std::string::npos; at = body.find("<Item>", at + 1)) {
        const std::string begin = element(body, "StartTime", at), end = element(body, "EndTime", at);
        spans.push_back(begin + "/" + end + "/" + element(body, "Type", at));
        if (spans.size() > 1000) break;
      }
      auto& got = frecords[dev + "/" + sn];
      got += spans.size();
      log("recordinfo page from " + dev + " sn " + sn + " sumnum " + sum + " num " + std::to_string(spans.size()) +
          (spans.empty() ? "" : " first " + spans.front() + " last " + spans.back()) + " path " +
          element(body, "FilePath"));
      if (std::to_string(got) == sum) log("recordinfo complete from " + dev + " sn " + sn + ": " + sum + " items");
      return;
    }
    if (cmd == "Alarm") {
      log("alarm from " + dev + " sn " + sn + " priority " + element(body, "AlarmPriority") + " method " +
          element(body, "AlarmMethod") + " type " + element(body, "AlarmType") + " time " + element(body, "AlarmTime"));
      return;
    }
    if (cmd == "PresetQuery") {
      const size_t at = body.find("<PresetList Num=\"");
      log("presetquery from " + dev + " sn " + sn + " num " +
          (at == std::string::npos ? std::string("none") : body.substr(at + 17, body.find('"', at + 17) - at - 17)));
      return;
    }
    if (cmd == "DeviceInfo") {
      log("deviceinfo from " + dev + " sn " + sn + " result " + element(body, "Result") + " name \"" +
          element(body, "DeviceName") + "\" channels " + element(body, "Channel"));
      return;
    }
    if (cmd == "DeviceStatus") {
      log("devicestatus from " + dev + " sn " + sn + " online " + element(body, "Online") + " status " +
          element(body, "Status"));
      return;
    }
    log("message " + cmd + " from " + dev + " sn " + sn + " result " + element(body, "Result"));
  }

  void registerOf(osip_message_t* m, const sockaddr_in& from, const std::string& user) {
    osip_header_t* ex = nullptr;
    unsigned asked = 3600;
    if (osip_message_get_expires(m, 0, &ex) >= 0 && ex && ex->hvalue)
      asked = unsigned(std::strtoul(ex->hvalue, nullptr, 10));
    osip_authorization_t* au = nullptr;
    if (osip_message_get_authorization(m, 0, &au) < 0 || !au) {
      fnonce = token() + token();
      reply(m, from, 401, "Unauthorized",
            "WWW-Authenticate: Digest realm=\"" + fo.realm + "\", nonce=\"" + fnonce +
                "\", qop=\"auth\", algorithm=MD5\r\n");
      log("challenge 401 to " + user + " at " + peerText(from));
      return;
    }
    const std::string uname = unq(au->username), realm = unq(au->realm), nonce = unq(au->nonce), uri = unq(au->uri),
                      resp = unq(au->response), qop = str(au->message_qop), nc = str(au->nonce_count),
                      cnonce = unq(au->cnonce);
    const std::string ha1 = md5(uname + ":" + realm + ":" + fo.pass), ha2 = md5("REGISTER:" + uri);
    const std::string want = qop.empty() ? md5(ha1 + ":" + nonce + ":" + ha2)
                                         : md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    if (nonce != fnonce || realm != fo.realm || resp != want) {
      reply(m, from, 403, "Forbidden");
      log("auth bad user " + uname + " at " + peerText(from));
      return;
    }
    auto& d = fdevices[uname];
    d.id = uname;
    d.addr = from;
    if (asked == 0) {
      d.registered = false;
      reply(m, from, 200, "OK", "Expires: 0\r\n");
      log("unregistered " + uname + " at " + peerText(from));
      return;
    }
    const unsigned granted = fo.expires ? fo.expires : asked;
    const bool was = d.registered;
    d.registered = true;
    flast = uname;
    reply(m, from, 200, "OK", "Expires: " + std::to_string(granted) + "\r\n");
    log(std::string(was ? "refreshed " : "registered ") + uname + " at " + peerText(from) + " expires " +
        std::to_string(granted));
    if (!was && fo.queryOnRegister) {
      query("Catalog", uname, uname);
      query("DeviceInfo", uname, uname);
    }
  }

  void response(osip_message_t* m, const sockaddr_in& from) {
    const std::string cid = m->call_id ? str(m->call_id->number) : "";
    const auto it = fpending.find(cid);
    if (it == fpending.end()) {
      log("answer " + std::to_string(m->status_code) + " to nothing sent (call " + cid + ")");
      return;
    }
    std::string extra;
    if (cid == fsub.callId) {
      // The device's tag names the dialog of the subscription.
      osip_generic_param_t* tag = nullptr;
      if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue) fsub.toTag = tag->gvalue;
      osip_header_t* ex = nullptr;
      if (osip_message_get_expires(m, 0, &ex) >= 0 && ex && ex->hvalue) extra = " expires " + str(ex->hvalue);
      if (m->status_code < 200 || m->status_code >= 300) fsub = {};
    }
    log("answer " + std::to_string(m->status_code) + " to " + it->second + " from " + peerText(from) + extra);
    fpending.erase(it);
  }

  // A NOTIFY of a subscription: answered 200, its state and items logged.
  void notifyOf(osip_message_t* m, const sockaddr_in& from) {
    reply(m, from, 200, "OK");
    osip_header_t* h = nullptr;
    const std::string event =
        osip_message_header_get_byname(m, "event", 0, &h) >= 0 && h ? str(h->hvalue) : std::string("none");
    h = nullptr;
    const std::string state =
        osip_message_header_get_byname(m, "subscription-state", 0, &h) >= 0 && h ? str(h->hvalue) : std::string("none");
    osip_body_t* b = nullptr;
    std::string body;
    if (osip_message_get_body(m, 0, &b) >= 0 && b && b->body) body.assign(b->body, b->length);
    std::string items;
    size_t n = 0;
    for (size_t at = body.find("<Item>"); at != std::string::npos && n < 1000; at = body.find("<Item>", at + 1), ++n)
      items += (items.empty() ? "" : ",") + element(body, "DeviceID", at) + ":" + element(body, "Event", at);
    log("notify " + event + " state " + state + (body.empty() ? " no body" : " sumnum " + element(body, "SumNum")) +
        (items.empty() ? "" : " items " + items));
  }

  // SUBSCRIBE for the catalog (or alarms) of the device, or its refresh or
  // end in the dialog (expires 0).
  void subscribe(const std::string& deviceId, const std::string& what, unsigned expires) {
    const auto it = fdevices.find(deviceId);
    if (it == fdevices.end() || !it->second.registered) {
      log("command refused: " + deviceId + " is not registered");
      return;
    }
    const bool alarm = what == "alarm";
    if (fsub.callId.empty() || alarm) {
      fsub = {};
      fsub.callId = token();
      fsub.fromTag = token();
      fsub.id = std::to_string(++fsn);
    }
    const std::string sn = std::to_string(++fsn);
    const std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Query>\r\n<CmdType>" +
                             std::string(alarm ? "Alarm" : "Catalog") + "</CmdType>\r\n<SN>" + sn +
                             "</SN>\r\n<DeviceID>" + deviceId + "</DeviceID>\r\n</Query>\r\n";
    const std::string at = peerText(it->second.addr);
    std::string t = "SUBSCRIBE sip:" + deviceId + "@" + at + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=z9hG4bK" + token() + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + fsub.fromTag + "\r\n";
    t += "To: <sip:" + deviceId + "@" + fo.realm + ">" + (fsub.toTag.empty() ? "" : ";tag=" + fsub.toTag) + "\r\n";
    t += "Call-ID: " + fsub.callId + "\r\n";
    t += "CSeq: " + std::to_string(++fsub.cseq) + " SUBSCRIBE\r\n";
    t += "Contact: <sip:" + fo.id + "@" + fo.host + ":" + std::to_string(localPort()) + ">\r\n";
    t += "Event: " + std::string(alarm ? "presence" : "Catalog;id=" + fsub.id) + "\r\n";
    t += "Expires: " + std::to_string(expires) + "\r\nMax-Forwards: 70\r\n";
    t += "Content-Type: Application/MANSCDP+xml\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string label = "subscribe " + what + (expires == 0 ? " end" : "");
    fpending[fsub.callId] = label;
    sendTo(it->second.addr, t);
    log("sent " + label + " to " + deviceId);
    // After an end the next subscription is a new dialog.
    if (alarm || expires == 0) fsub = {};
  }

  // A MESSAGE to the device, with the body given.
  void message(const std::string& deviceId, const std::string& what, const std::string& body) {
    const auto it = fdevices.find(deviceId);
    if (it == fdevices.end() || !it->second.registered) {
      log("command refused: " + deviceId + " is not registered");
      return;
    }
    const std::string at = peerText(it->second.addr), cid = token();
    std::string t = "MESSAGE sip:" + deviceId + "@" + at + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + fo.host + ":" + std::to_string(localPort()) + ";rport;branch=z9hG4bK" + token() + "\r\n";
    t += "From: <sip:" + fo.id + "@" + fo.realm + ">;tag=" + token() + "\r\n";
    t += "To: <sip:" + deviceId + "@" + fo.realm + ">\r\n";
    t += "Call-ID: " + cid + "\r\n";
    t += "CSeq: " + std::to_string(++fcseq) + " MESSAGE\r\n";
    t += "Max-Forwards: 70\r\nContent-Type: Application/MANSCDP+xml\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    fpending[cid] = what;
    sendTo(it->second.addr, t);
    log("sent " + what + " to " + deviceId);
  }

  void query(const std::string& cmd, const std::string& device, const std::string& target,
             const std::string& more = {}) {
    const std::string sn = std::to_string(++fsn);
    message(device, cmd + " sn " + sn,
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Query>\r\n<CmdType>" + cmd + "</CmdType>\r\n<SN>" + sn +
                "</SN>\r\n<DeviceID>" + target + "</DeviceID>\r\n" + more + "</Query>\r\n");
  }

  void control(const std::string& device, const std::string& target, const std::string& element, const std::string& v) {
    const std::string sn = std::to_string(++fsn);
    message(device, element + " sn " + sn,
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Control>\r\n<CmdType>DeviceControl</CmdType>\r\n<SN>" +
                sn + "</SN>\r\n<DeviceID>" + target + "</DeviceID>\r\n<" + element + ">" + v + "</" + element +
                ">\r\n</Control>\r\n");
  }

  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fsock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // stdin: see usage(); the device is the last registered.
  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b, c, d;
    in >> verb >> a >> b >> c >> d;
    const std::string dev = flast;
    if (verb == "catalog")
      query("Catalog", dev, dev);
    else if (verb == "deviceinfo")
      query("DeviceInfo", dev, a.empty() ? dev : a);
    else if (verb == "devicestatus")
      query("DeviceStatus", dev, a.empty() ? dev : a);
    else if (verb == "ptz" && !a.empty() && !b.empty())
      control(dev, a, "PTZCmd", b);
    else if (verb == "teleboot")
      control(dev, dev, "TeleBoot", "Boot");
    else if (verb == "recordinfo" && !a.empty() && !b.empty() && !c.empty())
      query("RecordInfo", dev, a,
            "<StartTime>" + b + "</StartTime>\r\n<EndTime>" + c + "</EndTime>\r\n<Secrecy>0</Secrecy>\r\n<Type>" +
                (d.empty() ? std::string("all") : d) + "</Type>\r\n");
    else if (verb == "presetquery" && !a.empty())
      query("PresetQuery", dev, a);
    else if (verb == "configdownload")
      query("ConfigDownload", dev, a.empty() ? dev : a, "<ConfigType>BasicParam</ConfigType>\r\n");
    else if (verb == "alarmreset" && !a.empty())
      control(dev, a, "AlarmCmd", "ResetAlarm");
    else if (verb == "guard" && !a.empty() && (b == "set" || b == "reset"))
      control(dev, a, "GuardCmd", b == "set" ? "SetGuard" : "ResetGuard");
    else if (verb == "recordcmd" && !a.empty())
      control(dev, a, "RecordCmd", "Record");
    else if (verb == "subscribe" && (a == "catalog" || a == "alarm"))
      subscribe(dev, a, b.empty() ? 600u : unsigned(std::strtoul(b.c_str(), nullptr, 10)));
    else if (verb == "unsubscribe")
      subscribe(dev, "catalog", 0);
    else if (verb == "keepalive" && (a == "silent" || a == "answer" || a == "refuse"))
      fo.keepalive = a;
    else {
      log("command unknown: " + line);
      return;
    }
    log("command ok: " + line);
  }

  tOptions fo;
  int fsock = -1;
  std::string fnonce, flast;
  std::map<std::string, tDevice> fdevices;
  std::map<std::string, std::string> fpending;  // Call-ID -> what was sent
  std::map<std::string, std::set<std::string>> fcatalog;
  std::map<std::string, size_t> frecords;  // RecordInfo items by device/SN
  struct tSubscription {
    std::string callId, fromTag, toTag, id;
    unsigned cseq = 0;
  } fsub;  // the catalog subscription (one at a time)
  unsigned fcseq = 0, fsn = 0;
};

void usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: dozivo-gb-sim [--listen HOST:PORT] [--id ID] [--realm REALM] [--pass PASSWORD]\n"
      "                     [--expires SECONDS] [--query-on-register]\n"
      "A simulated GB/T 28181 superior platform over UDP. The first line on stdout is\n"
      "\"listening HOST:PORT\"; every event follows as one \"gb-sim: \" line.\n\n"
      "  --listen HOST:PORT   where to listen (default 127.0.0.1:0, any free port)\n"
      "  --id ID              the platform's 20-digit id (default 34020000002000000001)\n"
      "  --realm REALM        the digest realm (default 3402000000)\n"
      "  --pass PASSWORD      the password every device must answer with (default 12345678)\n"
      "  --expires SECONDS    grant this expiry instead of the one asked for\n"
      "  --query-on-register  send Catalog and DeviceInfo queries once a device registers\n\n"
      "stdin commands (to the device registered last): catalog, deviceinfo [ID], devicestatus [ID],\n"
      "ptz ID HEX (a PTZCmd), teleboot, keepalive answer|silent|refuse (403),\n"
      "recordinfo ID START END [TYPE] (times YYYY-MM-DDThh:mm:ss, TYPE time|alarm|manual|all),\n"
      "presetquery ID, configdownload [ID], alarmreset ID, guard ID set|reset, recordcmd ID,\n"
      "subscribe catalog [EXPIRES] (again: a refresh in the dialog), unsubscribe (Expires 0),\n"
      "subscribe alarm, quit.\n"
      "Log lines: challenge 401 to ID, auth bad user ID, registered ID at HOST:PORT expires N,\n"
      "refreshed ..., unregistered ..., keepalive from ID sn N status S (or dropped / refused), sent WHAT to ID,\n"
      "answer CODE to WHAT, catalog page from ID sn N sumnum S num K items ..., catalog complete\n"
      "from ID sn N: S items, deviceinfo from ID ..., devicestatus from ID ..., message CMD from ID\n"
      "sn N result R, recordinfo page from ID sn N sumnum S num K first B/E/T last B/E/T path P,\n"
      "recordinfo complete from ID sn N: S items, alarm from ID sn N priority P method M type T time T,\n"
      "presetquery from ID sn N num K, notify EVENT state STATE sumnum S items ID:EVENT,...,\n"
      "answer CODE to subscribe catalog from HOST:PORT expires N, command ok: LINE.\n");
}

}  // namespace

int main(int argc, char** argv) {
  tOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--query-on-register") {
      o.queryOnRegister = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--listen") {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        usage(stderr);
        return 2;
      }
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--id")
      o.id = v;
    else if (a == "--realm")
      o.realm = v;
    else if (a == "--pass")
      o.pass = v;
    else if (a == "--expires")
      o.expires = unsigned(std::strtoul(v.c_str(), nullptr, 10));
    else {
      std::fprintf(stderr, "dozivo-gb-sim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  parser_init();
  for (int l = TRACE_LEVEL0; l < END_TRACE_LEVEL; ++l) osip_trace_disable_level(osip_trace_level_t(l));
  tSim sim(o);
  if (!sim.open()) return 1;
  sim.run();
  return 0;
}
