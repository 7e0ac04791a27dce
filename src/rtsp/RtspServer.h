// The RTSP handler of the replay server on the settings row's RTSP port:
// the handler of RTSP over TCP with these differences: a fixed SDP,
// TEARDOWN only for the session's own number, and the recorded replays
// named by "/recordsip/" (a SIP platform's search result) and "/record/"
// (the linkage server's last search) URLs. Other URLs are live channels,
// served as by RTSP over TCP (interleaved, or RTP over UDP after a UDP
// SETUP).
//
// It runs on the client service's listener, on the settings row's RTSP port (frtspport, when frtspenable is set); a
// bind failure there is logged and notified, and the client port serves without it. The connection side is the same
// attachment as RTSP over TCP (RtspTcpAttachment.h). The /recordsip/ and /record/ URLs are played with
// "Range: clock="; PAUSE, PLAY and Scale become play controls. Replays go interleaved or to the UDP session's output;
// at the end of a recording the player gets an RTCP BYE, and the control connection closes 2 s later unless the
// player closed it.
//
// Threads: as tRtspServerTCP (one request at a time per control connection).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rtsp/RtspServerTCP.h"

// Parsed replay URL forms (pure; exposed for tests).
// "/recordsip/": rtsp://host[:port]/recordsip/sidx_N/GUID_CH_INDEX
// "/record/":    rtsp://host[:port]/record/GUID_CH_INDEX followed by a backslash
// Indices and channels are at most 9 digits; the GUID is 32 hex digits.
std::optional<tRtspReplayRef> parseRecordSipUrl(std::string_view lreq);
std::optional<tRtspReplayRef> parseRecordUrl(std::string_view lreq);
// "Range: clock=YYYYMMDDThhmmss[Z]-YYYYMMDDThhmmss[Z]" as local date-times;
// a missing or malformed part gives 0.
void parseClockRange(std::string_view lreq, double& begin, double& end);

class tRtspServer : public tRtspServerTCP {
 public:
  tRtspServer(tRtspHost& host, int slot, uint32_t identity, tRtspParams params = {});

  bool replayStarted() const;

 protected:
  std::string describeSdp() const override;
  // A replay URL's channel (its recordings are taken to share the live
  // stream's codec), else a live channel's.
  std::optional<tRtspChannelRef> describeChannel(std::string_view req, std::string_view lreq) override;
  bool describeRange() const override { return true; }
  void startStream(std::string_view req, std::string_view lreq, std::string_view sessionNumber,
                   tRtspActions& acts) override;
  bool teardownMatches(std::string_view sessionNumber) const override;
  void logPlay(std::string_view sessionText, std::string_view sessionNumber) override;
  // Recorded replays need the playback right, live channels live view.
  int requiredRight(std::string_view lreq) const override;

 private:
  // Play controls for a replay that runs: PAUSE pauses, PLAY resumes, a
  // Range: clock= seeks, a Scale changes the speed.
  void controlReplay(std::string_view lreq, bool pause, tRtspActions& acts);
};
