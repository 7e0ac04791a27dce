// The session descriptions of the national-standard media sessions
// (GB/T 28181-2016 annex F on RFC 4566): the platform's offer read, and
// our answer written. The offer names what to send and where: s= Play
// (live) or Playback / Download (a recording, with u= and t=), c= and m=
// video port with RTP/AVP (RTP over UDP) or TCP/RTP/AVP (RTP over TCP,
// RFC 4571, with a=setup telling who connects), the PS payload type
// (a=rtpmap:N PS/90000), and y= the SSRC as ten decimal digits. The
// other way round, when we ask a device for its video: our offer written
// in the same form, and the device's answer read.
// Pure, any thread; bounded (kMaxSdpBytes, lines, fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dozivo::gb {

inline constexpr size_t kMaxSdpBytes = 8 * 1024;

enum class tGbSdpKind : uint8_t { Play, Playback, Download, Talk };
const char* gbSdpKindText(tGbSdpKind k);

// How RTP goes to the platform.
enum class tGbMediaTransport : uint8_t {
  Udp,         // RTP/AVP
  TcpConnect,  // TCP/RTP/AVP, the offer says setup:passive: we connect to its address
  TcpAccept,   // TCP/RTP/AVP, the offer says setup:active: it connects to our port
};
const char* gbMediaTransportText(tGbMediaTransport t);

struct tGbSdpOffer {
  std::string origin;  // o= user name (the platform's id)
  tGbSdpKind kind = tGbSdpKind::Play;
  std::string uri;     // u= (recordings)
  uint64_t start = 0;  // t= start, seconds since 1970 (0 for live)
  uint64_t end = 0;    // t= stop
  std::string ip;      // dotted IPv4: the media-level c=, else the session-level one
  uint16_t port = 0;   // m=video port
  tGbMediaTransport transport = tGbMediaTransport::Udp;
  uint8_t psPayload = 96;  // the payload type that carries PS
  std::string ssrcText;    // y= as sent (ten digits)
  uint32_t ssrc = 0;
  bool connectionNew = true;  // a=connection (new unless "existing")
};

// nullopt with the reason when the offer is not one we can answer: no
// video stream, an address that is not a unicast IPv4 literal, port 0,
// no PS among the payload types, TCP without a usable a=setup, a y= that
// is not ten digits of a 32-bit value, or more than the bounds allow.
std::optional<tGbSdpOffer> parseGbSdpOffer(std::string_view body, std::string& why);

// A t= time as Unix seconds: platforms send Unix seconds (the standard's
// examples) or NTP-era seconds (RFC 4566, since 1900); values from the
// NTP era's 1970 on are read as NTP.
inline constexpr uint64_t kNtpUnixOffset = 2208988800ull;
inline uint64_t gbSdpUnixSeconds(uint64_t t) {
  return t >= kNtpUnixOffset ? t - kNtpUnixOffset : t;
}

struct tGbSdpAnswer {
  std::string deviceId;  // o= user name: the channel's id
  std::string ip;        // c=: where our RTP comes from (and, TCP accept, where to connect)
  uint16_t port = 0;
  tGbSdpKind kind = tGbSdpKind::Play;
  tGbMediaTransport transport = tGbMediaTransport::Udp;
  uint8_t psPayload = 96;
  std::string ssrcText;
  // f= video codec as the standard numbers it (2 H.264, 5 H.265; 0: not
  // told, left empty).
  int videoCodec = 0;
};
std::string gbSdpAnswer(const tGbSdpAnswer& a);

// --- The other direction: we ask a device for its video -------------------

// How we take RTP from a device.
enum class tGbPullTransport : uint8_t {
  Udp,         // RTP/AVP: the device sends datagrams to our port
  TcpPassive,  // TCP/RTP/AVP, a=setup:passive: we listen, the device connects
  TcpActive,   // TCP/RTP/AVP, a=setup:active: we connect to the device's port
};
const char* gbPullTransportText(tGbPullTransport t);

// The payload types we offer: 96 PS, 97 MPEG-4, 98 H.264 (the standard's).
inline constexpr uint8_t kGbPtPs = 96, kGbPtMpeg4 = 97, kGbPtH264 = 98;

// Our offer in an INVITE to a device.
struct tGbSdpRequest {
  std::string serverId;   // o= user name
  std::string channelId;  // u= (recordings)
  tGbSdpKind kind = tGbSdpKind::Play;
  uint64_t start = 0, end = 0;  // t= (recordings), seconds since 1970
  std::string ip;               // c=: where the device sends (or connects)
  uint16_t port = 0;
  tGbPullTransport transport = tGbPullTransport::Udp;
  std::string ssrcText;  // y=
};
std::string gbSdpRequest(const tGbSdpRequest& r);

// The SSRC we ask for: ten digits, the first 0 for live or 1 for a
// recording, then digits 4 to 8 of the domain id, then a serial of four.
// Empty when the domain is not at least eight digits.
std::string gbSsrcText(bool recording, std::string_view domain, unsigned serial);

// A device's answer read.
struct tGbSdpDeviceAnswer {
  std::string origin;  // o= user name
  std::string ip;      // c= (empty: missing or not a usable unicast IPv4)
  uint16_t port = 0;
  bool tcp = false;
  std::string setup;  // a=setup as sent (active / passive / empty)
  // The payload type chosen and what it carries.
  uint8_t payload = kGbPtPs;
  bool ps = true;        // false: H.264 in RFC 6184 packets
  std::string ssrcText;  // y= (empty: none)
  uint32_t ssrc = 0;
  int videoCodec = 0;  // f=v/N: 2 H.264, 5 H.265 (0: not told)
};
// nullopt with the reason when the answer leaves us nothing to receive: no
// video stream, port 0, neither PS nor H.264 among its payload types, a y=
// that is not a 32-bit number, or more than the bounds allow. An unusable
// c= is not an error (the receiver then takes the first source).
std::optional<tGbSdpDeviceAnswer> parseGbSdpDeviceAnswer(std::string_view body, std::string& why);

}  // namespace dozivo::gb
