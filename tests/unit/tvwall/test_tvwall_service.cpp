// The TV-wall service as the process uses it: lower servers' walls handed
// over from completion workers, stations' commands from others, views
// reading snapshots meanwhile (run under TSan too). A server with a lower
// server but no decoder row runs the wall.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "GuidOf.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/TvWallService.h"

namespace {

// n output records of a lower server, output j showing channel j of dev.
std::vector<std::vector<uint8_t>> records(int n, const tGUID& dev) {
  std::vector<std::vector<uint8_t>> v;
  for (int32_t j = 0; j < n; ++j) {
    std::vector<uint8_t> r(32, 0);
    std::memcpy(r.data() + 8, &j, 4);
    wireEncode(dev, r.data() + 12);
    std::memcpy(r.data() + 28, &j, 4);
    v.push_back(std::move(r));
  }
  return v;
}

struct tSent {
  std::mutex mu;
  std::vector<std::pair<tGUID, tRemoteCtrl>> cmds;
  size_t size() {
    std::lock_guard lk(mu);
    return cmds.size();
  }
};

tTvWallSetup setup() {
  tTvWallSetup s;
  s.rundir = std::filesystem::temp_directory_path().string() + "/";
  s.localGuid = guidOf(0x10);
  return s;
}

tWallHost host(tSent& sent) {
  tWallHost h;
  h.channel = [](const tGUID& d, int32_t port) -> std::optional<tWallChannel> {
    return tWallChannel{d, port, "V" + std::to_string(port)};
  };
  h.cascadeSend = [&sent](const tGUID& s, const tRemoteCtrl& c) {
    std::lock_guard lk(sent.mu);
    sent.cmds.emplace_back(s, c);
    return true;
  };
  return h;
}

bool waitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(TvWallService, WithoutDecoderOrLowerServerItDoesNotRun) {
  tSent sent;
  tTvWallService w(setup(), host(sent));
  w.start();
  w.cascadeWall(guidOf(1), tRemoteCtrl{}, std::vector<uint8_t>(tTVWall::kSize), records(2, guidOf(0xD1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(w.snapshot().outputs.empty());
}

TEST(TvWallService, LowerWallsFromManyThreadsWhileViewsReadAndStationsCommand) {
  tSent sent;
  tTvWallService w(setup(), host(sent));
  std::atomic<int> changes{0};
  w.setOnChange([&] { ++changes; });
  w.expectCascade();
  w.start();
  const tGUID dev = guidOf(0xD1);
  std::atomic<bool> done{false};
  std::thread view([&] {
    while (!done) {
      const tWallSnapshot s = w.snapshot();
      for (const auto& o : s.outputs) ASSERT_LE(o.lowerIndex, 3);
    }
  });
  std::vector<std::thread> lowers;
  for (uint8_t i = 1; i <= 4; ++i)
    lowers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        tRemoteCtrl head;
        head.ftype = DVM_NatCode;
        head.fsubtype = DVM_NatCodeInfo;
        w.cascadeWall(guidOf(i), head, std::vector<uint8_t>(tTVWall::kSize), records(4, dev));
      }
    });
  for (auto& t : lowers) t.join();
  ASSERT_TRUE(waitFor([&] { return w.snapshot().outputs.size() == 16; }));
  // A station shows a camera on output 5: the second lower server's output 1.
  tRemoteCtrl show;
  show.ftype = DVM_NatCode;
  show.fsubtype = DVM_NatCodeScreenLinkSur;
  show.fdevtype = 5;
  show.fguid = dev;
  show.fport = 2;
  ASSERT_TRUE(w.command(show, nullptr, 0, 0));
  ASSERT_TRUE(waitFor([&] { return sent.size() >= 2; }));
  done = true;
  view.join();
  w.stop();
  std::lock_guard lk(sent.mu);
  EXPECT_EQ(selfGUIDToString(sent.cmds[0].first), w.snapshot().outputs[5].server);
  EXPECT_EQ(sent.cmds[0].second.fdevtype, 1);
  EXPECT_EQ(w.snapshot().outputs[5].lowerIndex, 1);
  EXPECT_GE(changes.load(), 1);
  // Stopped: more descriptions are dropped.
  w.cascadeWall(guidOf(9), tRemoteCtrl{}, std::vector<uint8_t>(tTVWall::kSize), records(1, dev));
  EXPECT_EQ(w.snapshot().outputs.size(), 16u);
}

TEST(TvWallService, StopReleasesPushedOutputsButKeepsTheirStoredSources) {
  // The outputs shown at shut-down are restored at the next start from
  // their stored rows: the stop must not clear those rows, tell the
  // stations, or clear the lower servers' walls.
  tSent sent;
  tWallHost h = host(sent);
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> surs;
  std::vector<int32_t> pushed, stopped;
  size_t told = 0;
  h.setoutlinksur = [&](int32_t o, std::string_view v) {
    std::lock_guard lk(mu);
    surs.emplace_back(o, std::string(v));
  };
  h.putoutstream = [&](int32_t o, const tVDNatDecodeCard&, const tWallChannel&) {
    std::lock_guard lk(mu);
    pushed.push_back(o);
    return true;
  };
  h.stopputoutstream = [&](int32_t o) {
    std::lock_guard lk(mu);
    stopped.push_back(o);
  };
  h.broadcast = [&](const std::vector<uint8_t>&) {
    std::lock_guard lk(mu);
    ++told;
  };
  tTvWallService w(setup(), h);
  for (const char* ip : {"10.0.0.31", "10.0.0.32"}) {
    tNatLogin r;
    std::snprintf(r.sip, sizeof r.sip, "%s", ip);
    r.port = 5000;
    r.devtype = 100 + ntdOMATE;
    w.addRow(r);
  }
  w.start();
  tRemoteCtrl show;
  show.ftype = DVM_NatCode;
  show.fsubtype = DVM_NatCodeScreenLinkSur;
  show.fdevtype = 1;
  show.fguid = guidOf(0xD1);
  show.fport = 2;
  ASSERT_TRUE(w.command(show, nullptr, 0, 0));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return pushed.size() == 1;
  }));
  size_t toldBefore, sursBefore;
  {
    std::lock_guard lk(mu);
    toldBefore = told, sursBefore = surs.size();
  }
  w.stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(stopped, std::vector<int32_t>{1});
  EXPECT_EQ(surs.size(), sursBefore);  // the stored source of output 1 stays
  EXPECT_EQ(told, toldBefore);
  EXPECT_EQ(sent.size(), 0u);
}

// A server whose only wall is a lower server's takes that wall's grid and
// screens; the start then reads the database, which has only what this
// server's operators stored. Whichever comes first, the stored grid and
// screens win where there are any and the lower's stay where there are
// none.
TEST(TvWallService, ALowerWallTakenOverSurvivesTheStart) {
  const tGUID dev = guidOf(0xD1);
  auto lowerWall = [] {
    auto w = std::make_unique<tTVWall>();
    w->frow = 2, w->frol = 3;
    std::fill(std::begin(w->fScreenlinkOut), std::end(w->fScreenlinkOut), -1);
    int32_t one = 1;  // screen 4 shows the lower's output 1
    w->fScreenlinkOut[4] = one;
    std::vector<uint8_t> b(tTVWall::kSize);
    wireEncode(*w, b.data());
    return b;
  }();
  struct Case {
    bool wallFirst;      // the lower's description before the start
    int32_t rows, cols;  // stored by this server's operators (0: none)
    int32_t screen;      // a stored screen: 6 shows output 0 (-1: none)
    int32_t wantRows, wantCols, want4, want6;
  } cases[] = {
      {true, 0, 0, -1, 2, 3, 1, -1},                                  // nothing stored: the lower's wall stays
      {false, 0, 0, -1, 2, 3, 1, -1}, {true, 4, 5, -1, 4, 5, 1, -1},  // a stored grid wins, the lower's screens stay
      {false, 4, 5, -1, 4, 5, 1, -1}, {true, 4, 5, 6, 4, 5, -1, 0},   // stored screens win
      {false, 4, 5, 6, 4, 5, -1, 0},
  };
  for (const Case& c : cases) {
    tSent sent;
    tTvWallSetup st = setup();
    st.getTVWall = [&c](tTVWall& w) {
      w.frow = c.rows, w.frol = c.cols;
      std::fill(std::begin(w.fScreenlinkOut), std::end(w.fScreenlinkOut), -1);
      if (c.screen >= 0) w.fScreenlinkOut[c.screen] = 0;
    };
    tTvWallService w(st, host(sent));
    w.expectCascade();
    w.start();
    tRemoteCtrl head;
    head.ftype = DVM_NatCode;
    head.fsubtype = DVM_NatCodeInfo;
    auto describe = [&] { w.cascadeWall(guidOf(1), head, lowerWall, records(2, dev)); };
    if (c.wallFirst) {
      describe();
      ASSERT_TRUE(waitFor([&] { return w.snapshot().outputs.size() == 2; }));
      w.startDecoders();
    } else {
      w.startDecoders();
      describe();
    }
    // Both are done once a task posted after them has run.
    std::atomic<bool> done{false};
    ASSERT_TRUE(w.postWall([&](tNatDecode*, tDLPControl*) { done = true; }));
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    ASSERT_TRUE(waitFor([&] { return w.snapshot().outputs.size() == 2; }));
    const tWallSnapshot s = w.snapshot();
    const std::string name = std::string(c.wallFirst ? "wall first" : "start first") + " rows " +
                             std::to_string(c.rows) + " screen " + std::to_string(c.screen);
    EXPECT_EQ(s.rows, c.wantRows) << name;
    EXPECT_EQ(s.cols, c.wantCols) << name;
    EXPECT_EQ(s.screens[4], c.want4) << name;
    EXPECT_EQ(s.screens[6], c.want6) << name;
    w.stop();
  }
}
