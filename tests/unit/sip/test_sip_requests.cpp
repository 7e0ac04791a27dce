// The request handling between a platform client (fake socket, fake clock)
// and a device manager without sockets: device answers go to the request
// they answer, and late ones are dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "FakeSipLink.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/DeviceParams.h"
#include "core/wire/ReplayRecords.h"
#include "sip/SipDeviceLink.h"
#include "sip/SipRequests.h"
#include "support/DevHarness.h"

using namespace dozivo::sip;
using ::testing::HasSubstr;

namespace {

const tGUID A = dt::guidN(0xA, 0), D1 = dt::guidN(0xD, 1);

int64_t gNow = 1'000'000;

struct SipRequestsUnit : ::testing::Test {
  dt::Harness h;
  std::shared_ptr<tNatNvs> nvs;
  std::unique_ptr<tSipRequests> requests;
  FakeSipLink* link = nullptr;
  std::unique_ptr<tRIZurClient> client;
  int seq = 0;

  void SetUp() override {
    nvs = h.addNvs(A);
    h.loginReply(*nvs, A, ndNatNvs, 1);
    dt::TreeShape t;
    t.devs = {{D1, 2}};
    h.treeReply(*nvs, dt::treeBody(t));
    tSipRequestEnv re;
    re.devices = h.man.get();
    re.clientSipId = "34020000002000000001";
    re.nowMs = [] { return gNow; };
    requests = std::make_unique<tSipRequests>(re);
    tSipPlatform row;
    row.ip = "10.0.0.9";
    row.sipId = "34020000002000000002";
    tSipEnv env;
    env.localIp = "10.0.0.5";
    env.clientSipId = re.clientSipId;
    env.nowMs = [] { return gNow; };
    env.recvRequest = [this](tRIZurClient& c, const tSipMessage& m) { requests->RecvRequest(c, m); };
    auto l = std::make_unique<FakeSipLink>();
    link = l.get();
    client = std::make_unique<tRIZurClient>(row, 0, env, std::move(l));
  }
  // The platform's DO for `target` with this Variable; returns its Call-ID.
  std::string ask(const std::string& target, const std::string& var, const std::string& more = "") {
    const std::string callId = "p" + std::to_string(++seq);
    const std::string body = "<Action><Variable>" + var + "</Variable>" + more + "</Action>";
    client->DealNatdata("DO sip:x@10.0.0.5:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK" + callId +
                            "\r\nFrom: <sip:34020000002000000002@10.0.0.9>;tag=" + callId + "\r\nTo: <sip:" + target +
                            "@10.0.0.5:5060>\r\nCall-ID: " + callId +
                            "\r\nCSeq: 1 DO\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                        "10.0.0.9", 5060);
    return callId;
  }
  // The platform's motion-alarm subscription for the camera at address.
  void subscribe(const std::string& address) {
    const std::string body = "<Action><Variable>AlarmSubscribe</Variable><Address>" + address +
                             "</Address><AlarmType>VDetect</AlarmType></Action>";
    client->DealNatdata(
        "SUBSCRIBE sip:x@10.0.0.5:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKs1\r\n"
        "From: <sip:34020000002000000002@10.0.0.9>;tag=s1\r\nTo: <sip:34020000002000000001@10.0.0.5>\r\n"
        "Call-ID: s1\r\nCSeq: 1 SUBSCRIBE\r\nExpires: 3600\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "10.0.0.9", 5060);
  }
  // The device's answer: its parameter block with this maker.
  void deviceAnswers(const std::string& maker) {
    tonvifparam p{};
    setFieldText(p.fonvifDev.fproname, maker);
    std::vector<uint8_t> payload(tonvifparam::kSize);
    wireEncode(p, payload.data());
    tRemoteCtrl cmd{};
    cmd.ftype = DVM_RemoteParamDev;
    cmd.fsubtype = DVM_RemoteParamDevATTR;
    cmd.fguid = D1;
    cmd.fHwnd = cnSipHwndBase;
    requests->PutUpDeviceInfo(*client, cmd, payload.data(), payload.size());
  }
};

}  // namespace

TEST_F(SipRequestsUnit, DeviceInfoGoesToTheRequestItAnswersAndALateAnswerIsDropped) {
  const std::string camera = makeVDID(D1, 1);
  // Asked of the device, nothing answered yet.
  const std::string first = ask(camera, "DeviceInfo");
  EXPECT_TRUE(link->all().empty());
  const auto cmd = h.links[A]->sentCmd(h.links[A]->sent.size() - 1);
  EXPECT_EQ(cmd.ftype, DVM_RemoteParamDev);
  EXPECT_EQ(cmd.fsubtype, 117);
  EXPECT_EQ(cmd.fport, 1);
  EXPECT_EQ(cmd.fHwnd, cnSipHwndBase);
  // Another request arrives meanwhile; the device's answer still goes to
  // the first one.
  ask("34020000002000000001", "BandWidth");
  ASSERT_EQ(link->all().size(), 1u);
  deviceAnswers("maker-one");
  ASSERT_EQ(link->all().size(), 2u);
  EXPECT_THAT(link->all().back(), HasSubstr("\r\nCall-ID: " + first + "\r\n"));
  EXPECT_THAT(link->all().back(), HasSubstr("<Manufacturer>maker-one</Manufacturer>"));

  // A second answer has no query left: dropped.
  deviceAnswers("again");
  EXPECT_EQ(link->all().size(), 2u);

  // An answer later than the time-out is stale: dropped, not sent.
  ask(camera, "DeviceInfo");
  gNow += kDeviceAnswerMs + 1;
  deviceAnswers("too-late");
  EXPECT_EQ(link->all().size(), 2u);
}

TEST_F(SipRequestsUnit, ThisServerAndUnknownDevicesGetTheFixedAnswerAtOnce) {
  for (const std::string& target :
       std::vector<std::string>{"34020000002000000001", "34020000001310000099", makeVDID(dt::guidN(0xE, 1), 0)}) {
    const std::string id = ask(target, "DeviceInfo");
    ASSERT_FALSE(link->all().empty()) << target;
    EXPECT_THAT(link->all().back(), HasSubstr("\r\nCall-ID: " + id + "\r\n"));
    EXPECT_THAT(link->all().back(), HasSubstr("<Model>TavRinVideoPlat</Model>"));
  }
}

// A recording search: the server's own found-file search with this
// platform's tag; each answer goes to the query it belongs to (channel and
// pair number), whatever order answers come in; an answer later than the
// time-out, or to no query, is dropped. A new search drops the channel's
// last result.
TEST_F(SipRequestsUnit, FileListGoesToTheSearchItAnswersAndLateAnswersAreDropped) {
  // The cascade's link to the device layer, with this one client.
  struct OneClient : tSipClients {
    tRIZurClient* c = nullptr;
    std::shared_ptr<tRIZurClient> client(int idx) const override {
      EXPECT_EQ(idx, 0);
      return idx == 0 ? std::shared_ptr<tRIZurClient>(std::shared_ptr<void>(), c) : nullptr;
    }
    std::vector<std::shared_ptr<tRIZurClient>> clients() const override { return {client(0)}; }
  } one;
  one.c = client.get();
  const tSipDeviceLink devices = linkDevices(*h.man, one, *requests, 1);
  ASSERT_TRUE(devices.tags);
  const std::string camera = makeVDID(D1, 1);
  tReplayResults& results = h.man->replay().results();
  results.putForChannel(0, camera, tReplayFileSet{{}, {tVDPlayFileinfox{}}});
  const std::string window = "<BeginTime>20261213T100000Z</BeginTime><EndTime>20261213T100005Z</EndTime>";
  auto& sent = h.links[A]->sent;

  const std::string first = ask(camera, "FileList", window);
  ASSERT_FALSE(sent.empty());
  const tRemoteCtrl q1 = h.links[A]->sentCmd(sent.size() - 1);
  EXPECT_EQ(q1.ftype, DVM_PlayQry);
  EXPECT_EQ(q1.fsubtype, DVM_THREECMD);
  EXPECT_EQ(q1.fdevtype, 1);
  EXPECT_EQ(q1.fport, 1);
  EXPECT_EQ(q1.fneedback, 1);
  EXPECT_EQ(q1.fHwnd, cnSipHwndBase);
  ASSERT_EQ(sent.back().size(), tRemoteCtrl::kSize + tPLAYNETQRY::kSize);
  tPLAYNETQRY w{};
  wireDecode(sent.back().data() + tRemoteCtrl::kSize, tPLAYNETQRY::kSize, w);
  EXPECT_EQ(w.bt, encodeDateTime(2026, 12, 13, 10, 0, 0));
  EXPECT_EQ(w.et, encodeDateTime(2026, 12, 13, 10, 0, 5));
  EXPECT_FALSE(results.forChannel(0, camera));  // the old result went with the new search

  const std::string second = ask(camera, "FileList", window);
  const tRemoteCtrl q2 = h.links[A]->sentCmd(sent.size() - 1);
  ASSERT_NE(q1.fcmdid, q2.fcmdid);
  EXPECT_TRUE(link->all().empty());

  // The device's answer: count, that many found-file records (the device
  // left GUID and channel empty), one byte that is not part of it.
  auto answer = [&](const tRemoteCtrl& q, uint32_t count) {
    std::vector<uint8_t> body(4 + count * tVDPlayFileinfox::kSize + 1);
    std::memcpy(body.data(), &count, 4);
    dt::Harness::feed(*nvs, q, body);
  };
  answer(q2, 3);  // the second search answers first
  ASSERT_EQ(link->all().size(), 1u);
  EXPECT_THAT(link->all().back(), HasSubstr("\r\nCall-ID: " + second + "\r\n"));
  EXPECT_THAT(link->all().back(), HasSubstr("<RealFileNum>3</RealFileNum>"));
  EXPECT_THAT(link->all().back(), HasSubstr("<Name>" + selfGUIDToString(D1) + "_01_2\\.h264</Name>"));
  ASSERT_TRUE(results.forChannel(0, camera));
  EXPECT_EQ(results.forChannel(0, camera)->count(), 3u);

  answer(q1, 0);  // found nothing: an empty list, to the first query
  ASSERT_EQ(link->all().size(), 2u);
  EXPECT_THAT(link->all().back(), HasSubstr("\r\nCall-ID: " + first + "\r\n"));
  EXPECT_THAT(link->all().back(), HasSubstr("<RealFileNum>0</RealFileNum>"));

  answer(q1, 2);  // again: no query waits for it
  EXPECT_EQ(link->all().size(), 2u);

  ask(camera, "FileList", window);  // a late answer is stale
  const tRemoteCtrl q3 = h.links[A]->sentCmd(sent.size() - 1);
  gNow += kSearchAnswerMs + 1;
  answer(q3, 2);
  EXPECT_EQ(link->all().size(), 2u);

  // Nothing is sent for a window that is no date or an unknown camera.
  const size_t before = sent.size();
  ask(camera, "FileList", "<BeginTime>2026121</BeginTime><EndTime>20261213T100005Z</EndTime>");
  ask(makeVDID(dt::guidN(0xE, 1), 0), "FileList", window);
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(link->all().size(), 2u);
}

// DeviceInfo and the alarm subscription need the device, not the channel:
// a camera id whose device is known but whose channel is not goes to the
// device with the channel number of the id.
TEST_F(SipRequestsUnit, DeviceInfoAndAlarmSubscriptionGoToTheDeviceOfTheId) {
  const std::string camera = makeVDID(D1, 5);  // D1 has channels 0 and 1
  const size_t before = h.links[A]->sent.size();
  ask(camera, "DeviceInfo");
  EXPECT_TRUE(link->all().empty()) << link->all().back();
  ASSERT_EQ(h.links[A]->sent.size(), before + 1);
  const auto info = h.links[A]->sentCmd(before);
  EXPECT_EQ(info.ftype, DVM_RemoteParamDev);
  EXPECT_EQ(info.fsubtype, 117);
  EXPECT_EQ(info.fguid, D1);
  EXPECT_EQ(info.fport, 5);

  subscribe(camera);
  ASSERT_EQ(h.links[A]->sent.size(), before + 2);
  const auto on = h.links[A]->sentCmd(before + 1);
  EXPECT_EQ(on.ftype, DVM_RemoteCtrl);
  EXPECT_EQ(on.fsubtype, DVM_RemoteMotion);
  EXPECT_EQ(on.fguid, D1);
  EXPECT_EQ(on.fport, 5);
}

// The notices of an alarm subscription carry the sequence of the client's
// last request and do not advance it.
TEST_F(SipRequestsUnit, AlarmNoticesKeepTheClientsSequence) {
  client->keeplivex();  // sequence 1
  subscribe(makeVDID(D1, 1));
  requests->PutUpAlarm(*client, DVM_RemoteMotionAlarm, D1, 1);
  requests->PutUpAlarm(*client, DVM_RemoteLostAlarm, D1, 1);
  const auto sent = link->all();
  ASSERT_EQ(sent.size(), 5u);  // keep-alive, 200 to the SUBSCRIBE, three NOTIFYs
  for (size_t i = 2; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].rfind("NOTIFY ", 0), 0u) << sent[i];
    EXPECT_THAT(sent[i], HasSubstr("\r\nCall-ID: s1\r\nContact: <sip:34020000002000000001@10.0.0.5:5060>\r\n"
                                   "CSeq: 1 NOTIFY\r\nMax-Forwards: 70\r\n"));
  }
  EXPECT_EQ(client->sequence(), 1u);
}

// Device commands over the platform's rate limit are answered "400" (the
// dialect's reply layout, no body) while the refusals' own bucket lasts;
// beyond it they are dropped unanswered. Each request gets at most one
// answer, and time refills both buckets.
TEST_F(SipRequestsUnit, RequestsOverTheRateLimitAreAnswered400WithinABound) {
  const std::string camera = makeVDID(D1, 1);
  const auto statusCount = [&](const std::string& status) {
    size_t n = 0;
    for (const auto& s : link->all()) n += s.rfind("SIP/2.0 " + status + "\r\n", 0) == 0;
    return n;
  };
  const size_t burst = size_t(kPtzBurst), refusals = size_t(kRefusalBurst);
  for (size_t i = 0; i < burst + refusals + 10; ++i) ask(camera, "PTZCommand", "<Command>0402</Command>");
  EXPECT_EQ(statusCount("200 OK"), burst);
  EXPECT_EQ(statusCount("400 Bad Request"), refusals);
  EXPECT_EQ(link->all().size(), burst + refusals);
  const std::string refused = link->all().back();
  EXPECT_THAT(refused, HasSubstr("\r\nContent-Length: 0\r\n\r\n"));
  // A preset query and a recording search share the limit.
  gNow += 20;  // one more refusal answer, still no device command
  ask(camera, "PresetList", "<FromIndex>1</FromIndex><ToIndex>2</ToIndex>");
  EXPECT_EQ(statusCount("400 Bad Request"), refusals + 1);
  EXPECT_THAT(link->all().back(), HasSubstr("CSeq: 1 DO\r\n"));

  // A second later: ten more commands through.
  gNow += 1000;
  for (int i = 0; i < 10; ++i) ask(camera, "PTZCommand", "<Command>0402</Command>");
  EXPECT_EQ(statusCount("200 OK"), burst + 10);
}

// The test alarm ("推送报警"): nothing without a subscription; in one, a
// notice with the subscription's own Address and AlarmType.
TEST_F(SipRequestsUnit, TestAlarmGoesOutOnlyInASubscriptionWithItsAddressAndType) {
  EXPECT_FALSE(requests->PutAlarm(*client));
  EXPECT_TRUE(link->all().empty());
  subscribe("34020000001310000007");
  const size_t before = link->all().size();  // the 200 and the subscription's NOTIFY
  ASSERT_TRUE(requests->PutAlarm(*client));
  ASSERT_EQ(link->all().size(), before + 1);
  const std::string notice = link->all().back();
  EXPECT_EQ(notice.rfind("NOTIFY ", 0), 0u) << notice;
  EXPECT_THAT(notice, HasSubstr("\r\nCall-ID: s1\r\n"));
  EXPECT_THAT(notice, HasSubstr("<Variable>AlarmNotify</Variable>\r\n<Address>34020000001310000007</Address>\r\n"
                                "<AlarmType>VDetect</AlarmType>\r\n<Status>VDetect</Status>\r\n<Data>0</Data>"));
}

// Each request kind of the table, sent well-formed once both the device
// commands' bucket and the refusals' bucket are spent: the rows marked
// limited are dropped unanswered, every other kind is still answered.
TEST_F(SipRequestsUnit, TheRowsMarkedLimitedAreTheOnesTheBucketHolds) {
  const std::string camera = makeVDID(D1, 1);
  for (size_t i = 0; i < size_t(kPtzBurst + kRefusalBurst); ++i) ask(camera, "PTZCommand", "<Command>0402</Command>");
  const std::string window = "<BeginTime>20261213T100000Z</BeginTime><EndTime>20261213T100005Z</EndTime>";
  // What makes each kind well-formed, and whom it names.
  const std::map<std::string, std::pair<std::string, std::string>> wellFormed = {
      {"PTZCommand", {camera, "<Command>0402</Command>"}},
      {"VODByRTSP", {camera, "<Name>x</Name>"}},
      {"ItemList", {"34020000002000000001", "<Address>34020000002000000001</Address>"}},
      {"BandWidth", {"34020000002000000001", ""}},
      {"DeviceInfo", {"34020000002000000001", ""}},
      {"FileList", {camera, window}},
      {"PresetList", {camera, "<FromIndex>1</FromIndex><ToIndex>2</ToIndex>"}},
  };
  size_t kinds = 0;
  for (const auto& r : tSipRequests::routes()) {
    if (r.method != "DO" || r.variable == "*") continue;
    ++kinds;
    const std::string var(r.variable);
    ASSERT_TRUE(wellFormed.count(var)) << var;
    const auto& [target, more] = wellFormed.at(var);
    const std::string callId = ask(target, var, more);
    bool answered = false;
    for (const auto& s : link->all()) answered |= s.find("Call-ID: " + callId + "\r\n") != std::string::npos;
    EXPECT_EQ(answered, !r.limited) << var;
  }
  EXPECT_EQ(kinds, wellFormed.size());
}
