#include "linkage/LinkageDeviceLink.h"

#include "devices/DeviceMan.h"
#include "linkage/LinkageDevices.h"
#include "linkage/ListenServer.h"

namespace linkage {

namespace {

class tStates final : public tChannelStateObserver {
 public:
  tStates(tDeviceMan& man, std::shared_ptr<tListenServer> server) : fman(man), fserver(std::move(server)) {}
  void channelState(const tGUID& dev, int32_t port, int state) override {
    fserver->rebackTVstateinfo(state, sipIdOfChannel(fman, dev, port));
  }

 private:
  tDeviceMan& fman;
  const std::shared_ptr<tListenServer> fserver;
};

}  // namespace

tRequesterClaim claimSearches(tDeviceMan& man) {
  return man.requesters().claim(std::make_shared<tLatestSearchSink>(man.replay().results(), "linkage"), 1, kSearchTag);
}

tRegistration subscribeChannelStates(tDeviceMan& man, std::shared_ptr<tListenServer> server) {
  if (!server) return {};
  return man.events().subscribeChannelStates(std::make_shared<tStates>(man, std::move(server)));
}

}  // namespace linkage
