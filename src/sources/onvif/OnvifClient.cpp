#include "sources/onvif/OnvifClient.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <pugixml.hpp>

namespace dozivo::sources {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kPtzNs = "http://www.onvif.org/ver20/ptz/wsdl";
constexpr const char* kSchemaNs = "http://www.onvif.org/ver10/schema";

struct tUrl {
  std::string host, port, target;
};

std::optional<tUrl> splitUrl(const std::string& url) {
  constexpr std::string_view kHttp = "http://";
  if (url.size() > 2048 || url.compare(0, kHttp.size(), kHttp) != 0) return std::nullopt;
  const std::string rest = url.substr(kHttp.size());
  const size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  tUrl u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (hostport.find('@') != std::string::npos) return std::nullopt;  // no credentials in addresses
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = hostport.substr(1, close - 1);
    u.port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "80";
  } else {
    const size_t colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    u.port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
  }
  if (u.host.empty() || u.port.empty() || u.port.size() > 5 ||
      !std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return u;
}

int intOf(const pugi::xml_node& n) {
  int v = 0;
  const std::string_view t = n.text().get();
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::string fmtFloat(float v) {
  char buf[32];
  const float c = std::clamp(v, -1.0F, 1.0F);
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(std::round(c * 1000.0F) / 1000.0F));
  return buf;
}

// The answer's body element, or an error naming the call.
std::string parseAnswer(const std::string& call, const std::string& text, pugi::xml_document& doc,
                        pugi::xml_node& body) {
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default))
    return "ONVIF: " + call + ": the answer is no XML";
  body = bodyElement(doc);
  if (!body) return "ONVIF: " + call + ": the answer has no SOAP body";
  return {};
}

}  // namespace

void pickStreamProfiles(const std::vector<tOnvifProfile>& profiles, int& main, int& sub) {
  main = sub = -1;
  std::vector<int> video;
  for (size_t i = 0; i < profiles.size(); ++i)
    if (profiles[i].encoding == "H264" || profiles[i].encoding == "H265") video.push_back(static_cast<int>(i));
  // Stable: of two profiles of one size, the device's first is main.
  std::stable_sort(video.begin(), video.end(), [&](int a, int b) {
    return int64_t{profiles[a].width} * profiles[a].height > int64_t{profiles[b].width} * profiles[b].height;
  });
  if (!video.empty()) main = video[0];
  if (video.size() > 1) sub = video[1];
}

tOnvifClient::tOnvifClient(std::string deviceXaddr, std::string user, std::string password,
                           std::chrono::milliseconds timeout)
    : fdevice(std::move(deviceXaddr)), fuser(std::move(user)), fpass(std::move(password)), ftimeout(timeout) {}

tOnvifClient::~tOnvifClient() {
  std::fill(fpass.begin(), fpass.end(), '\0');
}

std::string tOnvifClient::call(const std::string& action, const std::string& address, const std::string& body,
                               std::string& answer, bool authenticate) {
  answer.clear();
  const auto url = splitUrl(address);
  if (!url) return "ONVIF: " + action + ": unusable service address \"" + address.substr(0, 200) + "\"";
  const std::string where = url->host + ":" + url->port;
  const auto created = std::chrono::system_clock::now() + foffset;
  const std::string envelope = soapEnvelope(body, authenticate ? fuser : std::string(), fpass, created);

  asio::io_context io;
  beast::tcp_stream stream(io);
  tcp::resolver resolver(io);
  beast::flat_buffer buffer;
  http::request<http::string_body> req{http::verb::post, url->target, 11};
  req.set(http::field::host, url->host + (url->port == "80" ? "" : ":" + url->port));
  // The action is the body element's namespace and name.
  std::string ns;
  if (const size_t at = body.find("xmlns=\""); at != std::string::npos)
    ns = body.substr(at + 7, body.find('"', at + 7) - at - 7);
  req.set(http::field::content_type, "application/soap+xml; charset=utf-8; action=\"" + ns + "/" + action + "\"");
  req.set(http::field::connection, "close");
  req.body() = envelope;
  req.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(kOnvifMaxResponse);
  parser.header_limit(16 * 1024);

  beast::error_code failed;
  std::string stage = "connect";
  stream.expires_after(ftimeout);
  resolver.async_resolve(url->host, url->port, [&](beast::error_code ec, const tcp::resolver::results_type& r) {
    if (ec) {
      failed = ec;
      stage = "resolve";
      return;
    }
    stream.async_connect(r, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        failed = ec2;
        return;
      }
      stage = "send";
      http::async_write(stream, req, [&](beast::error_code ec3, size_t) {
        if (ec3) {
          failed = ec3;
          return;
        }
        stage = "answer";
        http::async_read(stream, buffer, parser, [&](beast::error_code ec4, size_t) { failed = ec4; });
      });
    });
  });
  io.run();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (failed) {
    if (failed == beast::error::timeout) return "ONVIF: " + action + ": no " + stage + " from " + where + " in time";
    if (failed == http::error::body_limit)
      return "ONVIF: " + action + ": the answer of " + where + " is over " + std::to_string(kOnvifMaxResponse) +
             " bytes";
    return "ONVIF: " + action + ": " + stage + " " + where + ": " + failed.message();
  }
  const auto& res = parser.get();
  answer = res.body();
  if (const auto fault = parseSoapFault(answer)) return faultText(action, *fault);
  if (res.result() != http::status::ok) {
    std::string out = "ONVIF: " + action + ": HTTP " + std::to_string(res.result_int()) + " from " + where;
    if (res.result() == http::status::unauthorized) out += " (the device wants HTTP authentication)";
    answer.clear();
    return out;
  }
  return {};
}

std::string tOnvifClient::syncClock() {
  std::string text;
  const std::string body = std::string("<GetSystemDateAndTime xmlns=\"") + kDeviceNs + "\"/>";
  // Unauthenticated first, as it is meant; some devices want the token even here.
  std::string err = call("GetSystemDateAndTime", fdevice, body, text, false);
  if (!err.empty() && err.find("NotAuthorized") != std::string::npos)
    err = call("GetSystemDateAndTime", fdevice, body, text, true);
  if (!err.empty()) return err;
  pugi::xml_document doc;
  pugi::xml_node res;
  if (std::string e = parseAnswer("GetSystemDateAndTime", text, doc, res); !e.empty()) return e;
  const pugi::xml_node utc = descendantNamed(res, "UTCDateTime");
  if (!utc) return "ONVIF: GetSystemDateAndTime: the answer has no UTCDateTime";
  const pugi::xml_node t = childNamed(utc, "Time"), d = childNamed(utc, "Date");
  std::tm tm{};
  tm.tm_year = intOf(childNamed(d, "Year")) - 1900;
  tm.tm_mon = intOf(childNamed(d, "Month")) - 1;
  tm.tm_mday = intOf(childNamed(d, "Day"));
  tm.tm_hour = intOf(childNamed(t, "Hour"));
  tm.tm_min = intOf(childNamed(t, "Minute"));
  tm.tm_sec = intOf(childNamed(t, "Second"));
  if (tm.tm_year < 70 || tm.tm_year > 1100 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return "ONVIF: GetSystemDateAndTime: the device's date is not valid";
  const std::time_t device = timegm(&tm);
  const std::time_t ours = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  foffset = std::chrono::seconds(device - ours);
  return {};
}

std::string tOnvifClient::loadServices() {
  std::string text;
  const std::string services = std::string("<GetServices xmlns=\"") + kDeviceNs +
                               "\"><IncludeCapability>false</IncludeCapability></GetServices>";
  std::string err = call("GetServices", fdevice, services, text);
  if (err.empty()) {
    pugi::xml_document doc;
    pugi::xml_node res;
    if (std::string e = parseAnswer("GetServices", text, doc, res); !e.empty()) return e;
    for (pugi::xml_node s = res.first_child(); s; s = s.next_sibling()) {
      if (localName(s) != "Service") continue;
      const std::string ns = childNamed(s, "Namespace").text().get();
      const std::string x = childNamed(s, "XAddr").text().get();
      if (ns == kMediaNs) fmedia = x;
      if (ns == kPtzNs) fptz = x;
    }
    if (!fmedia.empty()) return {};
  } else if (err.find("NotAuthorized") != std::string::npos) {
    return err;
  }
  // Older devices answer only GetCapabilities.
  const std::string caps =
      std::string("<GetCapabilities xmlns=\"") + kDeviceNs + "\"><Category>All</Category></GetCapabilities>";
  if (std::string e = call("GetCapabilities", fdevice, caps, text); !e.empty()) return e;
  pugi::xml_document doc;
  pugi::xml_node res;
  if (std::string e = parseAnswer("GetCapabilities", text, doc, res); !e.empty()) return e;
  const pugi::xml_node c = descendantNamed(res, "Capabilities");
  fmedia = childNamed(childNamed(c, "Media"), "XAddr").text().get();
  fptz = childNamed(childNamed(c, "PTZ"), "XAddr").text().get();
  if (fmedia.empty()) return "ONVIF: the device offers no media service";
  return {};
}

std::string tOnvifClient::getProfiles(std::vector<tOnvifProfile>& out) {
  out.clear();
  if (fmedia.empty()) return "ONVIF: GetProfiles: no media service address (loadServices first)";
  std::string text;
  if (std::string e = call("GetProfiles", fmedia, std::string("<GetProfiles xmlns=\"") + kMediaNs + "\"/>", text);
      !e.empty())
    return e;
  pugi::xml_document doc;
  pugi::xml_node res;
  if (std::string e = parseAnswer("GetProfiles", text, doc, res); !e.empty()) return e;
  for (pugi::xml_node p = res.first_child(); p && out.size() < kOnvifMaxProfiles; p = p.next_sibling()) {
    if (localName(p) != "Profiles") continue;
    tOnvifProfile one;
    one.token = std::string(p.attribute("token").value()).substr(0, 64);
    if (one.token.empty()) continue;
    one.name = std::string(childNamed(p, "Name").text().get()).substr(0, 64);
    const pugi::xml_node enc = childNamed(p, "VideoEncoderConfiguration");
    one.encoding = std::string(childNamed(enc, "Encoding").text().get()).substr(0, 16);
    const pugi::xml_node r = childNamed(enc, "Resolution");
    one.width = std::clamp(intOf(childNamed(r, "Width")), 0, 65535);
    one.height = std::clamp(intOf(childNamed(r, "Height")), 0, 65535);
    one.ptz = static_cast<bool>(childNamed(p, "PTZConfiguration"));
    out.push_back(std::move(one));
  }
  return {};
}

std::string tOnvifClient::getStreamUri(const std::string& profile, std::string& uri) {
  uri.clear();
  std::string text;
  const std::string body = std::string("<GetStreamUri xmlns=\"") + kMediaNs + "\"><StreamSetup><Stream xmlns=\"" +
                           kSchemaNs + "\">RTP-Unicast</Stream><Transport xmlns=\"" + kSchemaNs +
                           "\"><Protocol>RTSP</Protocol></Transport></StreamSetup><ProfileToken>" + xmlEscape(profile) +
                           "</ProfileToken></GetStreamUri>";
  if (std::string e = call("GetStreamUri", fmedia, body, text); !e.empty()) return e;
  pugi::xml_document doc;
  pugi::xml_node res;
  if (std::string e = parseAnswer("GetStreamUri", text, doc, res); !e.empty()) return e;
  uri = childNamed(childNamed(res, "MediaUri"), "Uri").text().get();
  if (uri.rfind("rtsp://", 0) != 0 || uri.size() > 2048) {
    uri.clear();
    return "ONVIF: GetStreamUri: the answer has no rtsp:// address for " + profile;
  }
  return {};
}

std::string tOnvifClient::streams(tOnvifStreams& out) {
  out = {};
  if (std::string e = syncClock(); !e.empty()) return e;
  if (std::string e = loadServices(); !e.empty()) return e;
  std::vector<tOnvifProfile> profiles;
  if (std::string e = getProfiles(profiles); !e.empty()) return e;
  int main = -1, sub = -1;
  pickStreamProfiles(profiles, main, sub);
  if (main < 0) return "ONVIF: the device has no H.264 or H.265 profile";
  out.mainProfile = profiles[main].token;
  if (std::string e = getStreamUri(out.mainProfile, out.mainUri); !e.empty()) return e;
  if (sub >= 0) {
    out.subProfile = profiles[sub].token;
    if (std::string e = getStreamUri(out.subProfile, out.subUri); !e.empty()) return e;
  }
  return {};
}

std::string tOnvifClient::continuousMove(const std::string& profile, tOnvifVelocity v) {
  if (fptz.empty()) return "ONVIF: ContinuousMove: the device offers no PTZ";
  std::string text;
  const std::string body = std::string("<ContinuousMove xmlns=\"") + kPtzNs + "\"><ProfileToken>" + xmlEscape(profile) +
                           "</ProfileToken><Velocity><PanTilt xmlns=\"" + kSchemaNs + "\" x=\"" + fmtFloat(v.x) +
                           "\" y=\"" + fmtFloat(v.y) + "\"/><Zoom xmlns=\"" + kSchemaNs + "\" x=\"" + fmtFloat(v.z) +
                           "\"/></Velocity></ContinuousMove>";
  return call("ContinuousMove", fptz, body, text);
}

std::string tOnvifClient::stop(const std::string& profile) {
  if (fptz.empty()) return "ONVIF: Stop: the device offers no PTZ";
  std::string text;
  return call("Stop", fptz,
              std::string("<Stop xmlns=\"") + kPtzNs + "\"><ProfileToken>" + xmlEscape(profile) +
                  "</ProfileToken><PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>",
              text);
}

std::string tOnvifClient::getPresets(const std::string& profile, std::vector<tOnvifPreset>& out) {
  out.clear();
  if (fptz.empty()) return "ONVIF: GetPresets: the device offers no PTZ";
  std::string text;
  if (std::string e = call("GetPresets", fptz,
                           std::string("<GetPresets xmlns=\"") + kPtzNs + "\"><ProfileToken>" + xmlEscape(profile) +
                               "</ProfileToken></GetPresets>",
                           text);
      !e.empty())
    return e;
  pugi::xml_document doc;
  pugi::xml_node res;
  if (std::string e = parseAnswer("GetPresets", text, doc, res); !e.empty()) return e;
  for (pugi::xml_node p = res.first_child(); p && out.size() < kOnvifMaxPresets; p = p.next_sibling()) {
    if (localName(p) != "Preset") continue;
    tOnvifPreset one{std::string(p.attribute("token").value()).substr(0, 64),
                     std::string(childNamed(p, "Name").text().get()).substr(0, 64)};
    if (!one.token.empty()) out.push_back(std::move(one));
  }
  return {};
}

std::string tOnvifClient::gotoPreset(const std::string& profile, const std::string& token) {
  if (fptz.empty()) return "ONVIF: GotoPreset: the device offers no PTZ";
  std::string text;
  return call("GotoPreset", fptz,
              std::string("<GotoPreset xmlns=\"") + kPtzNs + "\"><ProfileToken>" + xmlEscape(profile) +
                  "</ProfileToken><PresetToken>" + xmlEscape(token) + "</PresetToken></GotoPreset>",
              text);
}

std::string tOnvifClient::setPreset(const std::string& profile, const std::string& name, std::string& token) {
  if (fptz.empty()) return "ONVIF: SetPreset: the device offers no PTZ";
  std::string text;
  std::string body = std::string("<SetPreset xmlns=\"") + kPtzNs + "\"><ProfileToken>" + xmlEscape(profile) +
                     "</ProfileToken><PresetName>" + xmlEscape(name) + "</PresetName>";
  if (!token.empty()) body += "<PresetToken>" + xmlEscape(token) + "</PresetToken>";
  body += "</SetPreset>";
  if (std::string e = call("SetPreset", fptz, body, text); !e.empty()) return e;
  pugi::xml_document doc;
  pugi::xml_node res;
  if (std::string e = parseAnswer("SetPreset", text, doc, res); !e.empty()) return e;
  const std::string got = std::string(childNamed(res, "PresetToken").text().get()).substr(0, 64);
  if (!got.empty()) token = got;
  return {};
}

}  // namespace dozivo::sources
