#include "gb28181/GbRtpIn.h"

#include <algorithm>

namespace dozivo::gb {

std::optional<tGbRtpView> parseGbRtp(const uint8_t* p, size_t n, std::string& why) {
  if (n < 12) {
    why = "shorter than an RTP header";
    return std::nullopt;
  }
  if ((p[0] >> 6) != 2) {
    why = "not RTP version 2";
    return std::nullopt;
  }
  tGbRtpView v;
  v.marker = (p[1] & 0x80) != 0;
  v.payloadType = p[1] & 0x7F;
  v.seq = uint16_t((p[2] << 8) | p[3]);
  v.timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  v.ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  size_t at = 12 + 4 * size_t(p[0] & 0x0F);
  if (at > n) {
    why = "CSRC list past the end";
    return std::nullopt;
  }
  if (p[0] & 0x10) {
    if (at + 4 > n) {
      why = "header extension past the end";
      return std::nullopt;
    }
    at += 4 + 4 * ((size_t(p[at + 2]) << 8) | p[at + 3]);
    if (at > n) {
      why = "header extension past the end";
      return std::nullopt;
    }
  }
  size_t end = n;
  if (p[0] & 0x20) {
    const size_t pad = p[n - 1];
    if (pad == 0 || pad > n - at) {
      why = "padding longer than the payload";
      return std::nullopt;
    }
    end -= pad;
  }
  v.payloadAt = at;
  v.payloadLen = end - at;
  return v;
}

tGbRtpIn::tGbRtpIn(uint8_t payloadType, bool ps, size_t maxUnitBytes) : fpt(payloadType), fps(ps), fmax(maxUnitBytes) {
  if (fps)
    fdemux = std::make_unique<media::tPsDemuxer>(fmax);
  else
    fdepack = std::make_unique<media::tRtpDepacketiser>(media::tVideoCodec::H264, fmax);
}

void tGbRtpIn::push(const uint8_t* p, size_t n, int64_t nowMs, std::vector<media::tAccessUnit>& out) {
  std::string why;
  const auto v = parseGbRtp(p, n, why);
  if (!v || v->payloadType != fpt) {
    ++fcount.malformed;
    return;
  }
  ++fcount.packets;
  if (!fstarted) {
    // The first packets are held a while (half a window or kGbReorderMs)
    // so that one overtaken at the start is not taken for late.
    fstarted = fwarm = true;
    fnext = v->seq;
  }
  int d = int16_t(uint16_t(v->seq - fnext));
  if (fwarm && d < 0 && d > -int(kGbReorderPackets)) {
    bool fits = true;
    for (const tSlot& h : fslots)
      if (h.used && uint16_t(h.seq - v->seq) >= kGbReorderPackets) fits = false;
    if (fits) {
      fnext = v->seq;
      d = 0;
    }
  }
  // Far behind or far ahead: the numbering jumped (the device started
  // over); what is held goes now and the stream goes on from here.
  const bool jump = d < -int(kGbMaxLate) || (d >= 0 && size_t(d) >= kGbReorderPackets);
  if (d < 0 && !jump) {
    ++fcount.late;
    return;
  }
  if (jump) {
    fwarm = false;
    skipTo(v->seq, out);
  }
  tSlot& s = fslots[v->seq % kGbReorderPackets];
  if (s.used) {
    ++fcount.late;  // a duplicate
    return;
  }
  s.used = true;
  s.seq = v->seq;
  s.atMs = nowMs;
  s.bytes.assign(p, p + n);
  ++fheld;
  if (fwarm && fheld >= kGbReorderPackets / 2) fwarm = false;
  drain(out);
  tick(nowMs, out);
}

void tGbRtpIn::tick(int64_t nowMs, std::vector<media::tAccessUnit>& out) {
  while (fheld > 0) {
    int64_t at = 0;
    const auto first = oldestHeld(at);
    if (!first || nowMs - at < kGbReorderMs) return;
    fwarm = false;
    skipTo(*first, out);
    drain(out);
  }
}

// The held packet nearest after fnext, and the earliest arrival of any held.
std::optional<uint16_t> tGbRtpIn::oldestHeld(int64_t& atMs) const {
  std::optional<uint16_t> first;
  uint16_t best = 0;
  for (const tSlot& s : fslots) {
    if (!s.used) continue;
    const uint16_t d = uint16_t(s.seq - fnext);
    if (!first || d < best) {
      best = d;
      atMs = first ? std::min(atMs, s.atMs) : s.atMs;
      first = s.seq;
    } else {
      atMs = std::min(atMs, s.atMs);
    }
  }
  return first;
}

// Releases what is held before `seq` in order, counts the rest as lost,
// and goes on from `seq`.
void tGbRtpIn::skipTo(uint16_t seq, std::vector<media::tAccessUnit>& out) {
  while (fnext != seq) {
    tSlot& s = fslots[fnext % kGbReorderPackets];
    if (s.used && s.seq == fnext) {
      drain(out);
      continue;
    }
    // Missing ones: counted in one step up to the next held packet or seq.
    uint16_t stop = seq;
    uint16_t span = uint16_t(seq - fnext);
    for (const tSlot& h : fslots)
      if (h.used && uint16_t(h.seq - fnext) < span) {
        span = uint16_t(h.seq - fnext);
        stop = h.seq;
      }
    // A jump of the numbering (the device started again) is one gap, and
    // between two frames it costs none.
    const bool restart = span > 1024;
    fcount.gaps += restart ? 1 : span;
    if (!restart || fframeOpen) lost();
    fnext = stop;
  }
}

void tGbRtpIn::drain(std::vector<media::tAccessUnit>& out) {
  if (fwarm) return;
  for (;;) {
    tSlot& s = fslots[fnext % kGbReorderPackets];
    if (!s.used || s.seq != fnext) return;
    s.used = false;
    --fheld;
    ++fnext;
    release(s.bytes, out);
  }
}

void tGbRtpIn::lost() {
  if (!fps) return;  // the depacketiser sees the hole in the numbers itself
  fframeDamaged = true;
  // What the demuxer holds may be half a packet: it would eat the next bytes.
  foversizeBase += fdemux->stats().oversizeUnits;
  fdemux = std::make_unique<media::tPsDemuxer>(fmax);
}

void tGbRtpIn::release(const std::vector<uint8_t>& pkt, std::vector<media::tAccessUnit>& out) {
  std::string why;
  const auto v = parseGbRtp(pkt.data(), pkt.size(), why);
  if (!v) return;
  if (!fps) {
    fscratch.clear();
    fdepack->push(pkt.data(), pkt.size(), fscratch);
    for (auto& u : fscratch) out.push_back(std::move(u));
    fcount.damaged = fdepack->counters().damaged;
    fcount.oversize = fdepack->counters().oversize;
    return;
  }
  if (fframeOpen && v->timestamp != fframeTime) endFrame(out);
  if (!fframeOpen) {
    fframeOpen = true;
    fframeTime = v->timestamp;
  }
  fdemux->feed(pkt.data() + v->payloadAt, v->payloadLen);
  if (v->marker) endFrame(out);
}

void tGbRtpIn::endFrame(std::vector<media::tAccessUnit>& out) {
  fframeOpen = false;
  fdemux->flush();
  if (const auto c = fdemux->mappedCodec()) fcodec = c;
  media::tPsUnit u;
  while (fdemux->next(u)) {
    if (fframeDamaged) continue;
    media::tAccessUnit a;
    a.codec = u.codec;
    a.key = u.key;
    if (fcodec && *fcodec != u.codec) {
      // A demuxer started again after a loss has seen no map yet.
      a.codec = *fcodec;
      a.key = media::psUnitIsKey(a.codec, u.data.data(), u.data.size());
    }
    a.rtpTime = fframeTime;
    a.data = std::move(u.data);
    out.push_back(std::move(a));
  }
  fcount.oversize = foversizeBase + fdemux->stats().oversizeUnits;
  if (fframeDamaged) {
    ++fcount.damaged;
    lost();
    fframeDamaged = false;
  }
}

}  // namespace dozivo::gb
