/*
 * Routes device-manager callbacks to the SIP requests through one sink that is both a
 * channel-search sink and a camera-alarm observer. Answers tagged with a client index go to that
 * one client, and camera alarms go to every running client. linkDevices claims the requester tags
 * and subscribes to alarms, returning both registrations together.
 */
#include "sip/SipDeviceLink.h"

#include <algorithm>

#include "core/AppBase.h"
#include "devices/DeviceMan.h"
#include "sip/SipRequests.h"

namespace dozivo::sip {

namespace {

class tSink final : public tChannelSearchSink, public tCameraAlarmObserver {
 public:
  tSink(tReplayResults& results, const tSipClients& clients, tSipRequests& requests)
      : tChannelSearchSink(results), fclients(clients), frequests(requests) {}

  void deviceInfo(int index, const tRemoteCtrl& cmd, const uint8_t* data, size_t n) override {
    // When no running client holds the index, for example after its platform stopped, the answer
    // is dropped.
    if (auto c = fclients.client(index)) frequests.PutUpDeviceInfo(*c, cmd, data, n);
  }
  void presets(int index, int32_t count, const uint8_t* presets, size_t n) override {
    if (auto c = fclients.client(index)) frequests.PutPresets(*c, count, presets, n);
  }
  void channelAnswer(int index, const tRemoteCtrl& cmd, const std::string& vdid, tReplayFileSetPtr set) override {
    if (auto c = fclients.client(index)) frequests.PutCmdFiles(*c, cmd.fcmdid, vdid, *set);
  }
  void cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port) override {
    // Each call reads the current client list, so platforms started later also get alarms.
    for (const auto& c : fclients.clients()) frequests.PutUpAlarm(*c, subtype, dev, port);
  }

 private:
  const tSipClients& fclients;
  tSipRequests& frequests;
};

}  // namespace

tSipDeviceLink linkDevices(tDeviceMan& man, const tSipClients& clients, tSipRequests& requests, int platforms) {
  // Both registrations share this one sink.
  auto sink = std::make_shared<tSink>(man.replay().results(), clients, requests);
  tSipDeviceLink l;
  // The count is capped at tRequesters::kMaxCount; zero or a negative count claims no tags, but
  // alarms are still subscribed.
  const int n = std::min(platforms, int(tRequesters::kMaxCount));
  if (n > 0) {
    l.tags = man.requesters().claim(sink, n, cnSipHwndBase);
    if (!l.tags) logError("SIP cascade: the platforms' requester tags are taken; device answers will not reach them");
  }
  l.alarms = man.events().subscribeCameraAlarms(sink);
  return l;
}

}  // namespace dozivo::sip
