// dozivo-onvif-sim: an ONVIF camera (device, media and PTZ services, and
// WS-Discovery answers) for tests and operators without cameras. Its video
// is an RTSP server named on the command line. See --help and README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Printed unchanged to stdout by --help or -h, which exits 0.
const char* kHelp = R"(usage: dozivo-onvif-sim --rtsp URL --user U --pass P [options]

An ONVIF camera: the device service (GetSystemDateAndTime, GetCapabilities,
GetServices, GetDeviceInformation), the media service (GetProfiles,
GetVideoSources, GetStreamUri) and the PTZ service (ContinuousMove, Stop,
GotoPreset, GetPresets, SetPreset) over HTTP SOAP 1.2 at /onvif/device_service,
/onvif/media_service and /onvif/ptz_service. Every call but
GetSystemDateAndTime needs a WS-Security UsernameToken with PasswordDigest
whose Created lies within the clock window of the simulator's clock; a wrong
user, digest, stale or replayed nonce gets the fault ter:NotAuthorized.

  --listen HOST:PORT     HTTP address (default 127.0.0.1:0; port 0 = any free one).
                         The first line on stdout is "listening HOST:PORT".
  --rtsp URL             what GetStreamUri answers for the main profile (profile_1, 1920x1080)
  --sub-rtsp URL         the same for the sub profile (profile_2, 640x360; default: --rtsp)
  --user U --pass P      the one account
  --discovery HOST:PORT  answer WS-Discovery Probes on this UDP address (port 0 = any;
                         then the second stdout line is "discovery HOST:PORT")
  --multicast            also join 239.255.255.250 on the discovery address's interface
  --name N               the name scope and device information model (default onvif-sim)
  --no-ptz               no PTZ service, no PTZ configuration in the profiles
  --clock-offset SEC     the simulator's clock runs SEC seconds ahead of the host's (may be negative)
  --clock-window SEC     accepted distance of Created from the simulator's clock (default 300)

Log lines on stderr (prefixed "onvif-sim: "): listening, discovery, "probe from IP:PORT answered",
"call ACTION from IP:PORT", "refused ACTION: REASON", "ContinuousMove PROFILE x=X y=Y z=Z",
"Stop PROFILE", "GotoPreset PROFILE TOKEN", "SetPreset PROFILE TOKEN NAME".
SIGINT, SIGTERM or "quit" on stdin end it.
)";

// Filled from the command line and copied into tCamera. discPort -1 means no discovery socket,
// since main opens one only for 0 or more; clockOffset is added to host time to form the simulator
// clock, and clockWindow is the largest accepted distance of Created from it, in seconds.
struct tOptions {
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;
  std::string rtsp, subRtsp, user, pass;
  std::string discHost;
  int discPort = -1;
  bool multicast = false;
  std::string name = "onvif-sim";
  bool ptz = true;
  long clockOffset = 0;
  long clockWindow = 300;
};

// The function-local mutex keeps lines from the HTTP, discovery and main threads from
// interleaving, and the flush after each line lets a reader of stderr see it at once.
void logLine(const std::string& s) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fprintf(stderr, "onvif-sim: %s\n", s.c_str());
  std::fflush(stderr);
}

// Escapes the four characters that matter in element text and double-quoted attributes; every
// attribute built in this file uses double quotes, so apostrophes pass through unchanged.
std::string esc(std::string_view t) {
  std::string o;
  for (char c : t) {
    if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else if (c == '&')
      o += "&amp;";
    else if (c == '"')
      o += "&quot;";
    else
      o += c;
  }
  return o;
}

// Returns the part after the first colon of the element name, so "s:Envelope", "soap:Envelope" and
// "Envelope" all give "Envelope"; namespace URIs are never compared.
std::string_view local(const pugi::xml_node& n) {
  std::string_view s = n.name();
  const size_t c = s.find(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// First element child whose local name matches, or an empty node. pugixml answers every lookup on
// an empty node with another empty node, so chained calls such as child(child(env, "Body"),
// "Probe") yield empty instead of failing when a level is absent.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local(c) == name) return c;
  return {};
}

std::string b64(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // +1; the string is then cut to the returned length. A 20-byte SHA-1 digest gives 4*7 = 28
  // characters.
  std::string o(4 * ((n + 2) / 3) + 1, '\0');
  o.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(o.data()), p, static_cast<int>(n))));
  return o;
}

bool unb64(const std::string& t, std::string& out) {
  if (t.empty() || t.size() % 4 || t.size() > 200) return false;
  out.assign(t.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, 3 per group, so one byte is dropped per
  // trailing '='; a 24-character nonce ending in "==" decodes to 18 - 2 = 16 bytes.
  for (size_t i = t.size(); i > 0 && t[i - 1] == '='; --i) --len;
  out.resize(len);
  return true;
}

time_t simNow(const tOptions& o) {
  return std::time(nullptr) + o.clockOffset;
}

// "2026-12-14T04:00:00Z" or with fractions / an offset of zero.
bool parseCreated(const std::string& t, time_t& out) {
  // sscanf reads only the six date and time fields; whatever follows the seconds is not examined,
  // and timegm reads the fields as UTC, rolling out-of-range values such as second 60 into the
  // next minute.
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  out = timegm(&tm);
  return true;
}

// Holds the camera state shared by every session: fo is read-only, base is set by main before the
// accept loop starts, and the nonce history and preset table are guarded by fm. handle() is the
// one public entry point.
class tCamera {
 public:
  explicit tCamera(tOptions o) : fo(std::move(o)) {
    // Tokens "1" to "3" exist from the start, which is why generated tokens begin at 4.
    for (int i = 1; i <= 3; ++i) fpresets[std::to_string(i)] = "preset " + std::to_string(i);
  }
  std::string base;  // http://HOST:PORT

  // (status, body) for one request.
  std::pair<http::status, std::string> handle(const std::string& body, const std::string& peer) {
    // Parses the body, takes the first element inside Body as the call, checks the WS-Security
    // token for every action but GetSystemDateAndTime, and passes the call to answer().
    pugi::xml_document doc;
    // A document pugixml cannot parse gets a Receiver fault, which fault() sends as HTTP 500.
    if (!doc.load_buffer(body.data(), body.size())) return fault(false, "ter:WellFormed", "not XML", "?");
    const pugi::xml_node env = child(doc, "Envelope");
    pugi::xml_node call;
    // With no Envelope or Body the chained lookups give an empty node, the loop does nothing, and
    // the request ends in the "no SOAP body" fault.
    for (pugi::xml_node c = child(env, "Body").first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) {
        call = c;
        break;
      }
    if (!call) return fault(false, "ter:WellFormed", "no SOAP body", "?");
    const std::string action(local(call));
    logLine("call " + action + " from " + peer);
    // The time query stays open so a client can read the simulator clock, offset included, before
    // it builds a Created value that must fall inside the window.
    if (action != "GetSystemDateAndTime") {
      const std::string why = checkToken(child(env, "Header"));
      if (!why.empty()) {
        logLine("refused " + action + ": " + why);
        // The client always gets the same NotAuthorized text with HTTP 400; the specific reason
        // appears only in the log.
        return fault(true, "ter:NotAuthorized", "Sender not authorized", action);
      }
    }
    return answer(action, call);
  }

 private:
  tOptions fo;
  std::mutex fm;
  // Together the deque and set remember the last 1000 accepted nonce texts: the deque keeps
  // arrival order for eviction, the set answers lookups, and both hold the same entries.
  std::deque<std::string> fnonces;
  std::set<std::string> fnonceSet;
  // An ordered map, so GetPresets lists tokens in string order, e.g. "1", "10", "2".
  std::map<std::string, std::string> fpresets;  // token -> name
  int fnextPreset = 4;

  // Returns an empty string on success, otherwise a reason for the log. Checks run as token
  // present, digest type, nonce and Created syntax, clock window, digest, and only then replay, so
  // a request failing any earlier check never records its nonce.
  std::string checkToken(const pugi::xml_node& header) {
    const pugi::xml_node tok = child(child(header, "Security"), "UsernameToken");
    if (!tok) return "no UsernameToken";
    const std::string user = child(tok, "Username").text().get();
    const pugi::xml_node pw = child(tok, "Password");
    const std::string type = pw.attribute("Type").value();
    // Any Type containing "#PasswordDigest" passes; a plain-text password type is refused here.
    if (type.find("#PasswordDigest") == std::string::npos) return "not a PasswordDigest";
    const std::string digest = pw.text().get();
    const std::string nonceText = child(tok, "Nonce").text().get();
    const std::string created = child(tok, "Created").text().get();
    std::string nonce;
    if (!unb64(nonceText, nonce)) return "bad nonce";
    time_t when = 0;
    if (!parseCreated(created, when)) return "bad Created";
    // Positive when Created is ahead of the simulator clock. With --clock-offset 100 and Created
    // stamped from the host clock, skew is -100, inside the default window of 300.
    const long skew = static_cast<long>(when - simNow(fo));
    if (std::labs(skew) > fo.clockWindow) return "Created " + std::to_string(skew) + " s off the clock";
    // The expected digest is Base64(SHA-1(decoded nonce bytes + Created text + password)), with
    // Created hashed exactly as received.
    const std::string all = nonce + created + fo.pass;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
    // Wrong user and wrong digest give the same reason, so the log does not tell which one failed.
    if (user != fo.user || digest != b64(md, sizeof md)) return "wrong user or password";
    std::lock_guard lock(fm);
    // Replays are keyed by the nonce's Base64 text, not by its decoded bytes.
    if (fnonceSet.count(nonceText)) return "nonce used before";
    fnonceSet.insert(nonceText);
    fnonces.push_back(nonceText);
    // Keeps the history bounded: the 1001st accepted nonce evicts the oldest, which is then no
    // longer remembered.
    if (fnonces.size() > 1000) {
      fnonceSet.erase(fnonces.front());
      fnonces.pop_front();
    }
    return {};
  }

  // Wraps a body in a SOAP 1.2 envelope declaring the env, tt, tds, trt, tptz and ter prefixes;
  // every answer and fault body in this class uses only these.
  static std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
           "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
           "xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>" +
           body + "</env:Body></env:Envelope>";
  }

  // sender selects env:Sender with HTTP 400, otherwise env:Receiver with HTTP 500. Only reason is
  // escaped, as sub is always a fixed literal here; the unnamed last parameter is ignored.
  static std::pair<http::status, std::string> fault(bool sender, const std::string& sub, const std::string& reason,
                                                    const std::string&) {
    return {sender ? http::status::bad_request : http::status::internal_server_error,
            envelope(std::string("<env:Fault><env:Code><env:Value>") + (sender ? "env:Sender" : "env:Receiver") +
                     "</env:Value><env:Subcode><env:Value>" + sub +
                     "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + esc(reason) +
                     "</env:Text></env:Reason></env:Fault>")};
  }

  static std::pair<http::status, std::string> ok(const std::string& body) { return {http::status::ok, envelope(body)}; }

  static std::string fmt(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
  }

  // n == 1 gives the main profile (1920x1080, bitrate 4096); any other n gives the sub profile
  // (640x360, 512). Both reference the same vsc_1 and, with PTZ on, the same ptz_1, hence their
  // UseCount of 2.
  std::string profile(int n) const {
    const bool main = n == 1;
    const std::string w = main ? "1920" : "640", h = main ? "1080" : "360";
    std::string p = "<trt:Profiles token=\"profile_" + std::to_string(n) + "\" fixed=\"true\"><tt:Name>" +
                    (main ? "main" : "sub") +
                    "</tt:Name><tt:VideoSourceConfiguration token=\"vsc_1\"><tt:Name>vsc_1</tt:Name>"
                    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>vs_1</tt:SourceToken>"
                    "<tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"/></tt:VideoSourceConfiguration>"
                    "<tt:VideoEncoderConfiguration token=\"vec_" +
                    std::to_string(n) + "\"><tt:Name>vec_" + std::to_string(n) +
                    "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>" +
                    w + "</tt:Width><tt:Height>" + h +
                    "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl>"
                    "<tt:FrameRateLimit>25</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
                    "<tt:BitrateLimit>" +
                    std::string(main ? "4096" : "512") +
                    "</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>50</tt:GovLength>"
                    "<tt:H264Profile>Main</tt:H264Profile></tt:H264><tt:SessionTimeout>PT60S</tt:SessionTimeout>"
                    "</tt:VideoEncoderConfiguration>";
    if (fo.ptz)
      p += "<tt:PTZConfiguration token=\"ptz_1\"><tt:Name>ptz_1</tt:Name><tt:UseCount>2</tt:UseCount>"
           "<tt:NodeToken>ptznode_1</tt:NodeToken></tt:PTZConfiguration>";
    return p + "</trt:Profiles>";
  }

  // A missing node or attribute reads as 0, so a ContinuousMove without Zoom carries zoom speed 0.
  static float attrF(const pugi::xml_node& n, const char* a) { return n.attribute(a).as_float(0); }

  // Dispatches on the call's local name. ProfileToken is read once from the call's direct children
  // and is empty when absent; actions that do not need it ignore it.
  std::pair<http::status, std::string> answer(const std::string& action, const pugi::xml_node& call) {
    const std::string profileTok = child(call, "ProfileToken").text().get();
    if (action == "GetSystemDateAndTime") {
      // Uses the simulator clock, so --clock-offset shows here; the answer always states manual
      // time in UTC.
      const time_t now = simNow(fo);
      std::tm tm{};
      gmtime_r(&now, &tm);
      char b[512];
      std::snprintf(b, sizeof b,
                    "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual"
                    "</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0"
                    "</tt:TZ></tt:TimeZone><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
                    "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>"
                    "<tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
                    "</tds:GetSystemDateAndTimeResponse>",
                    tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      return ok(b);
    }
    if (action == "GetCapabilities") {
      std::string c = "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + base +
                      "/onvif/device_service</tt:XAddr></tt:Device><tt:Media><tt:XAddr>" + base +
                      "/onvif/media_service</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false"
                      "</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
                      "</tt:StreamingCapabilities></tt:Media>";
      if (fo.ptz) c += "<tt:PTZ><tt:XAddr>" + base + "/onvif/ptz_service</tt:XAddr></tt:PTZ>";
      return ok(c + "</tds:Capabilities></tds:GetCapabilitiesResponse>");
    }
    if (action == "GetServices") {
      auto svc = [&](const char* ns, const char* path, int major, int minor) {
        return std::string("<tds:Service><tds:Namespace>") + ns + "</tds:Namespace><tds:XAddr>" + base + path +
               "</tds:XAddr><tds:Version><tt:Major>" + std::to_string(major) + "</tt:Major><tt:Minor>" +
               std::to_string(minor) + "</tt:Minor></tds:Version></tds:Service>";
      };
      std::string s = "<tds:GetServicesResponse>" +
                      svc("http://www.onvif.org/ver10/device/wsdl", "/onvif/device_service", 2, 60) +
                      svc("http://www.onvif.org/ver10/media/wsdl", "/onvif/media_service", 2, 60);
      if (fo.ptz) s += svc("http://www.onvif.org/ver20/ptz/wsdl", "/onvif/ptz_service", 2, 60);
      return ok(s + "</tds:GetServicesResponse>");
    }
    if (action == "GetDeviceInformation")
      return ok("<tds:GetDeviceInformationResponse><tds:Manufacturer>dozivo</tds:Manufacturer><tds:Model>" +
                esc(fo.name) +
                "</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion><tds:SerialNumber>SIM0001"
                "</tds:SerialNumber><tds:HardwareId>onvif-sim</tds:HardwareId></tds:GetDeviceInformationResponse>");
    if (action == "GetVideoSources")
      return ok(
          "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"vs_1\"><tt:Framerate>25</tt:Framerate>"
          "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
          "</trt:VideoSources></trt:GetVideoSourcesResponse>");
    if (action == "GetProfiles")
      return ok("<trt:GetProfilesResponse>" + profile(1) + profile(2) + "</trt:GetProfilesResponse>");
    if (action == "GetProfile") {
      if (profileTok != "profile_1" && profileTok != "profile_2")
        return fault(true, "ter:NoProfile", "no such profile", action);
      return ok("<trt:GetProfileResponse>" + profile(profileTok == "profile_1" ? 1 : 2) + "</trt:GetProfileResponse>");
    }
    if (action == "GetStreamUri") {
      if (profileTok != "profile_1" && profileTok != "profile_2")
        return fault(true, "ter:NoProfile", "no such profile", action);
      // profile_1 always gets --rtsp; profile_2 gets --sub-rtsp, or --rtsp when that was not
      // given.
      const std::string uri = profileTok == "profile_1" || fo.subRtsp.empty() ? fo.rtsp : fo.subRtsp;
      return ok("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + esc(uri) +
                "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
                "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>");
    }
    // The PTZ test comes before the token test, so with --no-ptz a PTZ call gets
    // ActionNotSupported (HTTP 500) even with an unknown profile token.
    const bool ptzCall = action == "ContinuousMove" || action == "Stop" || action == "GotoPreset" ||
                         action == "GetPresets" || action == "SetPreset";
    if (ptzCall && !fo.ptz) return fault(false, "ter:ActionNotSupported", "Optional Action Not Implemented", action);
    if (ptzCall && profileTok != "profile_1" && profileTok != "profile_2")
      return fault(true, "ter:NoProfile", "no such profile", action);
    if (action == "ContinuousMove") {
      const pugi::xml_node v = child(call, "Velocity");
      const pugi::xml_node pt = child(v, "PanTilt"), z = child(v, "Zoom");
      const float x = attrF(pt, "x"), y = attrF(pt, "y"), zz = attrF(z, "x");
      // Each component must lie in [-1, 1]; x=1.5 or a zoom of -2 gets InvalidArgVal and nothing
      // is logged as a move.
      if (std::fabs(x) > 1 || std::fabs(y) > 1 || std::fabs(zz) > 1)
        return fault(true, "ter:InvalidArgVal", "velocity out of range", action);
      logLine("ContinuousMove " + profileTok + " x=" + fmt(x) + " y=" + fmt(y) + " z=" + fmt(zz));
      return ok("<tptz:ContinuousMoveResponse/>");
    }
    if (action == "Stop") {
      logLine("Stop " + profileTok);
      return ok("<tptz:StopResponse/>");
    }
    // Held until answer() returns, covering every read and write of fpresets and fnextPreset
    // below, including the final unsupported-action fault.
    std::lock_guard lock(fm);
    if (action == "GetPresets") {
      std::string s = "<tptz:GetPresetsResponse>";
      for (const auto& [tok, name] : fpresets)
        s += "<tptz:Preset token=\"" + esc(tok) + "\"><tt:Name>" + esc(name) + "</tt:Name></tptz:Preset>";
      return ok(s + "</tptz:GetPresetsResponse>");
    }
    if (action == "GotoPreset") {
      const std::string tok = child(call, "PresetToken").text().get();
      // Only the token's existence is checked; the move itself is just a log line.
      if (!fpresets.count(tok)) return fault(true, "ter:NoToken", "no such preset", action);
      logLine("GotoPreset " + profileTok + " " + tok);
      return ok("<tptz:GotoPresetResponse/>");
    }
    if (action == "SetPreset") {
      std::string tok = child(call, "PresetToken").text().get();
      const std::string name = std::string(child(call, "PresetName").text().get()).substr(0, 64);
      // A given token must already exist and then updates that preset; an empty token creates a
      // new one. The limit of 100 applies only to creation, and with the three initial presets the
      // first SetPreset without a token gets "4".
      if (!tok.empty() && !fpresets.count(tok)) return fault(true, "ter:NoToken", "no such preset", action);
      if (tok.empty()) {
        if (fpresets.size() >= 100) return fault(false, "ter:TooManyPresets", "preset table full", action);
        tok = std::to_string(fnextPreset++);
      }
      // An empty name becomes "preset TOKEN", like the initial presets.
      fpresets[tok] = name.empty() ? "preset " + tok : name;
      logLine("SetPreset " + profileTok + " " + tok + " " + fpresets[tok]);
      return ok("<tptz:SetPresetResponse><tptz:PresetToken>" + esc(tok) +
                "</tptz:PresetToken></tptz:SetPresetResponse>");
    }
    return fault(false, "ter:ActionNotSupported", "Optional Action Not Implemented", action);
  }
};

// One HTTP connection: requests one after the other, 30 s idle at most.
class tSession : public std::enable_shared_from_this<tSession> {
 public:
  // The peer text is built once for the log; "?" when the socket has no readable remote endpoint.
  tSession(tcp::socket s, tCamera& cam) : fstream(std::move(s)), fcam(cam) {
    beast::error_code ec;
    const auto ep = fstream.socket().remote_endpoint(ec);
    fpeer = ec ? "?" : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // Each async handler captures a shared_ptr to this session, which keeps it alive; once a handler
  // returns without starting another read or write, the last reference drops and the session and
  // its socket are destroyed.
  void start() { read(); }

 private:
  beast::tcp_stream fstream;
  tCamera& fcam;
  std::string fpeer;
  beast::flat_buffer fbuf;
  // A Beast parser handles one message, so read() emplaces a fresh one for every request on the
  // connection.
  std::optional<http::request_parser<http::string_body>> fparser;
  http::response<http::string_body> fres;

  void read() {
    fparser.emplace();
    // A body over 256 KiB makes async_read fail, and the session ends without an answer.
    fparser->body_limit(256 * 1024);
    // The deadline is set anew before each read, so an idle keep-alive connection is dropped after
    // 30 s.
    fstream.expires_after(std::chrono::seconds(30));
    http::async_read(fstream, fbuf, *fparser, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->serve();
    });
  }
  void serve() {
    const auto& req = fparser->get();
    // Resetting the response drops headers and body left from the previous request on this
    // connection.
    fres = {};
    fres.version(req.version());
    fres.keep_alive(req.keep_alive());
    // Only POST reaches the camera; other methods get 405 with an empty body.
    if (req.method() != http::verb::post) {
      fres.result(http::status::method_not_allowed);
    } else {
      auto [st, body] = fcam.handle(req.body(), fpeer);
      fres.result(st);
      fres.set(http::field::content_type, "application/soap+xml; charset=utf-8");
      fres.body() = std::move(body);
    }
    fres.set(http::field::server, "dozivo-onvif-sim");
    fres.prepare_payload();
    http::async_write(fstream, fres, [self = shared_from_this()](beast::error_code ec, size_t) {
      // The connection is shut down after a write error or when the request did not ask for
      // keep-alive; otherwise the next request is read.
      if (ec || !self->fres.keep_alive()) {
        beast::error_code ignored;
        self->fstream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->read();
    });
  }
};

// Re-arms itself after every completion; only operation_aborted ends the chain, while other accept
// errors are skipped and the next accept is started.
void acceptLoop(tcp::acceptor& acc, tCamera& cam) {
  acc.async_accept([&acc, &cam](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<tSession>(std::move(s), cam)->start();
    acceptLoop(acc, cam);
  });
}

// Builds the ProbeMatches reply. RelatesTo echoes the probe's MessageID so the prober can pair
// answer and question; the reply's own MessageID is made from the current time and process ID.
std::string probeMatch(const std::string& relatesTo, const std::string& endpoint, const std::string& xaddr,
                       const std::string& name) {
  std::string n;
  // The name goes into a scope URI, so every byte other than letters, digits, '-', '_' and '.' is
  // percent-encoded: "my cam" becomes "my%20cam".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      n += static_cast<char>(c);
    } else {
      // Room for the three characters "%XX" and the terminating NUL.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      n += b;
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header>"
         "<a:MessageID>urn:uuid:" +
         std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid()) + "</a:MessageID><a:RelatesTo>" +
         esc(relatesTo) +
         "</a:RelatesTo><a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action></s:Header><s:Body>"
         "<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>" +
         esc(endpoint) +
         "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>"
         "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/Profile/Streaming "
         "onvif://www.onvif.org/name/" +
         n + " onvif://www.onvif.org/hardware/onvif-sim</d:Scopes><d:XAddrs>" + esc(xaddr) +
         "/onvif/device_service</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>"
         "</d:ProbeMatches></s:Body></s:Envelope>";
}

// Runs until stop is set, which the 200 ms poll timeout notices within that time. A datagram that
// parses as a Probe asking for NetworkVideoTransmitter, or for no type at all, is answered by
// unicast to its sender's address.
void discoveryLoop(int fd, const std::atomic<bool>& stop, const std::string& endpoint, const std::string& xaddr,
                   const std::string& name) {
  // 64 KiB holds any IPv4 UDP datagram in full.
  std::string buf(65536, '\0');
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    const std::string from = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    pugi::xml_document doc;
    if (!doc.load_buffer(buf.data(), static_cast<size_t>(n))) {
      logLine("datagram from " + from + " is no XML");
      continue;
    }
    const pugi::xml_node env = child(doc, "Envelope");
    const pugi::xml_node probe = child(child(env, "Body"), "Probe");
    // XML that is not a Probe, such as another device's ProbeMatches, is ignored without a log
    // line.
    if (!probe) continue;
    const std::string types = child(probe, "Types").text().get();
    // A substring test, so any prefix works: "dn:NetworkVideoTransmitter" and "tds:Device
    // NetworkVideoTransmitter" both match.
    if (!types.empty() && types.find("NetworkVideoTransmitter") == std::string::npos) continue;
    const std::string id = child(child(env, "Header"), "MessageID").text().get();
    const std::string reply = probeMatch(id.substr(0, 200), endpoint, xaddr, name);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
    logLine("probe from " + from + " answered");
  }
}

bool splitHostPort(const std::string& t, std::string& host, int& port) {
  const size_t c = t.rfind(':');
  if (c == std::string::npos) return false;
  host = t.substr(0, c);
  try {
    size_t used = 0;
    port = std::stoi(t.substr(c + 1), &used);
    return used == t.size() - c - 1 && port >= 0 && port <= 65535 && !host.empty();
  } catch (...) {
    return false;
  }
}

int usage(const std::string& m) {
  std::fprintf(stderr, "dozivo-onvif-sim: %s (see --help)\n", m.c_str());
  return 2;
}

}  // namespace

// Parses options, binds the HTTP acceptor and the optional discovery socket, prints the addresses,
// then serves HTTP, discovery and stdin on their own threads while the main thread waits for
// SIGINT or SIGTERM and then joins them.
int main(int argc, char** argv) {
  tOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value; when none is left it returns false and the
    // option falls through to the final else.
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--listen" && next(v)) {
      if (!splitHostPort(v, o.listenHost, o.listenPort)) return usage("bad --listen " + v);
    } else if (a == "--rtsp" && next(v)) {
      o.rtsp = v;
    } else if (a == "--sub-rtsp" && next(v)) {
      o.subRtsp = v;
    } else if (a == "--user" && next(v)) {
      o.user = v;
    } else if (a == "--pass" && next(v)) {
      o.pass = v;
    } else if (a == "--discovery" && next(v)) {
      if (!splitHostPort(v, o.discHost, o.discPort)) return usage("bad --discovery " + v);
    } else if (a == "--multicast") {
      o.multicast = true;
    } else if (a == "--name" && next(v)) {
      o.name = v.substr(0, 64);
    } else if (a == "--no-ptz") {
      o.ptz = false;
    } else if (a == "--clock-offset" && next(v)) {
      // strtol has no error check here: "abc" gives 0 and "5m" gives 5; the same holds for
      // --clock-window below.
      o.clockOffset = std::strtol(v.c_str(), nullptr, 10);
    } else if (a == "--clock-window" && next(v)) {
      o.clockWindow = std::strtol(v.c_str(), nullptr, 10);
    } else {
      return usage("unknown or incomplete option " + a);
    }
  }
  if (o.rtsp.rfind("rtsp://", 0) != 0) return usage("--rtsp rtsp://… is required");
  if (o.user.empty()) return usage("--user is required");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before any thread starts so all threads inherit the mask and only sigwait below takes
  // the signals.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  asio::io_context io;
  tcp::acceptor acc(io);
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address(o.listenHost, ec), static_cast<uint16_t>(o.listenPort));
  // An unparsable host is a usage error with exit 2; open, bind or listen failures below exit with
  // 1.
  if (ec) return usage("bad listen host " + o.listenHost);
  acc.open(ep.protocol(), ec);
  // Lets a restarted simulator bind a port whose old connections are still in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(64, ec);
  if (ec) {
    std::fprintf(stderr, "dozivo-onvif-sim: cannot listen on %s:%d: %s\n", o.listenHost.c_str(), o.listenPort,
                 ec.message().c_str());
    return 1;
  }
  const int port = acc.local_endpoint().port();
  const std::string hostPort = o.listenHost + ":" + std::to_string(port);
  tCamera cam(o);
  // Advertised exactly as given with --listen, so clients are sent to listenHost rather than to
  // the address they connected to.
  cam.base = "http://" + hostPort;

  int udp = -1;
  std::string discAt;
  if (o.discPort >= 0) {
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.discPort));
    // Only an IPv4 literal is accepted for the discovery address.
    if (inet_pton(AF_INET, o.discHost.c_str(), &a.sin_addr) != 1 ||
        ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "dozivo-onvif-sim: cannot bind discovery %s:%d\n", o.discHost.c_str(), o.discPort);
      return 1;
    }
    if (o.multicast) {
      ip_mreq m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      // Joins the group on the interface of the bound address; a failed join is only logged and
      // unicast probes are still answered.
      m.imr_interface = a.sin_addr;
      if (setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        logLine(std::string("multicast join failed: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    // Reads back the bound port, needed when --discovery gave port 0.
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    discAt = o.discHost + ":" + std::to_string(ntohs(a.sin_port));
  }

  std::printf("listening %s\n", hostPort.c_str());
  if (!discAt.empty()) std::printf("discovery %s\n", discAt.c_str());
  std::fflush(stdout);
  logLine("listening " + hostPort);
  if (!discAt.empty()) logLine("discovery " + discAt);

  std::atomic<bool> stop{false};
  // The first accept is queued before io.run() starts, so the context has pending work; with none,
  // run() would return at once.
  acceptLoop(acc, cam);
  std::thread net([&] { io.run(); });
  std::thread disc;
  if (udp >= 0)
    disc = std::thread([&] {
      // The endpoint's last group is 100000000000 + the HTTP port, always 12 digits: port 8080
      // gives ...-100000008080.
      discoveryLoop(udp, stop, "urn:uuid:5a1e0000-0000-4000-8000-" + std::to_string(100000000000LL + port), cam.base,
                    o.name);
    });
  // stdin is polled, so the reader ends with the rest.
  std::thread input([&] {
    std::string line;
    char c = 0;
    // Reads one byte at a time so the poll timeout keeps the stop check live; lines are capped at
    // 256 characters, only "quit" acts, by raising SIGTERM for sigwait, and end of stdin ends this
    // thread alone.
    while (!stop) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (::read(0, &c, 1) != 1) break;  // end of stdin is not an exit
      if (c != '\n') {
        if (line.size() < 256) line += c;
        continue;
      }
      if (line == "quit") kill(getpid(), SIGTERM);
      line.clear();
    }
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  // Sets stop for the polling threads, makes io.run() return and joins it, joins discovery before
  // closing its socket so recvfrom never works on a closed descriptor, then joins the stdin
  // reader, which sees stop within 200 ms.
  stop = true;
  io.stop();
  net.join();
  if (disc.joinable()) disc.join();
  if (udp >= 0) ::close(udp);
  input.join();
  return 0;
}
