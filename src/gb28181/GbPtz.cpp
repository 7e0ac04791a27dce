#include "gb28181/GbPtz.h"

#include <algorithm>
#include <array>

#include "core/wire/Command.h"

namespace dozivo::gb {

namespace {

// Our sub-codes.
constexpr uint8_t kUp = 2, kLeft = 4, kRight = 6, kDown = 8, kFocusNear = 9, kFocusFar = 10, kZoomOut = 11,
                  kZoomIn = 12, kIrisOpen = 13, kIrisClose = 14, kPresetGoto = 15, kPresetDelete = 16, kPresetSet = 17;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// -1, 0 or +1 from a pair of opposite bits; nullopt when both are set.
std::optional<int8_t> axis(uint8_t code, int minusBit, int plusBit) {
  const bool minus = (code >> minusBit) & 1, plus = (code >> plusBit) & 1;
  if (minus && plus) return std::nullopt;
  return int8_t(plus ? 1 : minus ? -1 : 0);
}

}  // namespace

std::optional<tGbPtzCmd> parseGbPtzCmd(std::string_view text, std::string& why) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.size() != 16) {
    why = "PTZCmd has " + std::to_string(text.size()) + " characters, not 16";
    return std::nullopt;
  }
  std::array<uint8_t, 8> b{};
  for (size_t i = 0; i < 8; ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      why = "PTZCmd is not hexadecimal";
      return std::nullopt;
    }
    b[i] = uint8_t(hi << 4 | lo);
  }
  if (b[0] != 0xA5) {
    why = "PTZCmd does not begin with A5";
    return std::nullopt;
  }
  if ((b[1] & 0x0F) != ((0xA + 0x5 + (b[1] >> 4)) & 0x0F)) {
    why = "PTZCmd check nibble is wrong";
    return std::nullopt;
  }
  unsigned sum = 0;
  for (size_t i = 0; i < 7; ++i) sum += b[i];
  if (uint8_t(sum) != b[7]) {
    why = "PTZCmd checksum is wrong";
    return std::nullopt;
  }
  tGbPtzCmd c;
  c.code = b[3];
  c.address = uint16_t(b[2] | ((b[6] & 0x0F) << 8));
  c.data1 = b[4];
  c.data2 = b[5];
  c.data3 = uint8_t(b[6] >> 4);
  if (c.code < 0x40) {
    c.kind = tGbPtzKind::Ptz;
    const auto pan = axis(c.code, 1, 0), tilt = axis(c.code, 2, 3), zoom = axis(c.code, 5, 4);
    if (!pan || !tilt || !zoom) {
      why = "PTZCmd asks for both directions of one axis";
      return std::nullopt;
    }
    c.pan = *pan;
    c.tilt = *tilt;
    c.zoom = *zoom;
  } else if (c.code < 0x50) {
    c.kind = tGbPtzKind::FocusIris;
    const auto focus = axis(c.code, 1, 0), iris = axis(c.code, 3, 2);
    if (!focus || !iris) {
      why = "PTZCmd asks for both directions of focus or iris";
      return std::nullopt;
    }
    c.focus = *focus;
    c.iris = *iris;
  } else if (c.code == 0x81) {
    c.kind = tGbPtzKind::SetPreset;
  } else if (c.code == 0x82) {
    c.kind = tGbPtzKind::CallPreset;
  } else if (c.code == 0x83) {
    c.kind = tGbPtzKind::DeletePreset;
  } else {
    c.kind = tGbPtzKind::Other;
  }
  return c;
}

std::string gbPtzCmdText(const tGbPtzCmd& c) {
  std::array<uint8_t, 8> b{};
  b[0] = 0xA5;
  b[1] = 0x0F;  // version 0: check nibble (A + 5 + 0) mod 16
  b[2] = uint8_t(c.address);
  uint8_t code = c.code;
  switch (c.kind) {
    case tGbPtzKind::Ptz:
      code = uint8_t((c.pan > 0 ? 0x01 : 0) | (c.pan < 0 ? 0x02 : 0) | (c.tilt < 0 ? 0x04 : 0) |
                     (c.tilt > 0 ? 0x08 : 0) | (c.zoom > 0 ? 0x10 : 0) | (c.zoom < 0 ? 0x20 : 0));
      break;
    case tGbPtzKind::FocusIris:
      code = uint8_t(0x40 | (c.focus > 0 ? 0x01 : 0) | (c.focus < 0 ? 0x02 : 0) | (c.iris > 0 ? 0x04 : 0) |
                     (c.iris < 0 ? 0x08 : 0));
      break;
    case tGbPtzKind::SetPreset:
      code = 0x81;
      break;
    case tGbPtzKind::CallPreset:
      code = 0x82;
      break;
    case tGbPtzKind::DeletePreset:
      code = 0x83;
      break;
    case tGbPtzKind::Other:
      break;
  }
  b[3] = code;
  b[4] = c.data1;
  b[5] = c.data2;
  b[6] = uint8_t((c.data3 & 0x0F) << 4 | ((c.address >> 8) & 0x0F));
  unsigned sum = 0;
  for (size_t i = 0; i < 7; ++i) sum += b[i];
  b[7] = uint8_t(sum);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 0x0F];
  }
  return out;
}

uint8_t ourSpeed(uint8_t gbSpeed, uint8_t gbMax) {
  if (gbMax == 0) return 5;
  const unsigned s = (unsigned(std::min(gbSpeed, gbMax)) * 10 + gbMax - 1) / gbMax;
  return uint8_t(std::clamp(s, 1u, 10u));
}

std::vector<tOurPtz> tGbPtzMapper::apply(const tGbPtzCmd& c) {
  std::vector<tOurPtz> out;
  // Moves one axis from what runs to what is wanted (0: stopped).
  // A repeated command changes nothing; a new speed starts the move again.
  auto steer = [&out](tAxis& a, uint8_t wanted, uint8_t speed) {
    if (a.sub == wanted && (wanted == 0 || a.speed == speed)) return;
    if (a.sub != 0 && a.sub != wanted) out.push_back({DVM_PtzStop, a.sub, 0});
    if (wanted != 0) out.push_back({DVM_Ptz, wanted, speed});
    a = {wanted, speed};
  };
  switch (c.kind) {
    case tGbPtzKind::Ptz:
      steer(fpan, c.pan > 0 ? kRight : c.pan < 0 ? kLeft : 0, ourSpeed(c.data1, 0xFF));
      steer(ftilt, c.tilt > 0 ? kUp : c.tilt < 0 ? kDown : 0, ourSpeed(c.data2, 0xFF));
      steer(fzoom, c.zoom > 0 ? kZoomIn : c.zoom < 0 ? kZoomOut : 0, ourSpeed(c.data3, 0x0F));
      break;
    case tGbPtzKind::FocusIris:
      steer(ffocus, c.focus > 0 ? kFocusFar : c.focus < 0 ? kFocusNear : 0, ourSpeed(c.data1, 0xFF));
      steer(firis, c.iris > 0 ? kIrisOpen : c.iris < 0 ? kIrisClose : 0, ourSpeed(c.data2, 0xFF));
      break;
    case tGbPtzKind::SetPreset:
      out.push_back({DVM_Ptz, kPresetSet, c.data2});
      break;
    case tGbPtzKind::CallPreset:
      out.push_back({DVM_Ptz, kPresetGoto, c.data2});
      break;
    case tGbPtzKind::DeletePreset:
      out.push_back({DVM_Ptz, kPresetDelete, c.data2});
      break;
    case tGbPtzKind::Other:
      break;
  }
  return out;
}

}  // namespace dozivo::gb
