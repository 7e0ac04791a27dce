// Per-frame accounting of RTP outputs that belong to a SIP media session:
// packet and byte counts, an RTCP sender report every 10 s and the check that
// the platform still sends RTCP.
//
// The RTP sender (net) calls AccountRtpFrame after a frame went out
// completely; the SIP media session implements tSipMediaAccounting and keeps
// its numbers in a tRtcpKeeper under its own lock. The sender never holds the
// output's lock while calling in (lock order: output lock only to fetch the
// session handle, then the session lock).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "medialib/RtpPacketiser.h"

namespace dozivo::media {

struct tRtpFrameStats {
  uint32_t packets = 0;               // RTP packets of the frame
  uint32_t payloadBytes = 0;          // NAL bytes of the frame
  std::array<uint8_t, 12> rtpHead{};  // RTP header of a packet of the frame, wire order
};

// The numbers of a frame that went out completely.
inline tRtpFrameStats MakeFrameStats(const tRtpFrameOut& frame) {
  tRtpFrameStats st;
  st.packets = static_cast<uint32_t>(frame.fpackets.size());
  st.payloadBytes = frame.fpayloadBytes;
  if (!frame.fpackets.empty()) std::memcpy(st.rtpHead.data(), frame.fpackets.back().rtpHeader(), kRtpHeadLen);
  return st;
}

class tSipMediaAccounting {
 public:
  virtual ~tSipMediaAccounting() = default;
  // Sender thread. Takes the session's own lock; may send one sender report
  // on the session's RTCP socket. Must not release the session here (that
  // would stop the output the caller is sending on): on RTCP silence it
  // marks the session expired and lets its owner release it.
  virtual void RtpFrameSent(const tRtpFrameStats& stats) = 0;
};

// Accounting runs only when superior SIP platforms are configured
// (SipserverIP non-empty) and the output names a session.
inline void AccountRtpFrame(bool sipServersConfigured, tSipMediaAccounting* session, const tRtpFrameStats& stats) {
  if (sipServersConfigured && session != nullptr) session->RtpFrameSent(stats);
}

enum class tRtcpAction : uint8_t {
  None,
  SendReport,  // build a sender report (BuildRtcpSenderReport) and send it
  Expire,      // RTCP silent for the limit (45 s by default): the session is now marked expired
};

inline constexpr int kRtcpSilenceSeconds = 45;
inline constexpr int kRtcpReportSeconds = 10;

// Counters and RTCP timing of one SIP media session. FrameSent and the
// counters are guarded by the session's lock; RtcpReceived is called by the
// RTCP receive thread without it.
class tRtcpKeeper {
 public:
  using tClock = std::chrono::system_clock;

  // Session start: the start counts as the last RTCP receipt; no report sent yet.
  void Start(tClock::time_point now, bool hasRtcp);
  void RtcpReceived(tClock::time_point now);
  // After one frame went out. Elapsed times are compared in whole seconds,
  // truncated. Once expired, frames are no longer counted.
  tRtcpAction FrameSent(uint32_t packets, uint32_t payloadBytes, tClock::time_point now);

  bool expired() const { return fexpired; }
  // RTCP silence that expires the session (whole seconds, at least 1).
  void setSilenceSeconds(int s) { fsilenceSec = s < 1 ? 1 : s; }
  int silenceSeconds() const { return fsilenceSec; }
  // Any thread: the time of the last RTCP receipt (or the start).
  int64_t lastRtcpRecvMs() const { return flastrtcpRecvMs.load(std::memory_order_relaxed); }
  uint32_t spCount = 0;
  uint32_t spByteCount = 0;
  tClock::time_point freleaseTime{};

 private:
  static int64_t toMs(tClock::time_point t);
  std::atomic<int64_t> flastrtcpRecvMs{0};
  int64_t flastrtcpSendMs = 0;
  bool fsentReport = false;
  bool fhasRtcp = false;
  bool fexpired = false;
  int fsilenceSec = kRtcpSilenceSeconds;
};

inline constexpr size_t kRtcpSenderReportLen = 28;

// RFC 3550 sender report without report blocks: SSRC and RTP timestamp are
// copied from rtpHead in wire order, NTP time from now.
void BuildRtcpSenderReport(const uint8_t* rtpHead, uint32_t spCount, uint32_t spByteCount,
                           std::chrono::system_clock::time_point now, uint8_t* out);

}  // namespace dozivo::media
