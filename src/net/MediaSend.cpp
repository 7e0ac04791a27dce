#include "net/MediaSend.h"

#include <string>

#include "core/VDDefs.h"
#include "medialib/MediaFrame.h"

namespace media = dozivo::media;

namespace {
void logShortSend(size_t sent, size_t len) {
  netLog("dwBytes<nsend dwBytes " + std::to_string(sent) + " nsend " + std::to_string(len), tLogLevel::Debug);
}
void logTooShort(size_t len) {
  netLog("media frame too short, dropped: media length " + std::to_string(len), tLogLevel::Warn);
}

// A whole media frame (n >= the framing overhead) on a UDP output: TS when
// the output packs TS, RTP otherwise. Datagrams leave before this returns.
bool sendUdpFrame(tIOClientBase& io, const uint8_t* frame, size_t n) {
  const uint8_t type = frame[media::kMediaFrameTypeOffset];
  const size_t len = n - media::kMediaFrameOverhead;
  auto a = io.getdata();
  if (a && a->tsUdpSender()) {
    if (media::TsFrameTooLarge(n)) {
      netLog(std::to_string(n), tLogLevel::Debug);
      return false;
    }
    return io.postsendTSUDPData(frame + media::kMediaFrameMediaOffset, len, type);
  }
  return io.postsendRtspUDPData(frame + media::kMediaFrameMediaOffset, len, type);
}
}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

bool tIOClientBase::postsendioOrgUpData(const tSharedBytes& frame) {
  const size_t n = frame ? frame->size() : 0;
  if (n < media::kMediaFrameOverhead) {
    netLog(std::to_string(n), tLogLevel::Debug);
    return false;
  }
  const uint8_t* p = frame->data();
  const uint8_t type = p[media::kMediaFrameTypeOffset];
  const size_t len = n - media::kMediaFrameOverhead;
  switch (kindRow().media) {
    case tIOMediaForm::rtpTcp:
      return postsendRtspData(frame, media::kMediaFrameMediaOffset, len, type);
    case tIOMediaForm::udpOutput:
      return sendUdpFrame(*this, p, n);
    case tIOMediaForm::frame:
      // Viewing clients and cascaded servers: the frame itself, queued
      // without a copy.
      return factive && postsendShared(frame);
  }
  return false;
}

bool tIOClientBase::postsendioOrgUpData(const uint8_t* frame, size_t n) {
  if (n < media::kMediaFrameOverhead) {
    netLog(std::to_string(n), tLogLevel::Debug);
    return false;
  }
  // UDP: datagrams leave before the call returns, so no copy is needed.
  if (kindRow().media == tIOMediaForm::udpOutput) return sendUdpFrame(*this, frame, n);
  if (!factive) return false;
  return postsendioOrgUpData(std::make_shared<const std::vector<uint8_t>>(frame, frame + n));
}

bool tIOClientBase::postsendRtspData(const tSharedBytes& frame, size_t off, size_t len, uint8_t frametype) {
  if (frametype == ftAudio) return true;  // audio is not sent on RTSP over TCP
  if (!factive || !frame) return false;
  auto a = getdata();
  tRtpTcpSender* s = a ? a->rtpTcpSender() : nullptr;
  if (s) return s->send(*this, frame, off, len, frametype);
  // An attachment without a sender of its own (tests, older handlers).
  return a && a->sendMedia(*this, frame->data() + off, len, frametype);
}

bool tIOClientBase::postsendRtspUDPData(const uint8_t* media, size_t len, uint8_t frametype) {
  if (!factive) return false;
  auto a = getdata();
  tRtpUdpSender* s = a ? a->rtpUdpSender() : nullptr;
  if (s) return s->send(*this, media, len, frametype);
  return a && a->sendMedia(*this, media, len, frametype);
}

bool tIOClientBase::postsendTSUDPData(const uint8_t* media, size_t len, uint8_t frametype) {
  if (frametype == ftAudio) return true;
  if (!factive) return false;
  auto a = getdata();
  tTsUdpSender* s = a ? a->tsUdpSender() : nullptr;
  return s && s->send(*this, media, len, frametype);
}

// ---------------------------------------------------------------------------
// RTP interleaved over TCP

void tRtpTcpSender::resetSequence() {
  std::lock_guard g(fmu);
  fpack.resetSequence();
}

uint16_t tRtpTcpSender::sequence() {
  std::lock_guard g(fmu);
  return fpack.fsq;
}

namespace {
// The layout of the frame being distributed, kept by the sending thread: the
// distribution hands one frame to all its players in turn, so the first of
// them splits it and the others only stamp their own numbers. The frame is
// held with it, so its address cannot come back as a later frame's while it
// is cached (one frame per thread at most).
struct tTcpLayoutCache {
  tSharedBytes frame;
  size_t off = 0, len = 0;
  uint8_t type = 0;
  media::tVideoCodec codec = media::tVideoCodec::H264;
  media::tRtpTcpLayout layout;
  std::vector<tPacketSeg> segs;  // the layout as the connection sends it
};

const tTcpLayoutCache& tcpLayoutOf(const tSharedBytes& frame, size_t off, size_t len, uint8_t type,
                                   media::tVideoCodec codec) {
  thread_local tTcpLayoutCache c;
  if (c.frame == frame && c.off == off && c.len == len && c.type == type && c.codec == codec) return c;
  c.frame = frame;
  c.off = off;
  c.len = len;
  c.type = type;
  c.codec = codec;
  c.layout.build(frame->data() + off, len, type, codec);
  c.segs.clear();
  for (const auto& p : c.layout.fparts)
    c.segs.push_back(tPacketSeg{p.headOff, p.headLen, uint32_t(off + p.payOff), p.payLen});
  return c;
}
}  // namespace

bool tRtpTcpSender::send(tIOClientBase& io, const tSharedBytes& frame, size_t off, size_t len, uint8_t frametype) {
  if (!frame || off > frame->size() || len > frame->size() - off) return false;
  // What a key frame shows is read once per frame for all players; each
  // player's own reading of the codec follows from the key frames it got.
  thread_local tSharedBytes seenFrame;
  thread_local std::optional<media::tVideoCodec> seen;
  if (frametype == media::kFrameI && seenFrame != frame) {
    seenFrame = frame;
    seen = media::paramSetCodec(frame->data() + off, len);
  }
  std::lock_guard g(fmu);
  const auto codec = frametype == media::kFrameI ? fpack.sense().note(seen) : fpack.sense().codec();
  const tTcpLayoutCache& c = tcpLayoutOf(frame, off, len, frametype, codec);
  if (c.layout.fstatus == media::tPackStatus::SkippedAudio) return true;
  if (c.layout.fstatus == media::tPackStatus::TooShort) {
    logTooShort(len);
    return false;
  }
  // This player's heads: scratch of the thread, copied by the connection
  // only when the message has to wait in its queue.
  thread_local std::vector<uint8_t> heads;
  heads.resize(c.layout.fheads.size());
  fpack.stamp(c.layout, heads.data());
  // One message per frame: its packets never interleave with anything else.
  return io.postsendPackets(frame, heads.data(), heads.size(), c.segs);
}

// ---------------------------------------------------------------------------
// RTP over UDP

void tRtpUdpSender::setSession(std::weak_ptr<media::tSipMediaAccounting> s) {
  std::lock_guard g(fmu);
  fsession = std::move(s);
}

uint16_t tRtpUdpSender::sequence() {
  std::lock_guard g(fmu);
  return fpack.fsq;
}

bool tRtpUdpSender::send(tIOClientBase& io, const uint8_t* mediaBytes, size_t len, uint8_t frametype) {
  media::tRtpFrameStats stats;
  std::shared_ptr<media::tSipMediaAccounting> session;
  bool shortSend = false;
  {
    std::lock_guard g(fmu);
    const auto st = fpack.packetise(mediaBytes, len, frametype);
    // Audio is skipped on RTP over UDP as on the other RTP and TS paths.
    if (st == media::tPackStatus::SkippedAudio) return true;
    if (st == media::tPackStatus::TooShort) {
      logTooShort(len);
      return false;
    }
    const auto& out = fpack.lastFrame();
    fparts.clear();
    for (const auto& p : out.fpackets)
      fparts.push_back(tDgramPart{p.head.data(), p.headLen, mediaBytes + p.payOff, p.payLen});
    size_t nsent = 0, shortSent = 0, shortLen = 0;
    const auto r = io.sendDatagrams(fparts, nsent, shortSent, shortLen);
    if (r == tDgramResult::Short) {
      logShortSend(shortSent, shortLen);
      shortSend = true;
    } else if (r != tDgramResult::Sent) {
      return false;
    }
    if (!shortSend && fsip) {
      stats = media::MakeFrameStats(out);
      session = fsession.lock();
    }
  }
  if (shortSend) {
    // Stops (kind 11: releases) the output; outside fmu, since the release
    // handlers may come back to this output.
    io.dealerror();
    return false;
  }
  // The session's own lock is taken in there; ours is not held. The session
  // is never released from here: it marks itself expired instead.
  media::AccountRtpFrame(fsip, session.get(), stats);
  return true;
}

// ---------------------------------------------------------------------------
// TS over UDP

tTsUdpSender::tTsUdpSender(const std::string& libraryPath)
    : fpacker(std::make_unique<media::tVDTSEnpackM>(libraryPath)) {}

tTsUdpSender::tTsUdpSender(std::unique_ptr<media::tVDTSEnpackM> packer) : fpacker(std::move(packer)) {}

bool tTsUdpSender::send(tIOClientBase& io, const uint8_t* mediaBytes, size_t len, uint8_t frametype) {
  if (frametype == ftAudio) return true;
  std::lock_guard g(fmu);
  if (!fpacker) return false;
  const auto st = media::TsPackFrame(*fpacker, mediaBytes, len, frametype, fout);
  if (st == media::tTsPackStatus::Nothing) return true;
  if (st != media::tTsPackStatus::Datagrams) return false;
  fparts.clear();
  for (const auto& d : fout.fdatagrams) fparts.push_back(tDgramPart{nullptr, 0, fout.data + d.off, d.len});
  size_t nsent = 0, shortSent = 0, shortLen = 0;
  const auto r = io.sendDatagrams(fparts, nsent, shortSent, shortLen);
  // A short datagram is logged; the TS output stays up.
  if (r == tDgramResult::Short) logShortSend(shortSent, shortLen);
  return r == tDgramResult::Sent;
}
