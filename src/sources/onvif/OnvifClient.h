// ONVIF client of one device: the device, media and PTZ calls a camera
// source needs, over HTTP SOAP 1.2 with a WS-Security UsernameToken
// (PasswordDigest) whose Created follows the device's clock.
//
// Every call blocks the calling thread for at most the time-out (use a
// worker, never an io thread) and returns "" or a clear error text, e.g.
// "ONVIF: GetProfiles refused: ter:NotAuthorized (…)"; the password never
// appears in one. Answers over kOnvifMaxResponse bytes are refused. One
// object is used by one thread at a time; it owns nothing but its texts.
//
// Order: syncClock (GetSystemDateAndTime, unauthenticated, corrects the
// token's Created for the device's clock), loadServices (GetServices, else
// GetCapabilities: the media and PTZ addresses), then the media and PTZ
// calls. streams() does the whole media sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sources/onvif/OnvifPtz.h"
#include "sources/onvif/OnvifSoap.h"

namespace dozivo::sources {

inline constexpr size_t kOnvifMaxResponse = 1024 * 1024;
inline constexpr size_t kOnvifMaxProfiles = 32;
inline constexpr size_t kOnvifMaxPresets = 256;

struct tOnvifProfile {
  std::string token;
  std::string name;
  std::string encoding;  // "H264", "H265", "JPEG", … ("" when the profile has no video encoder)
  int width = 0, height = 0;
  bool ptz = false;  // the profile has a PTZ configuration
};

struct tOnvifStreams {
  std::string mainProfile, mainUri;
  std::string subProfile, subUri;  // empty when the device has one video profile
};

// The main and sub profiles: the two largest (by pixels) H.264/H.265
// profiles, largest first; indices into profiles, -1 when absent.
void pickStreamProfiles(const std::vector<tOnvifProfile>& profiles, int& main, int& sub);

class tOnvifClient {
 public:
  // deviceXaddr: "http://HOST[:PORT]/PATH" (https is not spoken).
  tOnvifClient(std::string deviceXaddr, std::string user, std::string password,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~tOnvifClient();
  tOnvifClient(const tOnvifClient&) = delete;
  tOnvifClient& operator=(const tOnvifClient&) = delete;

  std::string syncClock();
  // Device clock minus ours, as measured by syncClock (0 before).
  std::chrono::seconds clockOffset() const { return foffset; }

  std::string loadServices();
  const std::string& mediaXaddr() const { return fmedia; }
  const std::string& ptzXaddr() const { return fptz; }  // "" when the device offers no PTZ

  std::string getProfiles(std::vector<tOnvifProfile>& out);
  // RTP-Unicast over RTSP.
  std::string getStreamUri(const std::string& profile, std::string& uri);
  // syncClock, loadServices, getProfiles, getStreamUri of the main and sub profile.
  std::string streams(tOnvifStreams& out);

  // Velocities in [-1, 1] (clamped).
  std::string continuousMove(const std::string& profile, tOnvifVelocity v);
  std::string stop(const std::string& profile);
  std::string getPresets(const std::string& profile, std::vector<tOnvifPreset>& out);
  std::string gotoPreset(const std::string& profile, const std::string& token);
  // token empty: a new preset named name; the device's token comes back in token.
  std::string setPreset(const std::string& profile, const std::string& name, std::string& token);

  // One call: the body element (with its xmlns) to address; the answer's
  // body element's document in answer. Public for the probe tool's use.
  std::string call(const std::string& action, const std::string& address, const std::string& body, std::string& answer,
                   bool authenticate = true);

 private:
  std::string fdevice, fuser, fpass;
  std::chrono::milliseconds ftimeout;
  std::chrono::seconds foffset{0};
  std::string fmedia, fptz;
};

}  // namespace dozivo::sources
