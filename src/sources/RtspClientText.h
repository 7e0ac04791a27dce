// The text side of pulling a camera over RTSP: the camera's URL, the byte
// stream that comes back on the control connection (responses and
// interleaved RTP, cut apart with every length bounded), the SDP's video
// medium, the Session and Transport headers, and the client's answer to a
// Basic or Digest challenge (MD5, SHA-256, qop=auth, nc counting).
//
// Pure code: no sockets, no locks; each object belongs to one pull.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Digest.h"
#include "medialib/VideoCodec.h"

namespace dozivo::sources {

// rtsp://[user[:pass]@]host[:port][/path]; user and pass percent-decoded.
struct tRtspUrl {
  std::string host;
  uint16_t port = 554;
  std::string path = "/";  // with the query, as sent
  std::string user, pass;
  // The URL as requests name it, without credentials (the only form logged).
  std::string text() const;
};
std::optional<tRtspUrl> parseRtspUrl(std::string_view url);

// A control URL from the SDP, resolved against the base (Content-Base or
// the request URL): "*" or empty is the base itself, an absolute rtsp URL
// stands as it is, anything else is joined to the base with one '/'.
std::string resolveControl(std::string_view base, std::string_view control);

// Bounds of what the server may send.
inline constexpr size_t kMaxResponseHead = 16 * 1024;
inline constexpr size_t kMaxResponseBody = 64 * 1024;

struct tRtspResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const;
  // Every header of that name (a server may send several challenges).
  std::vector<std::string_view> headers_of(std::string_view name) const;
  int cseq() const;
};

// Cuts the control connection's bytes into responses and interleaved
// packets ('$', channel, 16-bit length). A request from the server (some
// send GET_PARAMETER or OPTIONS) is read and reported as a request.
class tRtspStreamReader {
 public:
  enum class tKind : uint8_t { None, Response, Request, Interleaved, Error };
  struct tItem {
    tKind kind = tKind::None;
    tRtspResponse response;         // Response; Request: reason holds the request line, status 0
    uint8_t channel = 0;            // Interleaved
    const uint8_t* data = nullptr;  // Interleaved: valid until the next call
    size_t len = 0;
    std::string error;  // Error: what was wrong; the connection must be dropped
  };

  void feed(const uint8_t* p, size_t n);
  // The next complete item, kind None when more bytes are needed.
  tItem next();
  size_t buffered() const { return fbuf.size() - fpos; }

 private:
  std::vector<uint8_t> fbuf;
  size_t fpos = 0;
  bool ffailed = false;
};

// The first video medium of an SDP.
struct tSdpVideo {
  dozivo::media::tVideoCodec codec = dozivo::media::tVideoCodec::H264;
  int payloadType = 96;
  std::string control;  // resolved against the base
  std::string session;  // the session's control URL (PLAY, keep-alive, TEARDOWN), resolved
  std::string fmtp;     // the format parameters of its payload type
};
// nullopt when no H.264/H.265 video medium is described (the reason in why).
std::optional<tSdpVideo> parseSdp(std::string_view sdp, std::string_view base, std::string* why = nullptr);

// Session: id;timeout=N (timeout 60 when absent).
struct tSessionHeader {
  std::string id;
  int timeout = 60;
};
std::optional<tSessionHeader> parseSession(std::string_view v);

// What a SETUP answer's Transport says.
struct tTransportReply {
  bool tcp = false;
  int interleavedRtp = 0, interleavedRtcp = 1;
  int serverRtp = 0, serverRtcp = 0;
};
tTransportReply parseTransport(std::string_view v);

// A challenge from WWW-Authenticate.
struct tAuthChallenge {
  bool digest = false;  // else Basic
  std::string realm, nonce, opaque, qop;
  tDigestAlgo algo = tDigestAlgo::Md5;
  bool stale = false;
};
// The one we can answer best among the headers: Digest SHA-256, then Digest
// MD5, then Basic; nullopt when none can be answered.
std::optional<tAuthChallenge> pickChallenge(const std::vector<std::string_view>& headers);

// Answers a challenge. nc counts the requests answered with one nonce; a new
// challenge (another nonce) starts it again at 1.
class tAuthAnswer {
 public:
  void setCredentials(std::string user, std::string pass) {
    fuser = std::move(user);
    fpass = std::move(pass);
  }
  bool hasCredentials() const { return !fuser.empty(); }
  void setChallenge(tAuthChallenge c);
  bool haveChallenge() const { return fhave; }
  // The Authorization header's value for this request ("" with no challenge).
  std::string header(std::string_view method, std::string_view uri);
  // For tests: the client nonce of the next answer.
  void setCnonce(std::string c) { fcnonce = std::move(c); }

 private:
  std::string fuser, fpass;
  tAuthChallenge fch;
  bool fhave = false;
  uint32_t fnc = 0;
  std::string fcnonce;
};

}  // namespace dozivo::sources
