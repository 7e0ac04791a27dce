#include "medialib/RtpDepacketiser.h"

#include <chrono>

#include "core/TextCase.h"

namespace dozivo::media {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint8_t nalType(tVideoCodec c, uint8_t b0) {
  return c == tVideoCodec::H264 ? uint8_t(b0 & 0x1f) : hevcNalType(b0);
}

bool isKeyType(tVideoCodec c, uint8_t t) {
  return c == tVideoCodec::H264 ? t == 5 : (t >= 16 && t <= 21);
}

bool isAudType(tVideoCodec c, uint8_t t) {
  return c == tVideoCodec::H264 ? t == 9 : t == kHevcAud;
}

int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

tRtpDepacketiser::tRtpDepacketiser(tVideoCodec codec, size_t maxUnitBytes) : fcodec(codec), fmax(maxUnitBytes) {}

void tRtpDepacketiser::setLog(tLog log, tNowMs nowMs) {
  flog = std::move(log);
  fnowMs = std::move(nowMs);
}

void tRtpDepacketiser::addParamSet(const uint8_t* nal, size_t n) {
  noteParamSet(nal, n);
}

void tRtpDepacketiser::noteParamSet(const uint8_t* nal, size_t n) {
  if (n < 2 || n > kMaxParamSetBytes) return;
  const uint8_t t = nalType(fcodec, nal[0]);
  std::vector<uint8_t>* slot = nullptr;
  if (fcodec == tVideoCodec::H264) {
    if (t == 7) slot = &fsps;
    if (t == 8) slot = &fpps;
  } else {
    if (t == kHevcVps) slot = &fvps;
    if (t == kHevcSps) slot = &fsps;
    if (t == kHevcPps) slot = &fpps;
  }
  if (slot) slot->assign(nal, nal + n);
}

void tRtpDepacketiser::tooLong() {
  if (fover) return;
  fover = true;
  ++fcount.oversize;
  if (!flog) return;
  const int64_t now = fnowMs ? fnowMs() : steadyMs();
  if (flogged && now - flastLogMs < 10000) return;
  flogged = true;
  flastLogMs = now;
  flog("access unit longer than " + std::to_string(fmax) + " bytes dropped (" + std::to_string(fcount.oversize) +
       " so far)");
}

void tRtpDepacketiser::appendRaw(const uint8_t* p, size_t n) {
  if (fover || fbroken) return;
  if (fcur.size() + n > fmax) {
    tooLong();
    return;
  }
  fcur.insert(fcur.end(), p, p + n);
}

void tRtpDepacketiser::startNal() {
  if (fover || fbroken) return;
  fnalOffs.push_back(fcur.size());
  appendRaw(kStartCode, 4);
}

void tRtpDepacketiser::appendNal(const uint8_t* nal, size_t n) {
  if (n == 0) return;
  noteParamSet(nal, n);
  startNal();
  appendRaw(nal, n);
}

void tRtpDepacketiser::damage() {
  if (fopen && !fbroken) ++fcount.damaged;
  fbroken = true;
  finFu = false;
}

void tRtpDepacketiser::finishUnit(std::vector<tAccessUnit>& out) {
  const bool good = fopen && !fbroken && !fover && !fcur.empty();
  fopen = false;
  finFu = false;
  if (!good) {
    fcur.clear();
    fnalOffs.clear();
    fbroken = fover = false;
    return;
  }
  // Which NAL types the unit carries.
  bool key = false, hasVps = false, hasSps = false, hasPps = false;
  size_t insertAt = 0;
  for (size_t k = 0; k < fnalOffs.size(); ++k) {
    const size_t at = fnalOffs[k] + 4;
    if (at >= fcur.size()) continue;
    const uint8_t t = nalType(fcodec, fcur[at]);
    key = key || isKeyType(fcodec, t);
    if (fcodec == tVideoCodec::H264) {
      hasSps = hasSps || t == 7;
      hasPps = hasPps || t == 8;
    } else {
      hasVps = hasVps || t == kHevcVps;
      hasSps = hasSps || t == kHevcSps;
      hasPps = hasPps || t == kHevcPps;
    }
    if (k == 0 && isAudType(fcodec, t)) insertAt = k + 1 < fnalOffs.size() ? fnalOffs[k + 1] : fcur.size();
  }
  tAccessUnit u;
  u.codec = fcodec;
  u.key = key;
  u.rtpTime = ftime;
  if (key) {
    std::vector<uint8_t> pre;
    auto add = [&](bool has, const std::vector<uint8_t>& ps) {
      if (has || ps.empty()) return;
      pre.insert(pre.end(), kStartCode, kStartCode + 4);
      pre.insert(pre.end(), ps.begin(), ps.end());
    };
    if (fcodec == tVideoCodec::H265) add(hasVps, fvps);
    add(hasSps, fsps);
    add(hasPps, fpps);
    if (!pre.empty() && fcur.size() + pre.size() <= fmax)
      fcur.insert(fcur.begin() + std::ptrdiff_t(insertAt), pre.begin(), pre.end());
  }
  u.data.swap(fcur);
  fcur.clear();
  fnalOffs.clear();
  ++fcount.units;
  out.push_back(std::move(u));
}

// An aggregation packet (STAP-A, AP): (size16, NAL)* from `from`; a NAL
// shorter than minLen or running past the end damages the unit.
void tRtpDepacketiser::aggregate(const uint8_t* p, size_t n, size_t from, size_t minLen) {
  if (finFu) damage();
  size_t i = from;
  while (i + 2 <= n) {
    const size_t len = size_t(p[i]) << 8 | p[i + 1];
    i += 2;
    if (len < minLen || i + len > n) {
      ++fcount.malformed;
      damage();
      return;
    }
    appendNal(p + i, len);
    i += len;
  }
}

// One fragment (FU-A, FU): fu is its FU header (start/end bits), hdr the
// NAL header it rebuilds at the start, body the fragment's bytes.
void tRtpDepacketiser::fragment(uint8_t fu, const uint8_t* hdr, size_t hdrLen, const uint8_t* body, size_t bodyLen) {
  const bool s = (fu & 0x80) != 0, e = (fu & 0x40) != 0;
  if (s) {
    if (finFu) damage();
    if (fbroken) return;
    startNal();
    ffuStart = fcur.size();
    appendRaw(hdr, hdrLen);
    finFu = true;
  } else if (!finFu) {
    damage();  // its start was lost
    return;
  }
  appendRaw(body, bodyLen);
  if (e && finFu) {
    finFu = false;
    if (!fbroken && !fover && ffuStart < fcur.size()) noteParamSet(&fcur[ffuStart], fcur.size() - ffuStart);
  }
}

void tRtpDepacketiser::payload264(const uint8_t* p, size_t n) {
  const uint8_t t = p[0] & 0x1f;
  if (t >= 1 && t <= 23) {
    if (finFu) damage();  // the open fragment lost its end
    appendNal(p, n);
    return;
  }
  if (t == 24) {  // STAP-A: (size16, NAL)*
    aggregate(p, n, 1, 1);
    return;
  }
  if (t == 28) {  // FU-A: indicator, header, bytes
    if (n < 2) {
      ++fcount.malformed;
      damage();
      return;
    }
    const uint8_t fu = p[1];
    const uint8_t hdr = uint8_t((p[0] & 0xe0) | (fu & 0x1f));
    fragment(fu, &hdr, 1, p + 2, n - 2);
    return;
  }
  ++fcount.malformed;  // STAP-B, MTAP, FU-B: not used by the cameras we pull
}

void tRtpDepacketiser::payload265(const uint8_t* p, size_t n) {
  if (n < 2) {
    ++fcount.malformed;
    return;
  }
  const uint8_t t = hevcNalType(p[0]);
  if (t < 48) {
    if (finFu) damage();
    appendNal(p, n);
    return;
  }
  if (t == 48) {  // AP: payload header, (size16, NAL)*
    aggregate(p, n, 2, 2);
    return;
  }
  if (t == kHevcFu) {  // FU: payload header (2), FU header, bytes
    if (n < 3) {
      ++fcount.malformed;
      damage();
      return;
    }
    const uint8_t fu = p[2];
    const uint8_t hdr[2] = {uint8_t((p[0] & 0x81) | ((fu & 0x3f) << 1)), p[1]};
    fragment(fu, hdr, 2, p + 3, n - 3);
    return;
  }
  ++fcount.malformed;  // PACI and reserved types
}

void tRtpDepacketiser::push(const uint8_t* pkt, size_t n, std::vector<tAccessUnit>& out) {
  if (pkt == nullptr || n < 12 || (pkt[0] >> 6) != 2) {
    ++fcount.malformed;
    return;
  }
  size_t head = 12 + size_t(pkt[0] & 0x0f) * 4;
  if ((pkt[0] & 0x10) != 0) {  // header extension
    if (n < head + 4) {
      ++fcount.malformed;
      return;
    }
    head += 4 + (size_t(pkt[head + 2]) << 8 | pkt[head + 3]) * 4;
  }
  size_t end = n;
  if ((pkt[0] & 0x20) != 0) {  // padding: its count is the last byte
    const size_t pad = pkt[n - 1];
    if (pad == 0 || pad > n) {
      ++fcount.malformed;
      return;
    }
    end = n - pad;
  }
  if (head >= end) {
    ++fcount.malformed;
    return;
  }
  ++fcount.packets;
  const bool marker = (pkt[1] & 0x80) != 0;
  const uint16_t seq = uint16_t(pkt[2] << 8 | pkt[3]);
  const uint32_t ts = uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7];

  bool gap = false;
  if (fhaveSeq) {
    const auto d = int16_t(uint16_t(seq - uint16_t(flastSeq + 1)));
    if (d < 0) return;  // late or repeated: already past it
    gap = d > 0;
  }
  fhaveSeq = true;
  flastSeq = seq;

  if (fopen && ts != ftime) finishUnit(out);
  if (gap) {
    ++fcount.gaps;
    if (fopen) {
      damage();
    } else {
      // What was lost may be the start of this unit.
      fopen = true;
      ftime = ts;
      damage();
    }
  }
  if (!fopen) {
    fopen = true;
    ftime = ts;
    fbroken = fover = false;
    finFu = false;
    fcur.clear();
    fnalOffs.clear();
  }
  if (fcodec == tVideoCodec::H264)
    payload264(pkt + head, end - head);
  else
    payload265(pkt + head, end - head);
  if (marker) {
    if (finFu) damage();  // the marker came before the fragment's end
    finishUnit(out);
  }
}

void tRtpDepacketiser::flush(std::vector<tAccessUnit>& out) {
  if (finFu) damage();
  if (fopen) finishUnit(out);
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  bool pad = false;
  for (const char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      pad = true;
      continue;
    } else
      return std::nullopt;
    if (pad) return std::nullopt;  // data after padding
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::vector<uint8_t>> spropParamSets(std::string_view fmtp) {
  std::vector<std::vector<uint8_t>> sets;
  std::string_view vps, sps, pps, h264;
  while (!fmtp.empty()) {
    const size_t semi = fmtp.find(';');
    const std::string_view item = trim(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view{} : fmtp.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(item.substr(0, eq)), val = trim(item.substr(eq + 1));
    if (equalsNoCase(key, "sprop-parameter-sets")) h264 = val;
    if (equalsNoCase(key, "sprop-vps")) vps = val;
    if (equalsNoCase(key, "sprop-sps")) sps = val;
    if (equalsNoCase(key, "sprop-pps")) pps = val;
  }
  // Each may list several sets, comma-separated; VPS before SPS before PPS.
  for (std::string_view list : {h264, vps, sps, pps}) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view one = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      auto bytes = base64Decode(one);
      if (bytes && !bytes->empty()) sets.push_back(std::move(*bytes));
    }
  }
  return sets;
}

}  // namespace dozivo::media
