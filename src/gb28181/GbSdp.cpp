#include "gb28181/GbSdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "core/TextCase.h"

namespace dozivo::gb {

namespace {

constexpr size_t kMaxSdpLines = 64;
constexpr size_t kMaxPayloadTypes = 16;

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Splits on runs of spaces; at most `most` words (the rest is dropped).
std::vector<std::string_view> words(std::string_view v, size_t most) {
  std::vector<std::string_view> out;
  while (!v.empty() && out.size() < most) {
    const size_t a = v.find_first_not_of(' ');
    if (a == std::string_view::npos) break;
    v.remove_prefix(a);
    const size_t b = v.find(' ');
    out.push_back(v.substr(0, b));
    v.remove_prefix(b == std::string_view::npos ? v.size() : b);
  }
  return out;
}

bool number(std::string_view s, uint64_t limit, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (n > (limit - uint64_t(c - '0')) / 10) return false;
    n = n * 10 + uint64_t(c - '0');
  }
  out = n;
  return true;
}

// "IN IP4 a.b.c.d" (a TTL suffix is refused with multicast) -> the address.
bool connection(std::string_view v, std::string& ip, std::string& why) {
  const auto w = words(v, 4);
  if (w.size() != 3 || w[0] != "IN" || w[1] != "IP4") {
    why = "c= is not IN IP4 with one address";
    return false;
  }
  const std::string a(w[2]);
  in_addr addr{};
  if (a.size() > 15 || ::inet_pton(AF_INET, a.c_str(), &addr) != 1) {
    why = "c= is not a dotted IPv4 address";
    return false;
  }
  const uint32_t h = ntohl(addr.s_addr);
  if (h == 0 || h == 0xFFFFFFFFu || (h >> 28) == 0xE) {
    why = "c= is not a unicast address";
    return false;
  }
  ip = a;
  return true;
}

// The next type=value line of an SDP body (blank lines passed over, at
// most kMaxSdpLines): true with its type and value; false at the end, or
// with why set on a line that does not read.
bool nextSdpLine(std::string_view& body, size_t& lines, char& type, std::string_view& value, std::string& why) {
  while (!body.empty()) {
    const size_t eol = body.find('\n');
    const std::string_view line = trim(body.substr(0, eol));
    body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 1);
    if (line.empty()) continue;
    if (++lines > kMaxSdpLines) {
      why = "more than " + std::to_string(kMaxSdpLines) + " lines";
      return false;
    }
    if (line.size() < 2 || line[1] != '=') {
      why = "a line that is not type=value";
      return false;
    }
    type = line[0];
    value = trim(line.substr(2));
    return true;
  }
  return false;
}

}  // namespace

const char* gbSdpKindText(tGbSdpKind k) {
  switch (k) {
    case tGbSdpKind::Play:
      return "Play";
    case tGbSdpKind::Playback:
      return "Playback";
    case tGbSdpKind::Download:
      return "Download";
    case tGbSdpKind::Talk:
      return "Talk";
  }
  return "Play";
}

const char* gbMediaTransportText(tGbMediaTransport t) {
  switch (t) {
    case tGbMediaTransport::Udp:
      return "UDP";
    case tGbMediaTransport::TcpConnect:
      return "TCP (we connect)";
    case tGbMediaTransport::TcpAccept:
      return "TCP (the platform connects)";
  }
  return "UDP";
}

std::optional<tGbSdpOffer> parseGbSdpOffer(std::string_view body, std::string& why) {
  if (body.size() > kMaxSdpBytes) {
    why = "a description of " + std::to_string(body.size()) + " bytes";
    return std::nullopt;
  }
  tGbSdpOffer o;
  std::string sessionIp, mediaIp;
  bool version = false, sawSession = false, video = false, inVideo = false, tcp = false;
  std::string setup;
  std::vector<uint8_t> pts;
  std::optional<uint8_t> psPt;
  size_t lines = 0;
  char type = 0;
  std::string_view v;
  why.clear();
  while (nextSdpLine(body, lines, type, v, why)) {
    if (type == 'm') {
      // Only the first video stream counts; the lines of other streams are
      // passed over.
      inVideo = false;
      if (video) continue;
      const auto w = words(v, 3 + kMaxPayloadTypes);
      if (w.size() < 4 || w[0] != "video") continue;
      uint64_t port = 0;
      if (!number(w[1], 65535, port) || port == 0) {
        why = "m=video port is not 1..65535";
        return std::nullopt;
      }
      if (w[2] == "RTP/AVP")
        tcp = false;
      else if (w[2] == "TCP/RTP/AVP")
        tcp = true;
      else {
        why = "m=video transport is neither RTP/AVP nor TCP/RTP/AVP";
        return std::nullopt;
      }
      for (size_t i = 3; i < w.size(); ++i) {
        uint64_t pt = 0;
        if (!number(w[i], 127, pt)) {
          why = "m=video payload type is not 0..127";
          return std::nullopt;
        }
        pts.push_back(uint8_t(pt));
      }
      o.port = uint16_t(port);
      video = inVideo = true;
      continue;
    }
    if (!video || inVideo) {
      // Session level, or the video stream's own lines.
      switch (type) {
        case 'v':
          version = v == "0";
          break;
        case 'o':
          if (const auto w = words(v, 1); !inVideo && !w.empty()) o.origin = std::string(w[0].substr(0, 64));
          break;
        case 's':
          if (!inVideo) {
            sawSession = true;
            if (equalsNoCase(v, "Play"))
              o.kind = tGbSdpKind::Play;
            else if (equalsNoCase(v, "Playback"))
              o.kind = tGbSdpKind::Playback;
            else if (equalsNoCase(v, "Download"))
              o.kind = tGbSdpKind::Download;
            else if (equalsNoCase(v, "Talk"))
              o.kind = tGbSdpKind::Talk;
            else {
              why = "s= is none of Play, Playback, Download, Talk";
              return std::nullopt;
            }
          }
          break;
        case 'u':
          if (v.size() > 256) {
            why = "u= longer than 256 bytes";
            return std::nullopt;
          }
          o.uri = std::string(v);
          break;
        case 'c':
          if (!connection(v, inVideo ? mediaIp : sessionIp, why)) return std::nullopt;
          break;
        case 't': {
          const auto w = words(v, 3);
          if (w.size() != 2 || !number(w[0], 0xFFFFFFFFFFull, o.start) || !number(w[1], 0xFFFFFFFFFFull, o.end)) {
            why = "t= is not two times";
            return std::nullopt;
          }
          break;
        }
        case 'a': {
          if (v.substr(0, 7) == "rtpmap:") {
            const auto w = words(v.substr(7), 2);
            uint64_t pt = 0;
            if (w.size() == 2 && number(w[0], 127, pt) && equalsNoCase(w[1], "PS/90000") && !psPt) psPt = uint8_t(pt);
          } else if (v.substr(0, 6) == "setup:") {
            setup = std::string(trim(v.substr(6)).substr(0, 16));
          } else if (v.substr(0, 11) == "connection:") {
            o.connectionNew = trim(v.substr(11)) != "existing";
          }
          break;
        }
        default:
          break;
      }
    }
    if (type == 'y') {
      // y= (and f=) follow the streams in the standard's layout; y= is
      // read wherever it stands.
      uint64_t ssrc = 0;
      if (v.size() != 10 || !number(v, 0xFFFFFFFFu, ssrc)) {
        why = "y= is not ten digits of a 32-bit SSRC";
        return std::nullopt;
      }
      o.ssrcText = std::string(v);
      o.ssrc = uint32_t(ssrc);
    }
  }
  if (!why.empty()) return std::nullopt;  // a line that does not read
  if (!version) {
    why = "no v=0";
    return std::nullopt;
  }
  if (!sawSession) {
    why = "no s=";
    return std::nullopt;
  }
  if (!video) {
    why = "no m=video stream";
    return std::nullopt;
  }
  o.ip = mediaIp.empty() ? sessionIp : mediaIp;
  if (o.ip.empty()) {
    why = "no c= address";
    return std::nullopt;
  }
  // PS by its rtpmap; without one, 96 as the standard's examples use it.
  std::optional<uint8_t> chosen;
  for (uint8_t pt : pts)
    if ((psPt && pt == *psPt) || (!psPt && pt == 96)) chosen = pt;
  if (!chosen) {
    why = "PS/90000 is not among the offered payload types";
    return std::nullopt;
  }
  o.psPayload = *chosen;
  if (o.ssrcText.empty()) {
    why = "no y= SSRC";
    return std::nullopt;
  }
  if (tcp) {
    if (setup == "passive")
      o.transport = tGbMediaTransport::TcpConnect;
    else if (setup == "active")
      o.transport = tGbMediaTransport::TcpAccept;
    else {
      why = "TCP/RTP/AVP without a=setup:active or a=setup:passive";
      return std::nullopt;
    }
  }
  return o;
}

std::string gbSdpAnswer(const tGbSdpAnswer& a) {
  std::string s;
  s += "v=0\r\n";
  s += "o=" + a.deviceId + " 0 0 IN IP4 " + a.ip + "\r\n";
  s += std::string("s=") + gbSdpKindText(a.kind) + "\r\n";
  s += "c=IN IP4 " + a.ip + "\r\n";
  s += "t=0 0\r\n";
  const bool tcp = a.transport != tGbMediaTransport::Udp;
  s += "m=video " + std::to_string(a.port) + (tcp ? " TCP/RTP/AVP " : " RTP/AVP ") + std::to_string(a.psPayload) +
       "\r\n";
  s += "a=sendonly\r\n";
  s += "a=rtpmap:" + std::to_string(a.psPayload) + " PS/90000\r\n";
  if (tcp) {
    // The offer's setup:passive makes us the active end, and the other way round.
    s += a.transport == tGbMediaTransport::TcpConnect ? "a=setup:active\r\n" : "a=setup:passive\r\n";
    s += "a=connection:new\r\n";
  }
  s += "y=" + a.ssrcText + "\r\n";
  s += "f=v/" + (a.videoCodec ? std::to_string(a.videoCodec) : std::string()) + "////a///\r\n";
  return s;
}

const char* gbPullTransportText(tGbPullTransport t) {
  switch (t) {
    case tGbPullTransport::Udp:
      return "UDP";
    case tGbPullTransport::TcpPassive:
      return "TCP (the device connects)";
    case tGbPullTransport::TcpActive:
      return "TCP (we connect)";
  }
  return "UDP";
}

std::string gbSdpRequest(const tGbSdpRequest& r) {
  const bool recording = r.kind == tGbSdpKind::Playback || r.kind == tGbSdpKind::Download;
  std::string s;
  s += "v=0\r\n";
  s += "o=" + r.serverId + " 0 0 IN IP4 " + r.ip + "\r\n";
  s += std::string("s=") + gbSdpKindText(r.kind) + "\r\n";
  if (recording) s += "u=" + r.channelId + ":0\r\n";
  s += "c=IN IP4 " + r.ip + "\r\n";
  s += recording ? "t=" + std::to_string(r.start) + " " + std::to_string(r.end) + "\r\n" : "t=0 0\r\n";
  const bool tcp = r.transport != tGbPullTransport::Udp;
  s += "m=video " + std::to_string(r.port) + (tcp ? " TCP/RTP/AVP" : " RTP/AVP") + " 96 97 98\r\n";
  s += "a=recvonly\r\n";
  s += "a=rtpmap:96 PS/90000\r\n";
  s += "a=rtpmap:98 H264/90000\r\n";
  s += "a=rtpmap:97 MPEG4/90000\r\n";
  if (tcp) {
    s += r.transport == tGbPullTransport::TcpPassive ? "a=setup:passive\r\n" : "a=setup:active\r\n";
    s += "a=connection:new\r\n";
  }
  s += "y=" + r.ssrcText + "\r\n";
  return s;
}

std::string gbSsrcText(bool recording, std::string_view domain, unsigned serial) {
  if (domain.size() < 8) return {};
  for (char c : domain.substr(0, 8))
    if (c < '0' || c > '9') return {};
  const std::string n = std::to_string(serial % 10000);
  return std::string(recording ? "1" : "0") + std::string(domain.substr(3, 5)) + std::string(4 - n.size(), '0') + n;
}

std::optional<tGbSdpDeviceAnswer> parseGbSdpDeviceAnswer(std::string_view body, std::string& why) {
  if (body.size() > kMaxSdpBytes) {
    why = "a description of " + std::to_string(body.size()) + " bytes";
    return std::nullopt;
  }
  tGbSdpDeviceAnswer a;
  std::string sessionIp, mediaIp;
  bool video = false, inVideo = false;
  std::vector<uint8_t> pts;
  std::optional<uint8_t> psPt, h264Pt;
  std::vector<uint8_t> mapped;  // payload types an rtpmap names
  size_t lines = 0;
  char type = 0;
  std::string_view v;
  why.clear();
  while (nextSdpLine(body, lines, type, v, why)) {
    if (type == 'm') {
      inVideo = false;
      if (video) continue;
      const auto w = words(v, 3 + kMaxPayloadTypes);
      if (w.size() < 4 || w[0] != "video") continue;
      uint64_t port = 0;
      if (!number(w[1], 65535, port) || port == 0) {
        why = "m=video port is not 1..65535 (the stream was refused)";
        return std::nullopt;
      }
      if (w[2] == "RTP/AVP")
        a.tcp = false;
      else if (w[2] == "TCP/RTP/AVP")
        a.tcp = true;
      else {
        why = "m=video transport is neither RTP/AVP nor TCP/RTP/AVP";
        return std::nullopt;
      }
      for (size_t i = 3; i < w.size(); ++i) {
        uint64_t pt = 0;
        if (!number(w[i], 127, pt)) {
          why = "m=video payload type is not 0..127";
          return std::nullopt;
        }
        pts.push_back(uint8_t(pt));
      }
      a.port = uint16_t(port);
      video = inVideo = true;
      continue;
    }
    if (type == 'y') {
      uint64_t ssrc = 0;
      if (v.empty() || v.size() > 10 || !number(v, 0xFFFFFFFFu, ssrc)) {
        why = "y= is not a 32-bit SSRC";
        return std::nullopt;
      }
      a.ssrcText = std::string(v);
      a.ssrc = uint32_t(ssrc);
      continue;
    }
    if (type == 'f') {
      // f=v/codec/resolution/frame rate/rate type/bit rate a/...
      if (v.size() > 2 && v[0] == 'v' && v[1] == '/') {
        const std::string_view rest = v.substr(2);
        uint64_t codec = 0;
        if (number(rest.substr(0, rest.find('/')), 99, codec)) a.videoCodec = int(codec);
      }
      continue;
    }
    if (video && !inVideo) continue;  // another stream's lines
    switch (type) {
      case 'o':
        if (const auto w = words(v, 1); !inVideo && !w.empty()) a.origin = std::string(w[0].substr(0, 64));
        break;
      case 'c': {
        // A device behind a NAT or a careless one may name no usable
        // address: the receiver then takes the first source.
        std::string ip, ignored;
        if (connection(v, ip, ignored)) (inVideo ? mediaIp : sessionIp) = ip;
        break;
      }
      case 'a':
        if (v.substr(0, 7) == "rtpmap:") {
          const auto w = words(v.substr(7), 2);
          uint64_t pt = 0;
          if (w.size() == 2 && number(w[0], 127, pt)) {
            if (mapped.size() < kMaxPayloadTypes) mapped.push_back(uint8_t(pt));
            if (equalsNoCase(w[1], "PS/90000") && !psPt) psPt = uint8_t(pt);
            if (equalsNoCase(w[1], "H264/90000") && !h264Pt) h264Pt = uint8_t(pt);
          }
        } else if (v.substr(0, 6) == "setup:") {
          a.setup = std::string(trim(v.substr(6)).substr(0, 16));
        }
        break;
      default:
        break;
    }
  }
  if (!why.empty()) return std::nullopt;  // a line that does not read
  if (!video) {
    why = "no m=video stream";
    return std::nullopt;
  }
  a.ip = mediaIp.empty() ? sessionIp : mediaIp;
  // PS first (by its rtpmap, else 96 as offered), then H.264 (by its
  // rtpmap, else 98 as offered).
  // A payload type an rtpmap names as something else is not taken by its
  // number.
  const auto unmapped = [&](uint8_t pt) { return std::find(mapped.begin(), mapped.end(), pt) == mapped.end(); };
  std::optional<uint8_t> ps, h264;
  for (uint8_t pt : pts) {
    if (!ps && (psPt ? pt == *psPt : pt == kGbPtPs && unmapped(pt))) ps = pt;
    if (!h264 && (h264Pt ? pt == *h264Pt : pt == kGbPtH264 && unmapped(pt))) h264 = pt;
  }
  if (ps) {
    a.payload = *ps;
    a.ps = true;
  } else if (h264) {
    a.payload = *h264;
    a.ps = false;
  } else {
    why = "neither PS nor H.264 among the answered payload types";
    return std::nullopt;
  }
  return a;
}

}  // namespace dozivo::gb
