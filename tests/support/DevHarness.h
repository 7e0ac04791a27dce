// Test support for the device layer: wire builders for trees, cells and
// state reports, a captured command connection, and a device manager whose
// events and notifications are recorded instead of posted.
//
// Library dozivo_testsupport_devices (the support library and the device layer).
#pragma once

#include <any>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"

namespace dt {

inline tGUID guidN(uint32_t hi, uint16_t lo) {
  tGUID g;
  g.D1 = hi;
  g.D2 = 0x1111;
  g.D3 = 0x2222;
  g.D4[6] = static_cast<uint8_t>(lo >> 8);
  g.D4[7] = static_cast<uint8_t>(lo);
  return g;
}

template <class T>
void put(std::vector<uint8_t>& b, const T& rec) {
  const size_t at = b.size();
  b.resize(at + T::kSize);
  wireEncode(rec, b.data() + at);
}
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

inline std::vector<uint8_t> cmdBytes(const tRemoteCtrl& c) {
  std::vector<uint8_t> b;
  put(b, c);
  return b;
}

struct TreeShape {
  bool current = true;
  std::vector<std::pair<tGUID, uint32_t>> devs;  // guid, channels
  uint32_t hosts = 0, inputs = 0, outputs = 0;
  int64_t claimChannels = -1;  // lie about cammers of the first device
};

// The bytes after the command record of a device-tree message.
inline std::vector<uint8_t> treeBody(const TreeShape& s) {
  std::vector<uint8_t> b;
  put16(b, static_cast<uint16_t>((s.current ? 0x8000 : 0) | s.devs.size()));
  for (size_t i = 0; i < s.devs.size(); ++i) {
    const auto& [g, ch] = s.devs[i];
    const uint32_t claim = (i == 0 && s.claimChannels >= 0) ? uint32_t(s.claimChannels) : ch;
    if (s.current) {
      tNatDevInfo d{};
      std::snprintf(d.DevName, sizeof d.DevName, "dev%zu", i);
      std::memcpy(d.sip, "10.0.0.9", 8);
      d.guid = g;
      d.cammers = claim;
      d.nsensor = 3;
      put(b, d);
      for (uint32_t j = 0; j < ch; ++j) {
        tRDNatDevPort p{};
        std::snprintf(p.fDevName, sizeof p.fDevName, "cam%zu-%u", i, j);
        p.fport = int32_t(j);
        p.flost = 0;
        put(b, p);
      }
    } else {
      tNatDevInfoOld d{};
      std::snprintf(d.DevName, sizeof d.DevName, "old%zu", i);
      d.guid = g;
      d.cammers = claim;
      d.port = 8000;
      put(b, d);
      for (uint32_t j = 0; j < ch; ++j) {
        tRDNatDevPortOld p{};
        std::snprintf(p.fDevName, sizeof p.fDevName, "ocam%zu-%u", i % 100, j % 10000);
        p.fport = int32_t(j);
        p.fmotion = 1;
        put(b, p);
      }
    }
  }
  put16(b, static_cast<uint16_t>(s.hosts));
  for (uint32_t h = 0; h < s.hosts; ++h) {
    tRDDevSensor ds{};
    ds.guid = guidN(0xA0, uint16_t(h + 1));
    std::snprintf(ds.fname, sizeof ds.fname, "host%u", h);
    ds.finput = s.inputs;
    ds.foutput = s.outputs;
    put(b, ds);
    for (uint32_t i = 0; i < s.inputs; ++i) {
      char n[32] = {};
      std::snprintf(n, sizeof n, "in%u", i);
      b.insert(b.end(), n, n + 32);
      b.push_back(15);
    }
    for (uint32_t i = 0; i < s.outputs; ++i) {
      char n[32] = {};
      std::snprintf(n, sizeof n, "out%u", i);
      b.insert(b.end(), n, n + 32);
      b.push_back(19);
    }
    for (uint32_t i = 0; i < s.inputs; ++i) {
      trayinfo t{};
      t.fguid = s.devs.empty() ? tGUID{} : s.devs[0].first;
      t.fport = i;
      put(b, t);
    }
  }
  return b;
}

// A command connection that records what is sent.
class FakeLink : public tNodeLink {
 public:
  bool start() override {
    ++starts;
    return up;
  }
  bool send(const uint8_t* d, size_t n) override {
    ++sendCalls;
    if (!up || refuse) return false;
    sent.emplace_back(d, d + n);
    return true;
  }
  bool active() const override { return up; }
  void restart() override { ++restarts; }
  void stop() override {
    ++stops;
    up = false;
  }
  int64_t lastConnectAttempt() const override { return attempt; }
  bool up = true;
  int64_t attempt = 1;  // stamp of the latest connect attempt
  bool refuse = false;  // up, but every send is refused (a full queue)
  int starts = 0, restarts = 0, sendCalls = 0, stops = 0;
  std::vector<std::vector<uint8_t>> sent;
  tRemoteCtrl sentCmd(size_t i) const {
    tRemoteCtrl c;
    wireDecode(sent.at(i).data(), sent.at(i).size(), c);
    return c;
  }
};

struct Event {
  uint32_t code;
  int64_t wparam;
  std::any payload;
};

// A device manager with recorded hooks.
struct Harness {
  tNvsInfo self{};
  std::vector<Event> events;
  std::vector<std::string> notes;
  std::vector<std::string> shown;  // log lines for the console's log box
  std::vector<std::vector<uint8_t>> broadcasts, replies;
  std::vector<std::pair<tConnRef, std::vector<uint8_t>>> sentTo;
  std::map<tGUID, FakeLink*> links;  // by configured GUID
  double now = 45000.0;
  uint8_t hascell = 1;
  std::unique_ptr<tDeviceMan> man;

  tDevEnv env() {
    tDevEnv e;
    e.self = &self;
    e.config.hascell = hascell;
    e.makeLink = [this](tNatNvsNodebase& n) {
      auto l = std::make_unique<FakeLink>();
      links[n.fNatLogin.guid] = l.get();
      return std::unique_ptr<tNodeLink>(std::move(l));
    };
    e.post = [this](uint32_t c, int64_t w, std::any p) {
      events.push_back({c, w, std::move(p)});
      return true;
    };
    e.notify = [this](std::string t) { notes.push_back(std::move(t)); };
    e.logShow = [this](std::string t) { shown.push_back(std::move(t)); };
    e.broadcast = [this](const uint8_t* d, size_t n) { broadcasts.emplace_back(d, d + n); };
    e.sendTo = [this](tConnRef c, const uint8_t* d, size_t n) {
      sentTo.emplace_back(c, std::vector<uint8_t>(d, d + n));
      return true;
    };
    e.now = [this] { return now; };
    return e;
  }
  explicit Harness(uint8_t cellMode = 1) : hascell(cellMode) {
    self.fguid = guidN(0x5E1F, 1);
    man = std::make_unique<tDeviceMan>(env());
  }
  tNatLogin row(const tGUID& g, const char* ip = "127.0.0.1", int32_t devtype = 0) {
    tNatLogin r{};
    r.guid = g;
    r.devtype = devtype;
    std::strncpy(r.sip, ip, sizeof r.sip);
    std::memcpy(r.suser, "admin", 5);
    std::memcpy(r.spass, "secret", 6);
    r.port = 3000;
    return r;
  }
  std::shared_ptr<tNatNvs> addNvs(const tGUID& g, const char* ip = "127.0.0.1") {
    return std::static_pointer_cast<tNatNvs>(man->addNvsNode(row(g, ip)));
  }
  // Feeds one downstream message (command record + body) to a session.
  static void feed(tNatNvsNodebase& n, const tRemoteCtrl& c, const std::vector<uint8_t>& body = {}) {
    auto b = cmdBytes(c);
    b.insert(b.end(), body.begin(), body.end());
    n.DealNatCmdDataNode(b.data(), 0, int32_t(b.size()), 7);
  }
  // The login reply the server answers with.
  void loginReply(tNatNvsNodebase& n, const tGUID& reported, uint8_t kind = ndNatNvs, uint8_t hascellOfPeer = 0) {
    tRemoteCtrl c{};
    c.ftype = DVM_login;
    c.fcmdguid = self.fguid;
    c.fguid = n.fNatLogin.guid;
    tNvsInfo info{};
    info.fguid = reported;
    info.fnodetype = kind;
    info.fhascell = hascellOfPeer;
    std::memcpy(info.fname, "peer", 4);
    std::vector<uint8_t> body;
    put(body, info);
    feed(n, c, body);
  }
  void treeReply(tNatNvsNodebase& n, const std::vector<uint8_t>& body) {
    tRemoteCtrl c{};
    c.ftype = DVM_DVLoadNvs;
    c.fcmdguid = self.fguid;
    c.fguid = n.guid();
    c.fDevguid = n.guid();
    feed(n, c, body);
  }
  size_t count(uint32_t code, int64_t w) const {
    size_t k = 0;
    for (const auto& e : events) k += e.code == code && e.wparam == w;
    return k;
  }
};

}  // namespace dt
