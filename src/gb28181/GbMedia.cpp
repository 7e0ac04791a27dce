#include "gb28181/GbMedia.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "gb28181/GbStack.h"
#include "medialib/MediaFrame.h"
#include "medialib/PsMux.h"

namespace dozivo::gb {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::atomic<uint32_t> gNextSessionId{1};

}  // namespace

size_t gbRtpPackets(const uint8_t* ps, size_t n, uint32_t timestamp, tGbRtpState& st, std::vector<uint8_t>& out) {
  size_t count = 0;
  for (size_t off = 0; off < n;) {
    const size_t len = std::min(kGbRtpPayload, n - off);
    const bool last = off + len == n;
    const size_t total = 12 + len;
    out.push_back(uint8_t(total >> 8));
    out.push_back(uint8_t(total));
    out.push_back(0x80);  // version 2, no padding, extension or CSRC
    out.push_back(uint8_t((last ? 0x80 : 0) | (st.payloadType & 0x7F)));
    out.push_back(uint8_t(st.seq >> 8));
    out.push_back(uint8_t(st.seq));
    ++st.seq;
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(timestamp >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(st.ssrc >> (8 * i)));
    out.insert(out.end(), ps + off, ps + off + len);
    off += len;
    ++count;
  }
  return count;
}

tGbMediaHub::tGbMediaHub() : fwork(asio::make_work_guard(fio)) {
  fthread = std::thread([this] { fio.run(); });
}

tGbMediaHub::~tGbMediaHub() {
  stop();
}

void tGbMediaHub::stop() {
  if (!fthread.joinable()) return;
  fwork.reset();
  fthread.join();
}

tGbMediaSession::tGbMediaSession(tGbMediaHub& hub, tGbMediaParams p, tEndedFn ended)
    : fhub(hub),
      fp(std::move(p)),
      fonEnded(std::move(ended)),
      fid(0xC0000000u | (gNextSessionId++ & 0x3FFFFFFFu)),
      flastFrameMs(nowMs()),
      fudp(hub.io()),
      ftcp(hub.io()),
      ftimer(hub.io()) {
  frtp.ssrc = fp.ssrc;
  frtp.payloadType = fp.payloadType;
  uint16_t seq = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seq), sizeof seq) == 1) frtp.seq = seq;
}

tGbMediaSession::~tGbMediaSession() = default;

int64_t tGbMediaSession::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool tGbMediaSession::open(std::string& why) {
  boost::system::error_code ec;
  const auto peer = asio::ip::make_address_v4(fp.peerIp, ec);
  if (ec) {
    why = "the media address " + fp.peerIp + " is not IPv4";
    return false;
  }
  switch (fp.transport) {
    case tGbMediaTransport::Udp: {
      fudp.open(udp::v4(), ec);
      if (!ec) fudp.bind(udp::endpoint(udp::v4(), 0), ec);
      if (!ec) fudp.connect(udp::endpoint(peer, fp.peerPort), ec);
      if (!ec) fudp.non_blocking(true, ec);
      if (ec) {
        why = "UDP towards " + fp.peerIp + ":" + std::to_string(fp.peerPort) + ": " + ec.message();
        return false;
      }
      const auto local = fudp.local_endpoint(ec);
      flocalIp = local.address().to_string();
      flocalPort = local.port();
      return true;
    }
    case tGbMediaTransport::TcpConnect: {
      ftcp.open(tcp::v4(), ec);
      if (!ec) ftcp.bind(tcp::endpoint(tcp::v4(), 0), ec);
      if (ec) {
        why = "TCP socket: " + ec.message();
        return false;
      }
      flocalPort = ftcp.local_endpoint(ec).port();
      flocalIp = gbRouteAddressTo(fp.peerIp, fhub.io());
      if (flocalIp.empty()) {
        why = "no route to " + fp.peerIp;
        return false;
      }
      return true;
    }
    case tGbMediaTransport::TcpAccept: {
      facceptor = std::make_unique<tcp::acceptor>(fhub.io());
      const int tries = fp.portBase > 0 ? std::max(1, fp.ports) : 1;
      // A port of the pool, from a rotating start so one just given back is taken last.
      static std::atomic<uint32_t> next{0};
      const uint32_t first = next++;
      for (int i = 0; i < tries; ++i) {
        const int port = fp.portBase > 0 ? fp.portBase + int((first + uint32_t(i)) % uint32_t(tries)) : 0;
        if (port > 65535) continue;
        boost::system::error_code e;
        facceptor->open(tcp::v4(), e);
        if (!e) facceptor->set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) facceptor->bind(tcp::endpoint(tcp::v4(), uint16_t(port)), e);
        if (!e) facceptor->listen(1, e);
        if (!e) {
          flocalPort = facceptor->local_endpoint(e).port();
          break;
        }
        facceptor->close(e);
        ec = e ? e : ec;
      }
      if (!flocalPort) {
        why = "no free media port to listen on" + (ec ? ": " + ec.message() : std::string());
        return false;
      }
      flocalIp = gbRouteAddressTo(fp.peerIp, fhub.io());
      if (flocalIp.empty()) {
        why = "no route to " + fp.peerIp;
        return false;
      }
      return true;
    }
  }
  return false;
}

void tGbMediaSession::start() {
  auto self = shared_from_this();
  asio::post(fhub.io(), [self] {
    if (self->ffinished) return;
    self->fstartMs = nowMs();
    if (self->fp.transport == tGbMediaTransport::Udp)
      self->fready = true;
    else if (self->fp.transport == tGbMediaTransport::TcpConnect)
      self->connectTcp();
    else
      self->acceptTcp();
    self->watch();
  });
}

void tGbMediaSession::connectTcp() {
  boost::system::error_code ec;
  const auto peer = asio::ip::make_address_v4(fp.peerIp, ec);
  auto self = shared_from_this();
  ftcp.async_connect(tcp::endpoint(peer, fp.peerPort), [self](const boost::system::error_code& e) {
    if (self->ffinished) return;
    if (e)
      return self->finish(
          "connecting to " + self->fp.peerIp + ":" + std::to_string(self->fp.peerPort) + " failed: " + e.message(),
          true);
    boost::system::error_code ig;
    self->ftcp.set_option(tcp::no_delay(true), ig);
    self->fready = true;
  });
}

void tGbMediaSession::acceptTcp() {
  auto self = shared_from_this();
  facceptor->async_accept(ftcp, [self](const boost::system::error_code& e) {
    if (self->ffinished) return;
    if (e) return self->finish("accepting the media connection failed: " + e.message(), true);
    boost::system::error_code ig;
    const auto from = self->ftcp.remote_endpoint(ig);
    if (ig || from.address().to_string() != self->fp.peerIp) {
      // Only the platform's media address is let in; anyone else is closed
      // and the wait goes on.
      self->ftcp.close(ig);
      return self->acceptTcp();
    }
    self->facceptor->close(ig);
    self->ftcp.set_option(tcp::no_delay(true), ig);
    self->fready = true;
  });
}

// Once a second: the camera's silence, a connection that never came.
void tGbMediaSession::watch() {
  auto self = shared_from_this();
  ftimer.expires_after(std::chrono::seconds(1));
  ftimer.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->ffinished) return;
    const int64_t now = nowMs();
    if (self->fheld) self->flastFrameMs = now;
    if (self->fp.idleSeconds > 0 && now - self->flastFrameMs.load() > int64_t(self->fp.idleSeconds) * 1000)
      return self->finish("no media from the camera for " + std::to_string(self->fp.idleSeconds) + " s", true);
    if (!self->fready && self->fp.transport == tGbMediaTransport::TcpAccept &&
        now - self->fstartMs > int64_t(self->fp.acceptSeconds) * 1000)
      return self->finish("the platform did not connect within " + std::to_string(self->fp.acceptSeconds) + " s", true);
    self->watch();
  });
}

uint32_t tGbMediaSession::timestampOf(double frameTime) {
  // The frames' own clock (date-time, days); a clock that goes back or
  // jumps more than 10 s moves one frame on. A refused frame offered again
  // keeps its time.
  if (fclockStarted && frameTime == flastTime && fneedKey) return uint32_t(fpts + frtp.ssrc);
  if (!fclockStarted) {
    fclockStarted = true;
    fpts = 90000;
  } else {
    const double delta = (frameTime - flastTime) * 86400.0;
    if (std::isfinite(delta) && delta > 0 && delta <= 10.0) {
      const auto ticks = uint64_t(std::llround(delta * 90000.0));
      fstep = uint32_t(std::max<uint64_t>(1, ticks));
    }
    fpts += fstep;
  }
  flastTime = frameTime;
  return uint32_t(fpts + frtp.ssrc);  // a start that differs per stream
}

bool tGbMediaSession::sendFrame(const tSharedBytes& frame) {
  if (fended || !frame) return false;
  dozivo::media::tMediaView v;
  if (!dozivo::media::SplitMediaFrame(frame->data(), frame->size(), v)) return true;
  flastFrameMs = nowMs();
  if (v.frameType == dozivo::media::kFrameAudio || v.frameType == dozivo::media::kFrameSysHead) return true;
  const bool key = v.frameType == dozivo::media::kFrameI;
  const auto codec = fsense.observe(v.media, v.mediaLen, v.frameType);
  if (!fready) {
    fneedKey = true;
    return true;  // nothing to send on yet: skipped, not refused
  }
  // The clock runs on through frames that are skipped or refused, so the
  // time stamps keep the camera's time.
  double frameTime = 0;
  std::memcpy(&frameTime, frame->data() + dozivo::media::kMediaFrameTypeOffset + 1, sizeof frameTime);
  const uint32_t ts = timestampOf(frameTime);
  if (fneedKey && !key) return true;
  if (fp.transport != tGbMediaTransport::Udp) {
    std::lock_guard g(fmu);
    // Room for the unit and its packing (RTP heads, PS headers).
    if (fqbytes + v.mediaLen + v.mediaLen / 64 + 1024 > fp.queueBytes) {
      fneedKey = true;
      return false;
    }
  }
  fps.clear();
  dozivo::media::tPsMuxer(codec).mux(v.media, v.mediaLen, fpts, key, fps);
  fpacked.clear();
  const size_t n = gbRtpPackets(fps.data(), fps.size(), ts, frtp, fpacked);
  fneedKey = false;
  if (fp.transport == tGbMediaTransport::Udp) {
    if (!sendUdp(fpacked)) {
      fneedKey = true;
      return false;
    }
  } else {
    auto buf = std::make_shared<const std::vector<uint8_t>>(fpacked);
    bool wake = false;
    {
      std::lock_guard g(fmu);
      if (fqbytes == 0) fprogressMs = nowMs();
      fqbytes += buf->size();
      fq.push_back(std::move(buf));
      wake = !fwriting;
      fwriting = true;
    }
    if (wake) asio::post(fhub.io(), [self = shared_from_this()] { self->writeNext(); });
  }
  fpackets += n;
  fbytes += fps.size();
  return true;
}

// Distribution thread: each datagram of the frame, non-blocking. A full
// socket buffer refuses the rest of the frame; a port that said "refused"
// (ICMP) earlier is passed over; anything else ends the session.
bool tGbMediaSession::sendUdp(const std::vector<uint8_t>& packed) {
  std::lock_guard g(fmu);
  if (fended || !fudp.is_open()) return false;
  const int fd = fudp.native_handle();
  for (size_t off = 0; off + 2 <= packed.size();) {
    const size_t len = (size_t(packed[off]) << 8) | packed[off + 1];
    const ssize_t r = ::send(fd, packed.data() + off + 2, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
      if (errno != ECONNREFUSED && errno != EINTR) {
        const std::string why = std::string("sending to the platform failed: ") + std::strerror(errno);
        asio::post(fhub.io(), [self = shared_from_this(), why] { self->finish(why, true); });
        return false;
      }
    }
    off += 2 + len;
  }
  return true;
}

// Media thread: the queue's next frame, written whole (its RFC 4571 framing
// is already in it).
void tGbMediaSession::writeNext() {
  std::shared_ptr<const std::vector<uint8_t>> buf;
  {
    std::lock_guard g(fmu);
    if (fended || fq.empty()) {
      fwriting = false;
      return;
    }
    buf = fq.front();
  }
  asio::async_write(
      ftcp, asio::buffer(*buf), [self = shared_from_this(), buf](const boost::system::error_code& ec, size_t) {
        {
          std::lock_guard g(self->fmu);
          if (!self->fq.empty()) self->fq.pop_front();
          self->fqbytes -= std::min(self->fqbytes, buf->size());
          self->fprogressMs = nowMs();
          if (ec) self->fwriting = false;
        }
        if (ec)
          return self->finish(
              ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe
                  ? "the platform closed the media connection"
                  : "sending to the platform failed: " + ec.message(),
              true);
        self->writeNext();
      });
}

int64_t tGbMediaSession::sendStalledMs() {
  std::lock_guard g(fmu);
  return fqbytes == 0 ? 0 : nowMs() - fprogressMs;
}

void tGbMediaSession::hook(std::function<void(const uint8_t*, size_t)>, std::function<void()> onRelease) {
  std::lock_guard g(fmu);
  fonRelease = std::move(onRelease);
}

// The distribution lets go of this viewer (it stopped taking frames).
void tGbMediaSession::release() {
  if (fended) return;
  auto self = shared_from_this();
  asio::post(fhub.io(), [self] { self->finish("the platform stopped taking the stream", true); });
}

void tGbMediaSession::end(const std::string& why) {
  fended = true;  // no frame is taken from now on
  asio::post(fhub.io(), [self = shared_from_this(), why] { self->finish(why, false); });
}

// Media thread, once: sockets closed, the viewer detached, the owner told.
void tGbMediaSession::finish(const std::string& why, bool tell) {
  if (ffinished) return;
  ffinished = true;
  fended = true;
  fready = false;
  std::function<void()> onRelease;
  {
    std::lock_guard g(fmu);
    boost::system::error_code ec;
    fudp.close(ec);
    fq.clear();
    fqbytes = 0;
    onRelease = std::move(fonRelease);
    fonRelease = nullptr;
  }
  boost::system::error_code ec;
  ftcp.close(ec);
  if (facceptor) facceptor->close(ec);
  ftimer.cancel();
  if (onRelease) onRelease();
  if (tell && fonEnded) fonEnded(why);
}

}  // namespace dozivo::gb
