/*
 * Encodes and decodes the framed protocol's wire forms: GUID text, the 68-byte command record, the
 * fixed-offset description records built through Rec, catalog cells, presets, framed payloads and
 * media frames, and the local date-time clock. Rec starts zeroed, so any byte a writer skips goes
 * out as zero. FrameReader is the receiving side: feed() appends raw bytes, and next() is called
 * until it returns false, cutting one payload per call. Between calls it keeps the unread bytes
 * and, once a head is found, its length, so a frame split across reads completes later.
 */
#include "SimWire.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace nvssim {

namespace {

// A non-hex character gives -1, which parse() rejects.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Order of the wire bytes as the compact text lists them (D1, D2, D3 are
// little-endian on the wire, written most significant first in text).
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

// Braces and dashes are dropped wherever they appear, then exactly 32 hex digits must remain. Text
// pair i goes to wire byte kTextOrder[i], so the first pair lands in byte 3. out is left untouched
// on failure.
bool Guid::parse(std::string_view text, Guid& out) {
  std::string hex;
  for (char c : text)
    if (c != '{' && c != '}' && c != '-') hex.push_back(c);
  if (hex.size() != 32) return false;
  Guid g;
  for (int i = 0; i < 16; ++i) {
    int hi = hexval(hex[2 * size_t(i)]), lo = hexval(hex[2 * size_t(i) + 1]);
    if (hi < 0 || lo < 0) return false;
    g.b[size_t(kTextOrder[i])] = uint8_t(hi << 4 | lo);
  }
  out = g;
  return true;
}

// Walks the same order as parse(), so compact() and parse() round-trip.
std::string Guid::compact() const {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int i : kTextOrder) {
    s.push_back(digits[b[size_t(i)] >> 4]);
    s.push_back(digits[b[size_t(i)] & 15]);
  }
  return s;
}

// D4 bytes are not swapped on the wire, so tail 0xD001 puts D0 in byte 14 and 01 in byte 15.
Guid Guid::withTail(uint16_t tail) const {
  Guid g = *this;
  g.b[14] = uint8_t(tail >> 8);
  g.b[15] = uint8_t(tail);
  return g;
}

// Fields sit at fixed offsets, little-endian. The signed fields reinterpret the 32-bit value, so
// FF FF FF FF gives -1.
bool Ctrl::decode(const uint8_t* p, size_t n, Ctrl& c) {
  if (n < kSize) return false;
  c.ftype = p[0];
  c.fsubtype = p[1];
  c.fdevtype = p[2];
  c.fdata = p[3];
  c.fneedback = p[4];
  c.frel = p[5];
  c.fcmdid = uint16_t(p[6] | p[7] << 8);
  std::memcpy(c.fcmdguid.b.data(), p + 8, 16);
  std::memcpy(c.fDevguid.b.data(), p + 24, 16);
  std::memcpy(c.fguid.b.data(), p + 40, 16);
  c.fport = int32_t(getU32(p + 56));
  c.fiobase = getU32(p + 60);
  c.fHwnd = int32_t(getU32(p + 64));
  return true;
}

// Uses the same offsets as decode(), so a decoded record written back is unchanged.
void Ctrl::appendTo(Bytes& out) const {
  Rec<kSize> r;
  r.u8(0, ftype);
  r.u8(1, fsubtype);
  r.u8(2, fdevtype);
  r.u8(3, fdata);
  r.u8(4, fneedback);
  r.u8(5, frel);
  r.u16(6, fcmdid);
  r.guid(8, fcmdguid);
  r.guid(24, fDevguid);
  r.guid(40, fguid);
  r.u32(56, uint32_t(fport));
  r.u32(60, fiobase);
  r.u32(64, uint32_t(fHwnd));
  r.appendTo(out);
}

// Bytes between the fields, such as 17–19, stay zero. The name takes at most 50 bytes from 91.
void NvsInfo::appendTo(Bytes& out) const {
  Rec<148> r;
  r.guid(0, fguid);
  r.u8(16, fnodetype);
  r.u32(20, uint32_t(fServerport));
  r.u16(50, ncam);
  r.u16(52, ninput);
  r.u32(56, uint32_t(noutput));
  r.u8(63, fhascell);
  r.text(91, 50, fname);
  r.appendTo(out);
}

// The old layout keeps the same field order but has a 32-byte name and shorter user, password and
// IP fields, so every later offset shifts down by 20.
void DevInfo::appendTo(Bytes& out, bool oldLayout) const {
  if (oldLayout) {
    Rec<128> r;
    r.text(0, 32, DevName);
    r.text(32, 20, suser);
    r.text(52, 20, spass);
    r.text(72, 15, sip);
    r.u32(88, uint32_t(port));
    r.u32(92, uint32_t(devtype));
    r.guid(96, guid);
    r.u32(112, Rdls);
    r.u16(116, nsensor);
    r.u16(118, noutput);
    r.u16(120, fidx);
    r.u16(122, fstate);
    r.u32(124, cammers);
    r.appendTo(out);
    return;
  }
  Rec<148> r;
  r.text(0, 50, DevName);
  r.text(50, 20, suser);
  r.text(70, 20, spass);
  r.text(90, 15, sip);
  r.u32(108, uint32_t(port));
  r.u32(112, uint32_t(devtype));
  r.guid(116, guid);
  r.u32(132, Rdls);
  r.u16(136, nsensor);
  r.u16(138, noutput);
  r.u16(140, fidx);
  r.u16(142, fstate);
  r.u32(144, cammers);
  r.appendTo(out);
}

void ChanInfo::appendTo(Bytes& out, bool oldLayout) const {
  if (oldLayout) {
    Rec<72> r;
    r.text(0, 32, fDevName);
    r.u8(32, fcapture);
    r.u8(33, fmotion);
    r.u8(34, fBlind);
    r.u8(35, flost);
    r.u32(36, uint32_t(fport));
    for (size_t i = 0; i < 12; ++i) r.u8(40 + i, image[i]);
    r.text(52, 20, fSipID);
    r.appendTo(out);
    return;
  }
  // In the current layout, bytes 54–55 stay zero so that fport starts at 56.
  Rec<92> r;
  r.text(0, 50, fDevName);
  r.u8(50, fcapture);
  r.u8(51, fmotion);
  r.u8(52, fBlind);
  r.u8(53, flost);
  r.u32(56, uint32_t(fport));
  for (size_t i = 0; i < 12; ++i) r.u8(60 + i, image[i]);
  r.text(72, 20, fSipID);
  r.appendTo(out);
}

void SensorInfo::appendTo(Bytes& out) const {
  Rec<108> r;
  r.guid(0, guid);
  r.text(16, 50, fname);
  r.u32(68, uint32_t(ftypeid));
  r.text(72, 15, fip);
  r.u32(88, uint32_t(fport));
  r.u32(92, uint32_t(frate));
  r.u32(96, finput);
  r.u32(100, foutput);
  r.appendTo(out);
}

void appendRayinfo(Bytes& out, const Guid& dev, uint32_t port) {
  Rec<20> r;
  r.guid(0, dev);
  r.u32(16, port);
  r.appendTo(out);
}

// A 46-byte head with the counts is followed by 24-byte points for cameras, inputs and outputs in
// that order, then each sub-cell the same way, depth-first. Point counts are cut to 16 bits.
void Cell::appendTo(Bytes& out) const {
  Rec<46> r;
  r.text(0, 32, name);
  r.u16(32, uint16_t(cams.size()));
  r.u16(34, uint16_t(inputs.size()));
  r.u16(36, uint16_t(outputs.size()));
  r.u32(38, uint32_t(subs.size()));
  r.u32(42, uint32_t(id));
  r.appendTo(out);
  for (const auto* list : {&cams, &inputs, &outputs}) {
    for (const CellPoint& pt : *list) {
      Rec<24> p;  // the last 4 bytes carry no meaning on the wire
      p.guid(0, pt.guid);
      p.u32(16, uint32_t(pt.port));
      p.appendTo(out);
    }
  }
  for (const Cell& sub : subs) sub.appendTo(out);
}

// kDevAt + 130, the serial-port count, and every count after the video channels stay zero.
void OnvifParam::appendTo(Bytes& out) const {
  Rec<kSize> r;
  r.text(kDevAt, 32, maker);
  r.text(kDevAt + 32, 32, model);
  r.text(kDevAt + 64, 32, firmware);
  r.text(kDevAt + 96, 32, serial);
  r.u8(kDevAt + 128, alarmIn);
  r.u8(kDevAt + 129, alarmOut);
  r.u8(kDevAt + 131, videoChans);
  r.appendTo(out);
}

void appendPreset(Bytes& out, int32_t index, std::string_view name) {
  Rec<132> r;
  r.u32(0, uint32_t(index));
  r.text(4, 128, name);
  r.appendTo(out);
}

// A 12-byte head carrying the length, then the payload, then a 12-byte tail repeating the length
// inverted: a length of 5 gives 0xFFFFFFFA.
Bytes frame(const uint8_t* p, size_t n) {
  Bytes out;
  out.reserve(n + 24);
  const uint32_t len = uint32_t(n);
  putU32(out, 0xFFFFFFFFu);
  putU32(out, len);
  putU32(out, 0xFBFBFBFBu);
  out.insert(out.end(), p, p + n);
  putU32(out, 0xFDFDFDFDu);
  putU32(out, ~len);
  putU32(out, 0xFCFCFCFCu);
  return out;
}

Bytes frame(const Bytes& payload) {
  return frame(payload.data(), payload.size());
}

// Payload: the type byte, the 8 bytes of the double least significant first, then the media. With
// the 24 framing bytes, that adds 33.
Bytes mediaFrame(uint8_t frameType, double frameTime, const uint8_t* media, size_t n) {
  Bytes payload;
  payload.reserve(n + 9);
  payload.push_back(frameType);
  uint64_t bits;
  std::memcpy(&bits, &frameTime, 8);
  for (int i = 0; i < 8; ++i) payload.push_back(uint8_t(bits >> (8 * i)));
  payload.insert(payload.end(), media, media + n);
  return frame(payload);
}

double nowDateTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = std::time_t(ms / 1000);
  std::tm lt{};
  localtime_r(&secs, &lt);
  // tm_gmtoff moves UTC to local wall time. At UTC midnight on 1970-01-01 in a +1 h zone, this
  // gives 3600 s, which becomes day 25569.041666….
  const double local = double(ms) / 1000.0 + double(lt.tm_gmtoff);
  return local / 86400.0 + 25569.0;  // 1970-01-01 is day 25569 of the date-time scale
}

void FrameReader::feed(const uint8_t* p, size_t n) {
  buf_.insert(buf_.end(), p, p + n);
}

// Drops the consumed prefix so the buffer holds only unread bytes.
void FrameReader::compact() {
  if (pos_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
  pos_ = 0;
}

bool FrameReader::next(Bytes& payload) {
  for (;;) {
    if (!collecting_) {
      // Head search; keep at most 11 trailing bytes that may start a head.
      bool found = false;
      // The last head byte is checked first: if h[3] is not FF, no head can start in the next four
      // positions, so all four are skipped. Likewise, h[2] rules out three and h[1] rules out two.
      while (buf_.size() - pos_ >= 12) {
        const uint8_t* h = buf_.data() + pos_;
        if (h[3] != 0xFF) {
          pos_ += 4;
          continue;
        }
        if (h[2] != 0xFF) {
          pos_ += 3;
          continue;
        }
        if (h[1] != 0xFF) {
          pos_ += 2;
          continue;
        }
        if (h[0] != 0xFF) {
          pos_ += 1;
          continue;
        }
        // Four FF bytes followed by the wrong marker advance by only one byte, since a real head
        // may begin inside a longer run of FF.
        if (getU32(h + 8) != 0xFBFBFBFBu) {
          pos_ += 1;
          continue;
        }
        len_ = getU32(h + 4);
        // The length is widened to 64 bits so a value near 2^32 cannot wrap the check. After the
        // drop, false is returned even if more frames might have followed.
        if (uint64_t(len_) + 24 > bufsize_) {
          // Longer than the receive buffer: everything held is dropped.
          ++oversized_;
          buf_.clear();
          pos_ = 0;
          compact();
          return false;
        }
        found = true;
        break;
      }
      if (!found) {
        if (pos_ > buf_.size()) pos_ = buf_.size();
        compact();
        return false;
      }
      collecting_ = true;
    }
    // From here on, a head already found is not searched for again while the rest of the frame
    // arrives.
    const size_t total = size_t(len_) + 24;
    if (buf_.size() - pos_ < total) {
      compact();
      return false;
    }
    const uint8_t* t = buf_.data() + pos_ + 12 + len_;
    // On a bad tail, the search resumes one byte after this head, so a real head inside the bogus
    // payload can still be found.
    if (getU32(t) != 0xFDFDFDFDu || getU32(t + 4) != ~len_ || getU32(t + 8) != 0xFCFCFCFCu) {
      ++tailErrors_;
      collecting_ = false;
      pos_ += 1;
      continue;
    }
    payload.assign(buf_.begin() + std::ptrdiff_t(pos_ + 12), buf_.begin() + std::ptrdiff_t(pos_ + 12 + len_));
    pos_ += total;
    collecting_ = false;
    // When nothing is left, the buffer is cleared instead of erased from the front.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return true;
  }
}

}  // namespace nvssim
