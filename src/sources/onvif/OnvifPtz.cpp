/*
 * Translates one PTZ command (type, sub-code, data) into a single ONVIF call, and maps our numeric
 * presets to device preset tokens. mapPtzCommand starts from the velocity the caller keeps for the
 * camera and changes only the addressed axis. It reports Move while any axis still runs, and Stop
 * otherwise. presetToken scans the camera's preset list with presetNumber, which reads a number
 * from the name or token through decimal and trailingNumber.
 */
#include "sources/onvif/OnvifPtz.h"

#include <algorithm>
#include <charconv>

namespace dozivo::sources {

namespace {

constexpr uint8_t kPtz = 144, kPtzStop = 145;

// Speeds outside 1..10 are clamped first, so 0 gives 0.1, 7 gives 0.7 and 25 gives 1.0.
float speedOf(uint32_t data) {
  return static_cast<float>(std::clamp<uint32_t>(data, 1, 10)) / 10.0F;
}

// A decimal number of 1..6 digits, nothing else; 0 otherwise.
int decimal(std::string_view s) {
  // Refusing more than six digits before parsing keeps from_chars inside int range; "0" and "-3"
  // also give 0 because v must be positive.
  if (s.empty() || s.size() > 6) return 0;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0 ? v : 0;
}

// Walks back over the trailing digits: "Preset12" gives 12, while "Preset" leaves an empty tail
// and so 0.
int trailingNumber(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  return decimal(s.substr(i));
}

}  // namespace

tOnvifPtzCall mapPtzCommand(uint8_t type, uint8_t sub, uint32_t data, tOnvifVelocity running) {
  tOnvifPtzCall c;
  c.velocity = running;
  // Other command types keep the running velocity, with kind None and an empty reason.
  if (type != kPtz && type != kPtzStop) return c;
  const bool start = type == kPtz;
  float* axis = nullptr;
  float sign = 1;
  switch (sub) {
    case kOnvifPtzUp:
      axis = &c.velocity.y;
      break;
    case kOnvifPtzDown:
      axis = &c.velocity.y;
      sign = -1;
      break;
    case kOnvifPtzRight:
      axis = &c.velocity.x;
      break;
    case kOnvifPtzLeft:
      axis = &c.velocity.x;
      sign = -1;
      break;
    case kOnvifPtzZoomIn:
      axis = &c.velocity.z;
      break;
    case kOnvifPtzZoomOut:
      axis = &c.velocity.z;
      sign = -1;
      break;
    case kOnvifPtzStopAll:
      c.velocity = {};
      c.kind = tOnvifPtzKind::Stop;
      return c;
    case kOnvifPtzFocusNear:
    case kOnvifPtzFocusFar:
      c.reason = "focus is not offered over ONVIF PTZ";
      return c;
    case kOnvifPtzIrisOpen:
    case kOnvifPtzIrisClose:
      c.reason = "iris is not offered over ONVIF PTZ";
      return c;
    case kOnvifPtzPresetGoto:
    case kOnvifPtzPresetSet:
      // Presets act only on the start command; the matching stop returns None.
      if (!start) return c;
      if (data < 1 || data > 255) {
        c.reason = "preset number out of range";
        return c;
      }
      c.kind = sub == kOnvifPtzPresetGoto ? tOnvifPtzKind::GotoPreset : tOnvifPtzKind::SetPreset;
      c.preset = static_cast<int>(data);
      return c;
    case kOnvifPtzPresetList:
      if (start) c.kind = tOnvifPtzKind::PresetList;
      return c;
    default:
      return c;
  }
  // Example: x running at 0.5 and a start-left with data 3 set x to -0.3. A later stop-right then
  // leaves x at -0.3, because right was not the running direction.
  if (start) {
    *axis = sign * speedOf(data);
  } else {
    // A stop ends its own direction only; the other axes go on.
    if ((*axis > 0 && sign < 0) || (*axis < 0 && sign > 0)) return c;  // that direction was not running
    *axis = 0;
  }
  // Stopping the last running axis yields Stop; any axis still running yields Move with the
  // remaining velocity.
  c.kind = c.velocity.moving() ? tOnvifPtzKind::Move : tOnvifPtzKind::Stop;
  return c;
}

int presetNumber(const tOnvifPreset& p) {
  // A decimal name is what we set (the device picks the token).
  if (const int n = decimal(p.name)) return n;
  // After the name, a purely decimal token is tried, then the token's trailing digits, then the
  // name's; for example, token "Profile_7" with name "Home" gives 7.
  if (const int n = decimal(p.token)) return n;
  if (const int n = trailingNumber(p.token)) return n;
  return trailingNumber(p.name);
}

std::string presetToken(int n, const std::vector<tOnvifPreset>& presets) {
  // A non-positive n never matches, since presetNumber uses 0 for none.
  if (n <= 0) return {};
  // The first preset with the number wins, so duplicates resolve to the earlier list entry.
  for (const tOnvifPreset& p : presets)
    if (presetNumber(p) == n) return p.token;
  return {};
}

}  // namespace dozivo::sources
