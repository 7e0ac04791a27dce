/*
 * Keeps three observer lists and one command-handler list, each a shared tRegisteredList.
 * Subscribing adds an entry and returns its handle. Every dispatch walks a snapshot taken at call
 * time, so subscriptions made or dropped during a call leave the running loop unchanged.
 */
#include "devices/DeviceEvents.h"

tDeviceEvents::tDeviceEvents()
    : falarms(std::make_shared<tRegisteredList<tEntry<tCameraAlarmObserver>>>()),
      fstates(std::make_shared<tRegisteredList<tEntry<tChannelStateObserver>>>()),
      fwalls(std::make_shared<tRegisteredList<tEntry<tLowerWallObserver>>>()) {}

template <class T>
tRegistration tDeviceEvents::subscribe(const tList<T>& list, std::shared_ptr<T> o) {
  if (!o) return {};
  // The acceptance check always passes, so an observer subscribed twice is called twice per event.
  return list->add(tEntry<T>{0, std::move(o)}, [](const auto&, auto&) { return true; });
}

tRegistration tDeviceEvents::subscribeCameraAlarms(std::shared_ptr<tCameraAlarmObserver> o) {
  return subscribe(falarms, std::move(o));
}

tRegistration tDeviceEvents::subscribeChannelStates(std::shared_ptr<tChannelStateObserver> o) {
  return subscribe(fstates, std::move(o));
}

tRegistration tDeviceEvents::subscribeLowerWalls(std::shared_ptr<tLowerWallObserver> o) {
  return subscribe(fwalls, std::move(o));
}

void tDeviceEvents::cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port) const {
  for (const auto& e : *falarms->snapshot()) e.o->cameraAlarm(subtype, dev, port);
}

void tDeviceEvents::channelState(const tGUID& dev, int32_t port, int state) const {
  for (const auto& e : *fstates->snapshot()) e.o->channelState(dev, port, state);
}

bool tDeviceEvents::lowerWall(const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& wall,
                              const std::vector<std::vector<uint8_t>>& outputs) const {
  const auto list = fwalls->snapshot();
  for (const auto& e : *list) e.o->lowerWall(server, head, wall, outputs);
  // Reports whether the snapshot the loop walked had any observer.
  return !list->empty();
}

bool tDeviceEvents::takesLowerWalls() const {
  return !fwalls->snapshot()->empty();
}

tCommandHandlers::tCommandHandlers() : flist(std::make_shared<tRegisteredList<tEntry>>()) {}

tRegistration tCommandHandlers::add(uint8_t code, std::shared_ptr<tCommandHandler> h) {
  if (!h) return {};
  // Refuses the entry when the current list already holds this code, which keeps one handler per
  // code.
  return flist->add(tEntry{0, code, std::move(h)}, [code](const std::vector<tEntry>& entries, tEntry&) {
    for (const auto& e : entries)
      if (e.code == code) return false;
    return true;
  });
}

std::shared_ptr<tCommandHandler> tCommandHandlers::find(uint8_t code) const {
  // The returned pointer keeps the handler alive even if its registration is dropped meanwhile.
  for (const auto& e : *flist->snapshot())
    if (e.code == code) return e.h;
  return nullptr;
}
