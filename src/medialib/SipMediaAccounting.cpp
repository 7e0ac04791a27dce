/*
 * Keeps one SIP media session's sent packet and byte counts, decides per sent frame whether an
 * RTCP sender report is due or the session has been silent too long, and builds that report. Start
 * resets the state, RtcpReceived refreshes the atomic receipt time from the RTCP thread, and
 * FrameSent returns the action its caller then carries out.
 */
#include "medialib/SipMediaAccounting.h"

#include <cstring>

namespace dozivo::media {

namespace {

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint64_t kNtpUnixOffset = 2208988800ull;

}  // namespace

int64_t tRtcpKeeper::toMs(tClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void tRtcpKeeper::Start(tClock::time_point now, bool hasRtcp) {
  flastrtcpRecvMs.store(toMs(now), std::memory_order_relaxed);
  flastrtcpSendMs = 0;
  fsentReport = false;
  fhasRtcp = hasRtcp;
  fexpired = false;
  spCount = 0;
  spByteCount = 0;
  freleaseTime = now;
}

void tRtcpKeeper::RtcpReceived(tClock::time_point now) {
  flastrtcpRecvMs.store(toMs(now), std::memory_order_relaxed);
}

tRtcpAction tRtcpKeeper::FrameSent(uint32_t packets, uint32_t payloadBytes, tClock::time_point now) {
  if (fexpired) return tRtcpAction::None;
  spCount += packets;
  spByteCount += payloadBytes;
  freleaseTime = now;
  if (!fhasRtcp) return tRtcpAction::None;
  const int64_t nowMs = toMs(now);
  // Example: last receipt at 0 ms and now at 45999 ms gives 45 s, which expires at the default
  // limit; expiry is checked before any report.
  const int64_t silent = (nowMs - flastrtcpRecvMs.load(std::memory_order_relaxed)) / 1000;
  if (silent >= fsilenceSec) {
    fexpired = true;
    return tRtcpAction::Expire;
  }
  // The first counted frame after Start always asks for a report, later ones every 10 whole
  // seconds: last sent at 1000 ms, next due at 11000 ms.
  if (!fsentReport || (nowMs - flastrtcpSendMs) / 1000 >= kRtcpReportSeconds) {
    fsentReport = true;
    flastrtcpSendMs = nowMs;
    return tRtcpAction::SendReport;
  }
  return tRtcpAction::None;
}

void BuildRtcpSenderReport(const uint8_t* rtpHead, uint32_t spCount, uint32_t spByteCount,
                           std::chrono::system_clock::time_point now, uint8_t* out) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // Floor division keeps milli in 0..999 for times before the epoch.
  const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const uint64_t milli = static_cast<uint64_t>(ms - secs * 1000);
  out[0] = 0x80;
  out[1] = 200;
  out[2] = 0;
  // Length 6 is the 28-byte report in 32-bit words minus one; payload type 200 marks a sender
  // report.
  out[3] = 6;
  std::memcpy(out + 4, rtpHead + 8, 4);
  putBe32(out + 8, static_cast<uint32_t>(static_cast<uint64_t>(secs) + kNtpUnixOffset));
  // Fraction of a second in units of 2^-32: 500 ms gives 0x80000000.
  putBe32(out + 12, static_cast<uint32_t>((milli << 32) / 1000));
  std::memcpy(out + 16, rtpHead + 4, 4);
  putBe32(out + 20, spCount);
  putBe32(out + 24, spByteCount);
}

}  // namespace dozivo::media
