// The registrar of the devices that register with this server, against a
// device made of a second SIP stack on loopback: REGISTER -> 401 -> 200
// with Date, a wrong password 403, a device with no password to check
// 403, an unknown device pending until accepted (then asked its catalog,
// whose pages arrive out of order), a refused device 403, keep-alives
// missed -> link lost -> keep-alive -> link back, a keep-alive of a device
// not registered 403.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "gb28181/GbDevRegistrar.h"
#include "gb28181/GbSipText.h"
#include "gb28181/GbStack.h"
#include "unit/gb28181/GbFakeDevice.h"

using namespace dozivo::gb;
using namespace std::chrono_literals;
using namespace gbtest;

namespace {

// The id of the device in the rows these tests give the registrar.
constexpr const char* kDevice = "34020000001110000001";

// The registrar on its own stack, with what its hooks heard.
class Registrar : public ::testing::Test {
 protected:
  // By default the domain password is "secret", auto-accept is off, and there are no rows.
  void SetUp() override { start("secret", false); }
  void TearDown() override { end(); }

  // A 1-second keep-alive interval with one allowed miss makes a silent device lose its link
  // within seconds. The hooks may run on the stack's thread while the test reads, so each one
  // appends under mu. The stack's handler dereferences reg, which is built before the stack
  // starts, so no request can arrive first. TCP listening lets the fake device's TCP case connect.
  // reg->start must run on the stack's thread, which onStack provides.
  void start(const std::string& domainPass, bool autoAccept, std::vector<tGbDevRow> rows = {}) {
    tGbDevRegistrar::tSettings s;
    s.serverId = kServerId;
    s.domain = kDomain;
    s.domainPass = domainPass;
    s.autoAccept = autoAccept;
    s.keepaliveSeconds = 1;
    s.keepaliveMisses = 1;
    tGbDevRegistrar::tHooks h;
    h.store = [this](const tGbDevRow& r) {
      std::lock_guard g(mu);
      stored.push_back(r);
    };
    h.state = [this](const std::string& id, bool on) {
      std::lock_guard g(mu);
      states.push_back(id + (on ? " on" : " off"));
    };
    h.catalog = [this](const std::string&, std::vector<tGbDeviceItem> items) {
      std::lock_guard g(mu);
      catalog = std::move(items);
      catalogs++;
    };
    h.log = [this](const std::string& l, bool) {
      std::lock_guard g(mu);
      lines.push_back(l);
    };
    stack = std::make_unique<tGbStack>(
        [this](uint64_t id, const tGbPeer& from, const tGbMessage& m) { reg->onRequest(id, from, m); },
        [](const std::string&) {});
    reg = std::make_unique<tGbDevRegistrar>(*stack, s, h);
    std::string why;
    tGbStack::tOptions o;
    o.bindIp = "127.0.0.1";
    o.port = 0;
    o.tcpListen = true;
    ASSERT_TRUE(stack->start(o, why)) << why;
    onStack<int>(*stack, [&] {
      reg->start(rows);
      return 0;
    });
  }
  // Does nothing when there is no stack, so tests may restart freely and TearDown still works. The
  // registrar stops on the stack's thread before the stack stops. It is destroyed before the stack
  // it was given.
  void end() {
    if (!stack) return;
    onStack<int>(*stack, [&] {
      reg->stop();
      return 0;
    });
    stack->stop();
    reg.reset();
    stack.reset();
  }
  // Polls every 20 ms until some log line contains part, or gives up when limit runs out.
  bool waitLine(const std::string& part, std::chrono::seconds limit = 8s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard g(mu);
        for (const auto& l : lines)
          if (l.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // All log lines, one per line, to attach to failure messages.
  std::string allLines() {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  uint16_t port() const { return stack->port(); }

  std::unique_ptr<tGbStack> stack;
  std::unique_ptr<tGbDevRegistrar> reg;
  std::mutex mu;
  std::vector<tGbDevRow> stored;
  std::vector<std::string> states, lines;
  std::vector<tGbDeviceItem> catalog;
  int catalogs = 0;
};

// An accepted row with a new GUID, where hasGuid tells whether one was made. An empty pass leaves
// the domain password to be checked, as the refusal cases show.
tGbDevRow accepted(const std::string& id, const std::string& pass = {}) {
  tGbDevRow r;
  r.deviceId = id;
  r.status = tGbDevStatus::Accepted;
  r.pass = pass;
  r.hasGuid = gbNewGuid(r.guid);
  return r;
}

}  // namespace

TEST_F(Registrar, ChallengeThenOkWithDateAndCappedExpiry) {
  // Runs once over UDP and once over TCP, each time against a fresh registrar that knows the
  // device as accepted.
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    end();
    start("secret", false, {accepted(kDevice)});
    tFakeDevice dev(kDevice, tcp);
    tGbMessage ok;
    ASSERT_EQ(dev.registerWith(port(), "secret", 999999, &ok), 200) << allLines();
    // The 999999 seconds asked for come back capped at 3600.
    EXPECT_EQ(ok.expires, 3600u);
    const auto live = reg->live();
    ASSERT_TRUE(live.count(kDevice));
    EXPECT_TRUE(live.at(kDevice).registered);
    EXPECT_TRUE(live.at(kDevice).online);
    EXPECT_TRUE(waitLine(std::string("GB device ") + kDevice + ": link up"));
    // Accepted and registered: the device is asked DeviceInfo and Catalog.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (dev.received().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const auto got = dev.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].body.find("<CmdType>DeviceInfo</CmdType>"), std::string::npos);
    EXPECT_NE(got[1].body.find("<CmdType>Catalog</CmdType>"), std::string::npos);
    EXPECT_EQ(got[1].fromUser, kServerId);
    // The stored address ends in "/TCP" only in the TCP pass.
    EXPECT_EQ(reg->live().at(kDevice).address.ends_with("/TCP"), tcp);
    // Expires 0: off-line at once.
    EXPECT_EQ(dev.registerWith(port(), "secret", 0), 200);
    EXPECT_FALSE(reg->live().at(kDevice).online);
  }
}

// Each case restarts with its own row and domain password. Lines are cleared first, so waitLine
// only matches this case's log.
TEST_F(Registrar, RefusalsAre403AndLogged) {
  struct Case {
    const char* what;
    std::string domainPass;
    tGbDevStatus status;
    std::string ownPass, typed, line;
  };
  // Fields: label, domain password, row status, the device's own password, the password typed, the
  // expected log text. A non-empty own password replaces the domain password, so typing "secret"
  // against it fails.
  const Case cases[] = {
      {"wrong password", "secret", tGbDevStatus::Accepted, "", "guess", "wrong password"},
      {"wrong own password", "secret", tGbDevStatus::Accepted, "Zq9own", "secret", "wrong password"},
      {"no password at all", "", tGbDevStatus::Accepted, "", "x", "no password to check"},
      {"refused device", "secret", tGbDevStatus::Refused, "", "secret", "the device is refused"},
  };
  for (const Case& c : cases) {
    end();
    auto row = accepted(kDevice, c.ownPass);
    row.status = c.status;
    {
      std::lock_guard g(mu);
      lines.clear();
    }
    start(c.domainPass, false, {row});
    tFakeDevice dev(kDevice);
    EXPECT_EQ(dev.registerWith(port(), c.typed), 403) << c.what;
    // Every REGISTER is logged with its sender's address, even when it is refused.
    EXPECT_TRUE(waitLine("REGISTER from " + std::string(kDevice) + " 127.0.0.1:", 1s)) << c.what;
    EXPECT_TRUE(waitLine(c.line, 1s)) << c.what << "\n" << allLines();
    // A refused device still has a live entry, with registered false.
    EXPECT_FALSE(reg->live().at(kDevice).registered) << c.what;
    // The password never reaches the log.
    if (!c.ownPass.empty()) {
      EXPECT_EQ(allLines().find(c.ownPass), std::string::npos);
    }
  }
}

// An id the registrar has no row for is still answered 200 after the challenge. The row is stored
// as pending with no GUID.
TEST_F(Registrar, UnknownDeviceWaitsThenIsAcceptedAndGivesItsCatalog) {
  tFakeDevice dev("34020000001320000009");
  ASSERT_EQ(dev.registerWith(port(), "secret"), 200);
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front().status, tGbDevStatus::Pending);
    EXPECT_FALSE(stored.front().hasGuid);
  }
  EXPECT_EQ(reg->counts().pending, 1u);
  // Waits 200 ms to show that no query arrives while the device is pending.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(dev.received().empty());  // a pending device is not asked anything
  // The operator accepts it (what the console's port does).
  auto row = accepted(dev.fid);
  // setRow runs on the stack's thread, like every other registrar call here. Accepting the device
  // there triggers the DeviceInfo and Catalog queries.
  onStack<int>(*stack, [&] {
    reg->setRow(row);
    return 0;
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (dev.received().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  const auto got = dev.received();
  ASSERT_EQ(got.size(), 2u);
  // The SN of the Catalog query, the second message received, so the answer pages can carry it.
  const auto sn = [&] {
    const auto& b = got[1].body;
    const size_t a = b.find("<SN>") + 4;
    return b.substr(a, b.find("</SN>") - a);
  }();
  // Builds one Catalog page that declares SumNum 3 and holds num items.
  const auto page = [&](const std::string& items, int num) {
    return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response><CmdType>Catalog</CmdType><SN>" + sn +
           "</SN><DeviceID>" + dev.fid + "</DeviceID><SumNum>3</SumNum><DeviceList Num=\"" + std::to_string(num) +
           "\">" + items + "</DeviceList></Response>";
  };
  // The second page first; a page of another SN is not counted.
  EXPECT_EQ(dev.message(port(), page("<Item><DeviceID>34020000001310000003</DeviceID><Status>OFF</Status></Item>", 1)),
            200);
  // This page has another SN, so its item counts toward no catalog.
  EXPECT_EQ(dev.message(port(), "<Response><CmdType>Catalog</CmdType><SN>77777</SN><DeviceID>" + dev.fid +
                                    "</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>"
                                    "34020000001310000099</DeviceID></Item></DeviceList></Response>"),
            200);
  // Two items here plus the one before make 3, equal to SumNum, which completes the catalog.
  EXPECT_EQ(dev.message(port(), page("<Item><DeviceID>34020000001310000001</DeviceID></Item><Item><DeviceID>"
                                     "34020000002160000001</DeviceID><Parental>1</Parental></Item>",
                                     2)),
            200);
  // The log reports 2 messages, which shows the page with the other SN was not counted. The hook
  // fires once, with items sorted by id: 1310000001, then 1310000003 (the one marked off), then
  // the group 2160000001.
  ASSERT_TRUE(waitLine("catalog of 3 item(s) in 2 message(s)")) << allLines();
  std::lock_guard g(mu);
  EXPECT_EQ(catalogs, 1);
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[0].deviceId, "34020000001310000001");
  EXPECT_FALSE(catalog[1].online);  // in id order
}

// Restarts with the device accepted, so this test depends on the 1-second keep-alive with one
// miss.
TEST_F(Registrar, MissedKeepalivesTakeTheLinkDownAndOneBringsItBack) {
  end();
  start("secret", false, {accepted(kDevice)});
  tFakeDevice dev(kDevice);
  // Not registered yet: its keep-alive is refused, so it registers.
  EXPECT_EQ(dev.message(port(), dev.keepalive()), 403);
  ASSERT_EQ(dev.registerWith(port(), "secret"), 200);
  // With no keep-alive after registering, the link is declared lost within waitLine's 8 seconds.
  ASSERT_TRUE(waitLine(": link lost (no keep-alive for")) << allLines();
  EXPECT_FALSE(reg->live().at(kDevice).online);
  EXPECT_EQ(dev.message(port(), dev.keepalive()), 200);
  ASSERT_TRUE(waitLine(": link back after ")) << allLines();
  EXPECT_TRUE(reg->live().at(kDevice).online);
  EXPECT_GT(reg->live().at(kDevice).lastKeepalive, 0);
  std::lock_guard g(mu);
  // The state hook sees on at registration, off when the keep-alives stop, and on again when one
  // arrives.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], std::string(kDevice) + " on");
  EXPECT_EQ(states[1], std::string(kDevice) + " off");
  EXPECT_EQ(states[2], std::string(kDevice) + " on");
}
