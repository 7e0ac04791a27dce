// Wire codec of the NVS simulator: the framed command protocol (head, payload,
// tail), the 68-byte command record, the server/device/channel/alarm-host
// records in both layouts, catalog cells and media frames.
//
// Written on its own on purpose: the simulator is an independent peer, so a
// layout slip in the server's records shows up as a failing integration test
// instead of cancelling out. All integers little-endian, records zero-filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvssim {

using Bytes = std::vector<uint8_t>;

// Windows-layout GUID kept as its 16 wire bytes (D1, D2, D3 little-endian, D4).
struct Guid {
  std::array<uint8_t, 16> b{};
  bool operator==(const Guid&) const = default;
  // Accepts the compact 32-digit form or the braced 38-character form.
  static bool parse(std::string_view text, Guid& out);
  std::string compact() const;  // 32 upper-case hex digits, D1 most significant first
  // Same GUID with the last two bytes of D4 replaced (used to derive child ids).
  Guid withTail(uint16_t tail) const;
};

// Command codes, sub-codes and kinds used by the simulator.
enum : uint8_t {
  kLoginTest = 46,
  kLogin = 49,
  kVedioOut = 51,
  kLoadNvs = 60,
  kLoadNvsCell = 62,
  kStopByte = 63,
  kRemoteInfo = 83,
  kRemoteParamDev = 96,
  kRemoteParamDevATTR = 1,
  kPtz = 144,
  kPtzStop = 145,
  kPtzPresetList = 21,
  kRemoteRequestState = 88,
  kRemoteStateChanged = 89,
  kErrorReply = 255,
  kNodeNatNvs = 7,
  kFrameIFrame = 2,
  kFramePFrame = 4,
};
constexpr int32_t kHwndCurrentLayout = 0x8000;

// Fixed-size little-endian record builder.
template <size_t N>
struct Rec {
  std::array<uint8_t, N> b{};
  void u8(size_t off, uint8_t v) { b[off] = v; }
  void u16(size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
  }
  void u32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
  }
  void guid(size_t off, const Guid& g) {
    for (size_t i = 0; i < 16; ++i) b[off + i] = g.b[i];
  }
  // NUL-padded text, cut to the field (a full field carries no NUL).
  void text(size_t off, size_t n, std::string_view s) {
    for (size_t i = 0; i < n && i < s.size(); ++i) b[off + i] = uint8_t(s[i]);
  }
  void appendTo(Bytes& out) const { out.insert(out.end(), b.begin(), b.end()); }
};

// 68-byte command record.
struct Ctrl {
  uint8_t ftype = 0, fsubtype = 0, fdevtype = 0, fdata = 0, fneedback = 0, frel = 0;
  uint16_t fcmdid = 0;
  Guid fcmdguid, fDevguid, fguid;
  int32_t fport = 0;
  uint32_t fiobase = 0;
  int32_t fHwnd = 0;

  static constexpr size_t kSize = 68;
  static bool decode(const uint8_t* p, size_t n, Ctrl& out);  // false when n < 68
  void appendTo(Bytes& out) const;
};

// Server description (148 bytes).
struct NvsInfo {
  Guid fguid;
  uint8_t fnodetype = kNodeNatNvs;
  int32_t fServerport = 0;
  uint16_t ncam = 0, ninput = 0;
  int32_t noutput = 0;
  uint8_t fhascell = 0;
  std::string fname;
  void appendTo(Bytes& out) const;
};

// Device description: 148 bytes (current) or 128 bytes (old layout).
struct DevInfo {
  std::string DevName, suser, spass, sip;
  int32_t port = 0, devtype = 0;
  Guid guid;
  uint32_t Rdls = 0;
  uint16_t nsensor = 0, noutput = 0, fidx = 0, fstate = 0;
  uint32_t cammers = 0;
  void appendTo(Bytes& out, bool oldLayout) const;
};

// Channel description: 92 bytes (current) or 72 bytes (old layout).
struct ChanInfo {
  std::string fDevName;
  uint8_t fcapture = 0, fmotion = 0, fBlind = 0, flost = 0;
  int32_t fport = 0;
  std::array<uint8_t, 12> image{};
  std::string fSipID;
  void appendTo(Bytes& out, bool oldLayout) const;
};

// Alarm host description (108 bytes).
struct SensorInfo {
  Guid guid;
  std::string fname, fip;
  int32_t ftypeid = 0, fport = 0, frate = 0;
  uint32_t finput = 0, foutput = 0;
  void appendTo(Bytes& out) const;
};

// Linked channel of an alarm input (20 bytes).
void appendRayinfo(Bytes& out, const Guid& dev, uint32_t port);

// One catalog cell in its network form; sub-cells follow depth-first.
struct CellPoint {
  Guid guid;
  int32_t port = 0;
};
struct Cell {
  std::string name;  // at most 32 bytes go out
  int32_t id = 0;
  std::vector<CellPoint> cams, inputs, outputs;
  std::vector<Cell> subs;
  void appendTo(Bytes& out) const;
};

// Device parameter block (4484 bytes), the answer to a device-attribute
// query (96 / sub 1): only the device part (at 544: maker, model, firmware,
// serial 32 bytes each, then the alarm-in, alarm-out, serial-port, video
// channel, decode channel, disk and video standard counts) is filled.
struct OnvifParam {
  std::string maker, model, firmware, serial;
  uint8_t alarmIn = 0, alarmOut = 0, videoChans = 0;
  static constexpr size_t kSize = 4484;
  static constexpr size_t kDevAt = 544;
  void appendTo(Bytes& out) const;
};

// One preset (132 bytes: index, 128-byte name).
void appendPreset(Bytes& out, int32_t index, std::string_view name);

// Wraps a payload in head and tail (payload + 24 bytes).
Bytes frame(const Bytes& payload);
Bytes frame(const uint8_t* p, size_t n);
// Media frame: type byte, 8-byte date-time, media (media + 33 bytes).
Bytes mediaFrame(uint8_t frameType, double frameTime, const uint8_t* media, size_t n);
// Local time now as days since 1899-12-30.
double nowDateTime();

// Incremental, bounded cutter for the framed protocol. Rules: a head is
// FF FF FF FF, length, FB FB FB FB; a frame longer than the buffer discards
// everything held; a tail that does not match (FD FD FD FD, ~length,
// FC FC FC FC) is rejected and the search resumes one byte after its head.
// Zero-length frames are delivered as empty payloads.
class FrameReader {
 public:
  explicit FrameReader(size_t bufsize = 0x100000) : bufsize_(bufsize) {}
  void feed(const uint8_t* p, size_t n);
  // Next complete payload, if any.
  bool next(Bytes& payload);
  size_t held() const { return buf_.size() - pos_; }
  uint64_t tailErrors() const { return tailErrors_; }
  uint64_t oversized() const { return oversized_; }

 private:
  void compact();
  size_t bufsize_;
  Bytes buf_;
  size_t pos_ = 0;
  bool collecting_ = false;
  uint32_t len_ = 0;
  uint64_t tailErrors_ = 0, oversized_ = 0;
};

}  // namespace nvssim
