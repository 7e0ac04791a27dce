// The real dozivo with a real dozivo-nvs-sim, driven by viewing clients on
// loopback: the four logins and their reply bytes, refusals, commands before
// a login, rights, relayed PTZ commands and their replies, time-outs, state
// broadcasts, maps and map files, and a downstream server that goes away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "ClientLib.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/NvsSim.h"

using namespace dztest;
using namespace dzclient;
using namespace std::chrono_literals;

namespace {
const char* kDev0 = kSimDev0;     // device 0 of the simulator
const std::string kPass = "pw1";  // of the default user 888888
constexpr int kTo = 8000;

struct Server : DozivoServer {
  int port;
  explicit Server(const std::string& extraIni = "") : DozivoServer("ClientTest") {
    set("DefaultPassword", kPass);
    addIni(extraIni);
    port = listenForClients();
  }
  // A group with only the given rights, and a user "op" / "oppw" in it.
  void addViewer(const std::vector<std::pair<int, int>>& rights) {
    tClientDb db(dbFile(), "127.0.0.1");
    tuser u(db, kPass, 1000);
    std::vector<tVDUserGroup> gs(1);
    gs[0].fid = -1;
    setFieldText(gs[0].fname, "viewer");
    std::memset(gs[0].fright, '0', sizeof gs[0].fright);
    for (auto [b, r] : rights) gs[0].fright[b * 20 + r] = '1';
    ASSERT_TRUE(u.savegroups(gs));
    std::vector<tVDUser> us(1);
    us[0].fid = -1;
    setFieldText(us[0].fname, "op");
    setFieldText(us[0].fpass, "oppw");
    us[0].fGroupID = gs[0].fid;
    ASSERT_TRUE(u.saveUsers(us));
  }
  // Started, the downstream tree loaded and the client listener open.
  bool ready() const { return waitLog("client service listening on port " + std::to_string(port)); }
};

// The command-line client against the server, run to its end.
ToolRun runClient(const Server& s, const std::string& pass, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = 20s) {
  std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(s.port), "--pass", pass};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv, limit);
}

bool connectTo(Conn& c, const Server& s) {
  std::string err;
  return c.connect("127.0.0.1", uint16_t(s.port), kTo, err);
}

LoginResult mustLogin(Conn& c, const Server& s, uint8_t code = DVM_login, const std::string& user = "888888",
                      const std::string& pass = kPass) {
  LoginResult lr;
  std::string err;
  EXPECT_TRUE(connectTo(c, s));
  EXPECT_TRUE(login(c, code, user, pass, lr, kTo, err)) << err;
  return lr;
}

// Raw exchange of one command and its first answer.
std::optional<Message> ask(Conn& c, const tRemoteCtrl& cmd, const void* data = nullptr, size_t n = 0, int to = kTo) {
  if (!c.send(cmd, data, n)) return std::nullopt;
  return c.waitFor([&](const tRemoteCtrl& r) { return r.fcmdid == cmd.fcmdid; }, to);
}

tRemoteCtrl ptzFor(uint8_t sub) {
  tRemoteCtrl c = makeCmd(DVM_Ptz, sub);
  selfStringToGUID(kSimGuid, c.fDevguid);
  selfStringToGUID(kDev0, c.fguid);
  c.fport = 1;
  c.fneedback = 1;
  return c;
}

struct Running {
  NvsSim sim;
  Server srv;
  explicit Running(const std::string& ini = "", std::vector<std::string> simArgs = {"--devices", "1"}) : srv(ini) {
    EXPECT_TRUE(sim.start(simArgs));
    srv.addNvs(sim.port());
  }
  bool start() { return srv.start() && srv.ready(); }
};
}  // namespace

TEST(Client, LoginsRepliesAndRefusals) {
  Running r("RelayTimeout=30\n");
  ASSERT_TRUE(r.start()) << r.srv.log();
  const Server& s = r.srv;

  // Nothing but a login before a login: the 68-byte error reply.
  Conn c0;
  ASSERT_TRUE(connectTo(c0, s));
  tRemoteCtrl tree = makeCmd(DVM_DVLoadNvs);
  auto m = ask(c0, tree);
  ASSERT_TRUE(m);
  tRemoteCtrl rec;
  ASSERT_TRUE(m->record(rec));
  EXPECT_EQ(m->payload.size(), 68u);
  EXPECT_EQ(rec.ftype, 255);
  EXPECT_EQ(rec.fdata, DVM_DVLoadNvs);
  auto ptz = ptzFor(1);
  m = ask(c0, ptz);
  ASSERT_TRUE(m && m->record(rec));
  EXPECT_EQ(rec.ftype, 255);
  EXPECT_EQ(rec.fdata, DVM_Ptz);

  // Short login payload, wrong password, disabled phone login: error replies.
  struct Bad {
    uint8_t code;
    size_t n;
    std::string user, pass;
  };
  for (const Bad& b : {Bad{DVM_login, 20, "888888", kPass}, Bad{DVM_login, 40, "888888", "wrong"},
                       Bad{DVM_loginTest, 40, "nobody", kPass}, Bad{DVM_Weblogin, 40, "888888", ""},
                       Bad{DVM_Phonelogin, 40, "888888", kPass}}) {
    tRemoteCtrl l = makeCmd(b.code);
    tLoginComu lc{};
    setFieldText(lc.suser, b.user);
    setFieldText(lc.spass, b.pass);
    uint8_t p[40];
    wireEncode(lc, p);
    m = ask(c0, l, p, b.n);
    ASSERT_TRUE(m) << int(b.code);
    ASSERT_TRUE(m->record(rec));
    EXPECT_EQ(m->payload.size(), 68u) << int(b.code);
    EXPECT_EQ(rec.ftype, 255);
    EXPECT_EQ(rec.fdata, b.code);
  }

  // The three logins with credentials; blanks around the name do not count.
  Conn c1, c2, c3;
  LoginResult l1 = mustLogin(c1, s, DVM_login, "  888888 ");
  EXPECT_EQ(l1.raw.size(), 216u);
  EXPECT_EQ(l1.rec.ftype, DVM_login);
  EXPECT_EQ(l1.info.fServerport, s.port);
  EXPECT_FALSE(l1.info.fguid.isNull());
  LoginResult l2 = mustLogin(c2, s, DVM_loginTest);
  EXPECT_EQ(l2.raw.size(), 216u);
  LoginResult l3 = mustLogin(c3, s, DVM_Weblogin);
  EXPECT_EQ(l3.raw.size(), 472u);
  EXPECT_EQ(l3.rights, std::string(256, '1'));

  // A station lives at this address now, but a connection without a login
  // of its own is not that station: no node list (it may only watch).
  tRemoteCtrl tree2 = makeCmd(DVM_DVLoadNvs);
  tree2.fguid = l1.info.fguid;
  m = ask(c0, tree2);
  ASSERT_TRUE(m && m->record(rec));
  EXPECT_EQ(rec.ftype, 255);
  EXPECT_EQ(rec.fdata, DVM_DVLoadNvs);
  std::vector<tNvsInfo> nodes;
  std::string err;
  ASSERT_TRUE(loadNodes(c1, l1.info.fguid, nodes, kTo, err)) << err;
  ASSERT_EQ(nodes.size(), 1u);
  tGUID sim;
  selfStringToGUID(kSimGuid, sim);
  EXPECT_EQ(nodes[0].fguid, sim);
  // DVM_loginout is ignored (no answer), the connection stays usable.
  tRemoteCtrl out = makeCmd(DVM_loginout);
  EXPECT_FALSE(ask(c1, out, nullptr, 0, 300));
  NvsTree t;
  ASSERT_TRUE(loadTree(c1, nodes[0], t, kTo, err)) << err;
  ASSERT_EQ(t.devices.size(), 1u);
  EXPECT_EQ(fieldText(t.devices[0].info.spass), "pw1");  // the admin group may edit cameras
  EXPECT_TRUE(s.waitLog("command refused: not logged in from client 127.0.0.1: command 60/0", 5s));
}

// A login ends the listener's login time-out and its small pre-login frame
// cap at once: a station that logged in and only listens for broadcasts
// stays connected, and its first command may be a large one.
TEST(Client, ALoginEndsTheLoginTimeoutAndThePreLoginFrameCap) {
  Running r("LoginTimeout=3\n");
  ASSERT_TRUE(r.start()) << r.srv.log();
  const Server& s = r.srv;
  Conn station, web;
  const LoginResult l = mustLogin(station, s, DVM_login);
  mustLogin(web, s, DVM_Weblogin);
  std::this_thread::sleep_for(4500ms);  // past the 3 s login time-out
  for (Conn* c : {&station, &web}) {
    tRemoteCtrl q = makeCmd(DVM_NatVDIDTOSIPID);
    // Padding after the record: 20 KiB, over the 16 KiB pre-login cap.
    const std::vector<uint8_t> pad(20 * 1024, 0);
    auto m = ask(*c, q, pad.data(), pad.size());
    ASSERT_TRUE(m) << "closed: " << c->closed() << "\n" << s.log();
    tRemoteCtrl rec;
    ASSERT_TRUE(m->record(rec));
    EXPECT_EQ(rec.ftype, DVM_NatVDIDTOSIPID);
    EXPECT_EQ(m->payload.size(), 72u);
  }
  EXPECT_FALSE(l.info.fguid.isNull());
  EXPECT_EQ(s.log().find("closed without login"), std::string::npos) << s.log();
}

TEST(Client, RightsAndDevicePasswords) {
  Server* sp = nullptr;
  Running r;
  r.srv.addViewer({{1, 10}});  // live data only
  sp = &r.srv;
  ASSERT_TRUE(r.start()) << sp->log();
  Conn c;
  LoginResult l = mustLogin(c, *sp, DVM_login, "op", "oppw");
  ASSERT_TRUE(l.ok);
  auto m = ask(c, ptzFor(1));
  tRemoteCtrl rec;
  ASSERT_TRUE(m && m->record(rec));
  EXPECT_EQ(rec.ftype, 255);
  EXPECT_EQ(rec.fdata, DVM_Ptz);
  std::vector<tNvsInfo> nodes;
  std::string err;
  ASSERT_TRUE(loadNodes(c, l.info.fguid, nodes, kTo, err)) << err;
  NvsTree t;
  ASSERT_TRUE(loadTree(c, nodes.at(0), t, kTo, err)) << err;
  ASSERT_EQ(t.devices.size(), 1u);
  EXPECT_EQ(fieldText(t.devices[0].info.spass), "");  // no camera-edit right: zero-filled
  EXPECT_EQ(fieldText(t.devices[0].info.suser), "admin");
  EXPECT_TRUE(sp->waitLog("refused for user \"op\": no right 摄像机/云台控制 (right 1.8)", 5s)) << sp->log();
}

TEST(Client, PtzRelayedAndRepliesRoutedToTheirRequester) {
  Running r("PtzRelayTimeout=1\n");
  ASSERT_TRUE(r.start()) << r.srv.log();
  Conn a, b;
  mustLogin(a, r.srv);
  mustLogin(b, r.srv);
  // Both ask; each gets its own reply, nothing of the other's.
  tRemoteCtrl pa = ptzFor(1), pb = ptzFor(2);
  ASSERT_TRUE(a.send(pa));
  ASSERT_TRUE(b.send(pb));
  auto ra = a.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_Ptz; }, kTo);
  auto rb = b.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_Ptz; }, kTo);
  tRemoteCtrl xa, xb;
  ASSERT_TRUE(ra && ra->record(xa)) << r.sim.err();
  ASSERT_TRUE(rb && rb->record(xb));
  EXPECT_EQ(xa.fcmdid, pa.fcmdid);
  EXPECT_EQ(xa.fsubtype, 1);
  EXPECT_EQ(xb.fcmdid, pb.fcmdid);
  EXPECT_EQ(xb.fsubtype, 2);
  EXPECT_NE(xa.fiobase, 0u);  // the relay named the requester downstream
  EXPECT_FALSE(a.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_Ptz; }, 300));
  EXPECT_FALSE(b.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_Ptz; }, 300));

  // A reply that comes after its request expired (PTZ: 1 s here) is dropped.
  ASSERT_TRUE(r.sim.command("delay 2500"));
  ASSERT_TRUE(waitUntil([&] { return r.sim.err().find("command ok: delay 2500") != std::string::npos; }, 5s));
  tRemoteCtrl late = ptzFor(3);
  ASSERT_TRUE(a.send(late));
  ASSERT_TRUE(waitUntil([&] { return r.sim.err().find("acknowledged after 2500 ms") != std::string::npos; }, 10s))
      << r.sim.err();
  EXPECT_FALSE(a.waitFor([&](const tRemoteCtrl& x) { return x.fcmdid == late.fcmdid; }, 1000));
  // On time again: answered.
  ASSERT_TRUE(r.sim.command("delay 0"));
  ASSERT_TRUE(waitUntil([&] { return r.sim.err().find("command ok: delay 0") != std::string::npos; }, 5s));
  tRemoteCtrl again = ptzFor(4);
  auto ok = ask(a, again);
  tRemoteCtrl x;
  ASSERT_TRUE(ok && ok->record(x));
  EXPECT_EQ(x.ftype, DVM_Ptz);
}

TEST(Client, StateChangesReachEveryStation) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();
  Conn a, b, w;
  mustLogin(a, r.srv);
  mustLogin(b, r.srv, DVM_loginTest);
  mustLogin(w, r.srv, DVM_Weblogin);  // not a station
  ASSERT_TRUE(r.sim.command("report83 0 1 9 1"));
  for (Conn* c : {&a, &b}) {
    auto m = c->waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_RemoteInfo; }, kTo);
    tRemoteCtrl x;
    ASSERT_TRUE(m && m->record(x)) << r.srv.log();
    EXPECT_EQ(x.fsubtype, 9);
    EXPECT_EQ(x.fport, 1);
  }
  EXPECT_FALSE(w.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_RemoteInfo; }, 500));
  // A station that left gets nothing; the other one still does.
  a.close();
  ASSERT_TRUE(r.srv.waitLog("station left (1 logged in)", 5s)) << r.srv.log();
  ASSERT_TRUE(r.sim.command("report83 0 2 12 0"));
  auto m = b.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_RemoteInfo && x.fport == 2; }, kTo);
  EXPECT_TRUE(m);
}

TEST(Client, MapListMapFilesAndTraversalNames) {
  Running r;
  {
    tClientDb db(r.srv.dbFile(), "127.0.0.1");
    db.maps().insertmap("floor1");
    db.maps().insertmap(utf8ToGbk("楼层二"));
  }
  std::filesystem::create_directories(r.srv.dir().path() / "DozivoToPu");
  std::string pic(20000, '\0');
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = char(i * 7 + 3);
  r.srv.dir().write("DozivoToPu/floor1.jpg", pic);
  r.srv.dir().write("DozivoToPu/楼层二.pf", "layout");
  r.srv.dir().write("secret.dat", "do not serve");
  std::filesystem::create_symlink(r.srv.dir().path() / "secret.dat", r.srv.dir().path() / "DozivoToPu" / "link.dat");
  ASSERT_TRUE(r.start()) << r.srv.log();

  Conn c;
  mustLogin(c, r.srv);
  std::vector<std::string> names;
  ASSERT_TRUE(getMaps(c, names, kTo));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "floor1");
  EXPECT_EQ(gbkToUtf8(names[1]), "楼层二");

  // 20000 bytes: pieces of 8192, 8192 and 3616, then the end marker.
  tRemoteCtrl req = makeCmd(DVM_Getfile, 0);
  req.fdata = 7;
  uint8_t name[50] = {};
  std::memcpy(name, "floor1", 6);
  ASSERT_TRUE(c.send(req, name, sizeof name));
  std::vector<size_t> pieces;
  std::string got;
  for (;;) {
    auto m = c.waitFor([&](const tRemoteCtrl& x) { return x.fcmdid == req.fcmdid; }, kTo);
    tRemoteCtrl x;
    ASSERT_TRUE(m && m->record(x));
    if (x.fdata == 1) {
      EXPECT_EQ(m->payload.size(), 68u);
      break;
    }
    EXPECT_EQ(x.fdata, 7);
    pieces.push_back(m->dataLen());
    got.append(reinterpret_cast<const char*>(m->data()), m->dataLen());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{8192, 8192, 3616}));
  EXPECT_EQ(got, pic);

  Bytes data;
  bool notFound = false;
  std::string err;
  ASSERT_TRUE(getFile(c, 1, utf8ToGbk("楼层二"), data, notFound, kTo, err)) << err;
  EXPECT_EQ(std::string(data.begin(), data.end()), "layout");

  // Names that leave the folder, or unknown kinds: "not found".
  struct Case {
    uint8_t sub;
    std::string name;
  };
  for (const Case& k : {Case{2, "../DozivoDb"}, Case{2, "..\\DozivoDb"}, Case{0, "/etc/passwd"}, Case{2, "link"},
                        Case{0, ".hidden"}, Case{0, ""}, Case{5, "floor1"}, Case{0, "floor1/../floor1"}}) {
    tRemoteCtrl q = makeCmd(DVM_Getfile, k.sub);
    uint8_t nm[50] = {};
    std::memcpy(nm, k.name.data(), std::min(k.name.size(), sizeof nm));
    auto m = ask(c, q, nm, sizeof nm);
    tRemoteCtrl x;
    ASSERT_TRUE(m && m->record(x)) << k.name;
    EXPECT_EQ(m->payload.size(), 68u) << k.name;
    EXPECT_EQ(x.fsubtype, 255) << k.name;
  }

  // The command-line client: list and fetch.
  const ToolRun fetched = runClient(r.srv, kPass, {"getmap", "floor1", "--out", r.srv.dir().file("fetched.jpg")});
  EXPECT_EQ(fetched.rc, 0) << fetched.err;
  EXPECT_EQ(r.srv.dir().read("fetched.jpg"), pic);
  const ToolRun outside = runClient(r.srv, kPass, {"getmap", "../DozivoDb", "--kind", "dat"});
  EXPECT_EQ(outside.rc, 1);
  EXPECT_NE(outside.err.find("not found"), std::string::npos);
}

TEST(Client, CommandLineClientLoginRefusedAndTree) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();
  const ToolRun bad = runClient(r.srv, "nope", {"info"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("login refused"), std::string::npos);
  const ToolRun tree = runClient(r.srv, kPass, {"tree"});
  EXPECT_EQ(tree.rc, 0) << tree.err;
  EXPECT_NE(tree.out.find(std::string(kDev0) + "000003"), std::string::npos) << tree.out;
  const ToolRun unknown =
      runClient(r.srv, kPass, {"live", std::string(kDev0) + "000009", "--out", r.srv.dir().file("v.h264")});
  EXPECT_EQ(unknown.rc, 1);
  EXPECT_NE(unknown.err.find("unknown channel"), std::string::npos);
}

TEST(Client, DownstreamDownDoesNotGrowThePoolAndRecovers) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();
  Conn a;
  mustLogin(a, r.srv);
  auto ok = ask(a, ptzFor(1));
  ASSERT_TRUE(ok);
  const int simPort = r.sim.port();
  r.sim.stop();
  const size_t before = countOf(r.srv.log(), "client iuse num");
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(ask(a, ptzFor(1), nullptr, 0, 300));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(countOf(r.srv.log(), "client iuse num"), before) << r.srv.log();
  EXPECT_NE(r.srv.log().find("command connection down, reconnecting"), std::string::npos);

  // The downstream server comes back on its port: the session logs in again
  // and commands get through.
  NvsSim again;
  ASSERT_TRUE(again.start({"--devices", "1"}, simPort));
  ASSERT_TRUE(waitUntil([&] { return again.err().find("login user \"admin\" ok") != std::string::npos; }, 20s))
      << r.srv.log();
  std::optional<Message> m;
  ASSERT_TRUE(waitUntil([&] { return (m = ask(a, ptzFor(2), nullptr, 0, 500)).has_value(); }, 10s));
  tRemoteCtrl x;
  ASSERT_TRUE(m->record(x));
  EXPECT_EQ(x.ftype, DVM_Ptz);
  EXPECT_EQ(countOf(r.srv.log(), "client iuse num"), before);
}

namespace {
// Logs in on c and asks for the live video of the first device's channel 1
// on v, an extra connection that never logs in.
void watchFirstChannel(Running& r, Conn& c, Conn& v, ChannelRef& ref) {
  LoginResult l = mustLogin(c, r.srv);
  std::string err;
  ASSERT_TRUE(findChannel(c, l.info.fguid, std::string(kDev0) + "000001", ref, kTo, err)) << err;
  ASSERT_TRUE(connectTo(v, r.srv));
  ASSERT_TRUE(v.send(liveRequest(ref, 0)));
}
}  // namespace

TEST(Client, LiveVideoThroughTheClientService) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();
  Conn c, v;
  ChannelRef ref;
  ASSERT_NO_FATAL_FAILURE(watchFirstChannel(r, c, v, ref));
  int frames = 0, keys = 0;
  while (frames < 30) {
    auto m = v.recv(kTo);
    ASSERT_TRUE(m) << r.srv.log() << r.sim.err();
    MediaFrame f;
    ASSERT_TRUE(parseMedia(*m, f));
    if (frames == 0) {
      EXPECT_EQ(f.type, ftIFrame);
      ASSERT_GE(f.len, 4u);
      EXPECT_EQ(std::memcmp(f.data, "\0\0\0\1", 4), 0);
    }
    keys += f.type == ftIFrame;
    ++frames;
  }
  EXPECT_GE(keys, 1);
  // A stop message shorter than a command record still detaches the viewer:
  // the last viewer gone, the downstream stream stops.
  const uint8_t stop[5] = {63, 0, 0, 0, 0};
  ASSERT_TRUE(v.sendPayload(stop, sizeof stop));
  EXPECT_TRUE(
      waitUntil([&] { return r.sim.err().find("video stream ch 1 stream 0 stopped") != std::string::npos; }, 10s))
      << r.sim.err();

  // The command-line client writes the Annex-B stream.
  const ToolRun live =
      runClient(r.srv, kPass,
                {"live", std::string(kDev0) + "000002", "--frames", "25", "--out", r.srv.dir().file("live.h264")}, 30s);
  EXPECT_EQ(live.rc, 0) << live.err;
  const std::string h264 = r.srv.dir().read("live.h264");
  ASSERT_GT(h264.size(), 1000u);
  EXPECT_EQ(h264.substr(0, 4), std::string("\0\0\0\1", 4));

  // Once no login is left at its address, an unlogged video request is refused.
  c.close();
  v.close();
  // (A request that still found the login becomes a viewer; each try uses
  // a fresh connection.)
  ASSERT_TRUE(waitUntil(
      [&] {
        Conn v2;
        if (!connectTo(v2, r.srv)) return false;
        const tRemoteCtrl req = liveRequest(ref, 0);
        auto m = ask(v2, req, nullptr, 0, 300);
        tRemoteCtrl x;
        return m && m->record(x) && x.ftype == 255 && x.fdata == DVM_VedioOut;
      },
      5s));
}

// 200 wrong logins from another address (8 connections, pipelined) while a
// viewer watches live video: the viewer keeps getting its frames in time and
// a valid login from the viewer's address is answered within a second.
TEST(Client, WrongLoginFloodStallsNeitherVideoNorAValidLogin) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();
  Conn c, v;
  ChannelRef ref;
  ASSERT_NO_FATAL_FAILURE(watchFirstChannel(r, c, v, ref));
  ASSERT_TRUE(v.recv(kTo)) << r.srv.log();

  // Frames as they arrive: the simulator's frame time and our arrival time
  // (both local date-time values of the same host clock).
  struct Seen {
    double frameTime, arrival;
  };
  std::vector<Seen> seen;
  std::atomic<bool> watching{true};
  std::thread viewer([&] {
    while (watching) {
      auto m = v.recv(200);
      if (!m) continue;
      MediaFrame f;
      if (parseMedia(*m, f)) seen.push_back({f.time, nowDateTime()});
    }
  });
  std::this_thread::sleep_for(500ms);

  const double t0 = nowDateTime();
  // Each guesser pipelines five guesses, then sends one more per answer (or
  // per second without one): 25 each, 200 in all.
  std::atomic<int> sent{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 8; ++i)
    guessers.emplace_back([&, i] {
      Conn g;
      std::string e;
      if (!g.connect("127.0.0.1", uint16_t(r.srv.port), kTo, e, "127.0.0.2")) return;
      auto guess = [&](int k) {
        tRemoteCtrl lg = makeCmd(DVM_login);
        tLoginComu lc{};
        setFieldText(lc.suser, "888888");
        setFieldText(lc.spass, "guess" + std::to_string(i * 25 + k));
        uint8_t p[40];
        wireEncode(lc, p);
        if (g.send(lg, p, sizeof p)) ++sent;
      };
      int k = 0;
      for (; k < 5; ++k) guess(k);
      for (; k < 25; ++k) {
        g.recv(1000);
        guess(k);
      }
    });
  // A valid login meanwhile, from the viewer's address.
  std::this_thread::sleep_for(300ms);
  // (Failures are counted, not asserted, until the threads are joined.)
  Conn late;
  EXPECT_TRUE(connectTo(late, r.srv));
  const auto before = std::chrono::steady_clock::now();
  LoginResult lr;
  std::string err;
  EXPECT_TRUE(login(late, DVM_login, "888888", kPass, lr, kTo, err)) << err;
  const auto loginMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();

  // Five seconds of the flood's aftermath, then one more for late frames.
  const double window = 5.0 / 86400.0, grace = 1.0 / 86400.0;
  while (nowDateTime() < t0 + window + grace) std::this_thread::sleep_for(100ms);
  watching = false;
  viewer.join();
  for (auto& t : guessers) t.join();
  EXPECT_EQ(sent, 200);
  size_t inWindow = 0, inTime = 0;
  for (const Seen& s : seen) {
    if (s.frameTime < t0 || s.frameTime >= t0 + window) continue;
    ++inWindow;
    inTime += s.arrival - s.frameTime <= grace;
  }
  // The simulator sends 25 frames a second.
  const size_t expected = 125;
  std::printf("wrong-login flood: valid login in %lld ms; %zu of %zu frames of the window in time (%zu arrived)\n",
              static_cast<long long>(loginMs), inTime, expected, inWindow);
  // Behind 200 queued hash checks (~40 ms each) the login would wait about
  // 8 s; the bound leaves room for a loaded CI machine.
  EXPECT_LE(loginMs, 3000);
  EXPECT_GE(inTime * 100, expected * 95) << r.srv.log();
  EXPECT_TRUE(r.srv.waitLog("logins refused for a while", 5s));
}

namespace {
// One request to the console (form body, same origin), its status, the
// session cookie it sets and its body.
struct ConsoleReply {
  int status = 0;
  std::string cookie, body;
};
ConsoleReply console(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& cookie = "", const std::string& csrf = "") {
  ConsoleReply r;
  const int fd = tcpConnect(port);
  if (fd < 0) return r;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nOrigin: " + origin +
                    "\r\nX-Dozivo: 1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (!csrf.empty()) req += "X-CSRF-Token: " + csrf + "\r\n";
  req += "\r\n" + body;
  std::string out;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    char b[4096];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, size_t(n));
  }
  ::close(fd);
  if (out.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(out.c_str() + 9);
  const size_t end = out.find("\r\n\r\n");
  if (end != std::string::npos) r.body = out.substr(end + 4);
  const std::string head = out.substr(0, end);
  if (const size_t c = head.find("Set-Cookie: "); c != std::string::npos)
    r.cookie = head.substr(c + 12, head.find(';', c) - c - 12);
  return r;
}

std::string jsonText(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const size_t p = json.find(k);
  if (p == std::string::npos) return {};
  return json.substr(p + k.size(), json.find('"', p + k.size()) - p - k.size());
}

std::string rightsText(const std::vector<std::pair<int, int>>& granted) {
  std::string r(256, '0');
  for (auto [b, x] : granted) r[size_t(b * 20 + x)] = '1';
  return r;
}

// What a view receives from now until the server closes it (at most limit).
struct Ended {
  int frames = 0;
  bool closed = false;
  std::chrono::milliseconds after{};
};
Ended untilClosed(Conn& v, std::chrono::milliseconds limit) {
  Ended e;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    auto m = v.recv(50);
    if (m) {
      MediaFrame f;
      e.frames += parseMedia(*m, f);
    } else if (v.closed()) {
      e.closed = true;
      break;
    }
  }
  e.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return e;
}
}  // namespace

// A station's views (its own connection and the extra ones of its address,
// live and replay) end within a second of the change that withdrew the
// right they were opened under: a right removed from the group, the user
// moved to a group without it, the user deleted (its station is closed too),
// the station leaving. Other stations keep theirs.
TEST(Client, ViewsEndWhenTheRightsTheyWereOpenedUnderGo) {
  Running r;
  const int consolePort = freePort();
  r.srv.set("ConsolePort", consolePort);
  r.srv.set("ConsoleBind", "127.0.0.1");
  const std::string kLive = rightsText({{1, 10}}), kPlay = rightsText({{1, 11}});
  std::map<std::string, int32_t> gid, uid;
  {
    tClientDb db(r.srv.dbFile(), "127.0.0.1");
    tuser u(db, kPass, 1000);
    const std::vector<std::pair<std::string, std::string>> groups = {{"ga", kLive}, {"gb", kLive}, {"gd", kPlay},
                                                                     {"ge", kLive}, {"gk", kLive}, {"noLive", kPlay}};
    for (const auto& [name, rights] : groups) {
      std::vector<tVDUserGroup> g(1);
      g[0].fid = -1;
      setFieldText(g[0].fname, name);
      std::memcpy(g[0].fright, rights.data(), sizeof g[0].fright);
      ASSERT_TRUE(u.savegroups(g));
      gid[name] = g[0].fid;
    }
    const std::vector<std::pair<std::string, std::string>> users = {{"op1", "ga"}, {"op2", "gb"}, {"op3", "gb"},
                                                                    {"op4", "gd"}, {"op5", "ge"}, {"op6", "gk"}};
    for (const auto& [name, group] : users) {
      std::vector<tVDUser> us(1);
      us[0].fid = -1;
      setFieldText(us[0].fname, name);
      setFieldText(us[0].fpass, "oppw");
      us[0].fGroupID = gid[group];
      ASSERT_TRUE(u.saveUsers(us));
      uid[name] = us[0].fid;
    }
  }
  ASSERT_TRUE(r.start()) << r.srv.log();
  auto admin = console(consolePort, "POST", "/api/login", "user=888888&pass=" + kPass);
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string csrf = jsonText(admin.body, "csrf");
  auto save = [&](const std::string& path, const std::string& form) {
    const auto a = console(consolePort, "POST", path, form, admin.cookie, csrf);
    EXPECT_EQ(a.status, 200) << path << " " << form << ": " << a.body;
  };

  struct Case {
    const char* what;
    std::string user, from;
    bool replay = false, ownView = false, stationStays = true;
    std::function<void(Conn& station)> change;
  };
  const std::vector<Case> cases = {
      {"live right removed from the group", "op1", "127.0.0.2", false, true, true,
       [&](Conn&) {
         save("/api/groups", "op=edit&id=" + std::to_string(gid["ga"]) + "&name=ga&note=x&rights=" + kPlay);
       }},
      {"user moved to a group without it", "op2", "127.0.0.3", false, true, true,
       [&](Conn&) {
         save("/api/users", "op=edit&id=" + std::to_string(uid["op2"]) +
                                "&name=op2&pass=&note=x&group=" + std::to_string(gid["noLive"]));
       }},
      {"user deleted", "op3", "127.0.0.4", false, true, false,
       [&](Conn&) { save("/api/users", "op=del&id=" + std::to_string(uid["op3"])); }},
      {"playback right removed: the replay ends", "op4", "127.0.0.5", true, false, true,
       [&](Conn&) {
         save("/api/groups", "op=edit&id=" + std::to_string(gid["gd"]) + "&name=gd&note=x&rights=" + kLive);
       }},
      {"the station leaves", "op5", "127.0.0.6", false, false, false, [&](Conn& station) { station.close(); }},
  };
  // A bystander at an address of its own keeps its view through all of it.
  Conn keepStation, keepView;
  ChannelRef ref;
  {
    LoginResult l = mustLogin(keepStation, r.srv, DVM_login, "op6", "oppw");
    ASSERT_TRUE(l.ok);
    std::string err;
    ASSERT_TRUE(findChannel(keepStation, l.info.fguid, std::string(kDev0) + "000001", ref, kTo, err)) << err;
    ASSERT_TRUE(keepView.connect("127.0.0.1", uint16_t(r.srv.port), kTo, err, "127.0.0.1")) << err;
    ASSERT_TRUE(keepView.send(liveRequest(ref, 0)));
    ASSERT_TRUE(keepView.recv(kTo)) << r.srv.log();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    Conn station, view, own;
    LoginResult l;
    ASSERT_TRUE(station.connect("127.0.0.1", uint16_t(r.srv.port), kTo, err, c.from)) << err;
    ASSERT_TRUE(login(station, DVM_login, c.user, "oppw", l, kTo, err) && l.ok) << err;
    ASSERT_TRUE(view.connect("127.0.0.1", uint16_t(r.srv.port), kTo, err, c.from)) << err;
    if (c.replay) {
      std::vector<RecordFile> files;
      double from = 0, to = 0;
      ASSERT_TRUE(parseWhen("now-60", from) && parseWhen("now-10", to));
      ASSERT_TRUE(searchRecords(station, ref, from, to, false, files, kTo, err)) << err;
      ASSERT_FALSE(files.empty());
      const Bytes req = replayRequest(ref, files[0].file, 0, 0);
      ASSERT_TRUE(view.sendPayload(req.data(), req.size()));
    } else {
      ASSERT_TRUE(view.send(liveRequest(ref, 0)));
    }
    ASSERT_TRUE(view.recv(kTo)) << r.srv.log() << r.sim.err();
    if (c.ownView) {
      ASSERT_TRUE(own.connect("127.0.0.1", uint16_t(r.srv.port), kTo, err, c.from)) << err;
      ASSERT_TRUE(login(own, DVM_login, c.user, "oppw", l, kTo, err) && l.ok) << err;
      ASSERT_TRUE(own.send(liveRequest(ref, 0)));
      bool media = false;
      for (int i = 0; i < 20 && !media; ++i) {
        auto m = own.recv(kTo);
        ASSERT_TRUE(m) << r.srv.log();
        MediaFrame f;
        media = parseMedia(*m, f);
      }
    }
    c.change(station);
    const Ended v = untilClosed(view, 10s);
    std::printf("%s: the view got %d frames, %s after %lld ms\n", c.what, v.frames, v.closed ? "closed" : "still open",
                static_cast<long long>(v.after.count()));
    EXPECT_TRUE(v.closed) << v.frames << " frames in 10 s";
    EXPECT_LE(v.after.count(), 1000);
    if (c.ownView) {
      const Ended o = untilClosed(own, 2s);
      EXPECT_TRUE(o.closed) << "the station's own live connection: " << o.frames << " frames";
    }
    if (c.stationStays) {
      EXPECT_FALSE(untilClosed(station, 300ms).closed) << "the station itself";
    } else if (station.isOpen()) {
      EXPECT_TRUE(untilClosed(station, 2s).closed) << "the deleted user's station";
    }
  }
  // The bystander's view went on.
  const Ended k = untilClosed(keepView, 500ms);
  EXPECT_FALSE(k.closed);
  EXPECT_GT(k.frames, 0);
  EXPECT_TRUE(r.srv.waitLog("views no longer allowed closed", 5s)) << r.srv.log();
}
