// The play controls a platform sends in a playback dialog: INFO with
// Content-Type Application/MANSRTSP (GB/T 28181-2016 annex B), an RTSP-like
// request text such as "PLAY MANSRTSP/1.0\r\nCSeq: 2\r\nScale: 2.0\r\n\r\n".
// Read here into what the replay is to do: PLAY (resume, with an optional
// Scale and an optional Range "npt=N-" in seconds from the playback's
// start), PAUSE, TEARDOWN. The same requests are written for the
// recordings we pull from devices. Pure, any thread; bounded
// (kMaxMansrtspBytes, lines, numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dozivo::gb {

inline constexpr size_t kMaxMansrtspBytes = 2048;
// The speeds our replays take: fast or slow by a whole factor up to 4.
inline constexpr double kMinGbScale = 0.25, kMaxGbScale = 4;
// The furthest npt position read (seconds, a little over a year).
inline constexpr double kMaxGbNpt = 400.0 * 86400;

enum class tGbRtspVerb : uint8_t { Play, Pause, Teardown };

struct tGbPlayControl {
  tGbRtspVerb verb = tGbRtspVerb::Play;
  uint32_t cseq = 0;
  std::optional<double> scale;  // PLAY: Scale (kMinGbScale..kMaxGbScale)
  std::optional<double> npt;    // PLAY: Range start, seconds from the playback's start ("now": none)
};

// nullopt with the reason for a text that is none of these, too long, has
// no CSeq, or a Scale or Range out of bounds.
std::optional<tGbPlayControl> parseGbMansrtsp(std::string_view body, std::string& why);

// Our speed for a scale: a factor 1..4, fast (scale above 1) or slow;
// factor 1 is normal speed.
struct tGbSpeed {
  bool fast = true;
  uint8_t factor = 1;
};
tGbSpeed gbSpeedOf(double scale);

// The request text for a control we send to a device: PLAY (with Scale
// and Range "npt=N-" when set), PAUSE ("PauseTime: now"), TEARDOWN. Scale
// is clamped to kMinGbScale..kMaxGbScale, npt to 0..kMaxGbNpt.
std::string gbMansrtspRequest(const tGbPlayControl& c);

// The reply text ("MANSRTSP/1.0 200 OK", CSeq echoed).
std::string gbMansrtspReply(uint32_t cseq, int status, std::string_view reason);

}  // namespace dozivo::gb
