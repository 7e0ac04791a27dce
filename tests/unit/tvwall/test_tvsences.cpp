// Scenes: the store against a real configuration database, the seven
// sub-codes, and applying a scene as clear / 500 ms / show per window on the
// executor's timer (a queue the test runs by hand).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>

#include "GuidOf.h"
#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/TVSences.h"

namespace {

// Shared fixture: a fresh configuration database file, a fake wall host that records every call it
// gets, a decoder of type ntdOMATE with three cards added, and the scene handler under test.
struct tRig {
  std::string file;
  std::unique_ptr<tClientDb> db;
  std::deque<std::pair<int, std::function<void()>>> later;  // the executor's timer
  std::vector<std::string> events;                          // pushed-output calls, in order
  std::vector<std::vector<uint8_t>> broadcasts;
  std::vector<std::vector<uint8_t>> replies;
  tGUID dev = guidOf(0xD1);
  tWallHost host;
  std::unique_ptr<tNatDecode> decode;
  std::unique_ptr<tTVSences> scenes;

  tRig() {
    // The process id keeps concurrent test runs from sharing one file, and removing any leftover
    // file makes each rig start with no stored scenes.
    file = (std::filesystem::temp_directory_path() / ("dz_scenes_" + std::to_string(::getpid()) + ".dat")).string();
    std::filesystem::remove(file);
    db = std::make_unique<tClientDb>(file, "127.0.0.1");
    // Channel lookup succeeds only for `dev` with ports 0 to 7 and names the channel "V" plus the
    // port, so a detail pointing anywhere else has no channel.
    host.channel = [this](const tGUID& d, int32_t port) -> std::optional<tWallChannel> {
      if (!(d == dev) || port < 0 || port >= 8) return std::nullopt;
      return tWallChannel{d, port, "V" + std::to_string(port)};
    };
    host.broadcast = [this](const std::vector<uint8_t>& m) { broadcasts.push_back(m); };
    host.sendTo = [this](uint32_t, const std::vector<uint8_t>& m) { replies.push_back(m); };
    // Each pushed output is logged as "show <output> <vdid>" and reported as successful, so
    // `events` keeps the clear/show order across timer callbacks.
    host.putoutstream = [this](int32_t o, const tVDNatDecodeCard&, const tWallChannel& c) {
      events.push_back("show " + std::to_string(o) + " " + c.vdid);
      return true;
    };
    host.stopputoutstream = [this](int32_t o) { events.push_back("clear " + std::to_string(o)); };
    decode = std::make_unique<tNatDecode>(ntdOMATE, host, tNatDecode::tLibs{}, nullptr);
    tNatLogin card{};
    card.devtype = ntdOMATE;
    for (int i = 0; i < 3; ++i) decode->addOne(card);
    reopen();
  }
  ~tRig() {
    scenes.reset();
    db.reset();
    std::filesystem::remove(file);
  }
  // Builds a new handler on the same database, as a restart would; `initdb` reloads the stored
  // scenes. Timer requests are only queued in `later`, so nothing delayed runs until a test pops
  // it.
  void reopen() {
    scenes = std::make_unique<tTVSences>(
        db.get(), [this](int ms, std::function<void()> t) { later.emplace_back(ms, std::move(t)); });
    scenes->initdb();
  }
  // Every request goes in as a DVM_TVSences command whose sub-type picks the action; `port`
  // carries the scene id for delete and apply.
  void send(uint8_t sub, const std::vector<uint8_t>& payload = {}, int32_t port = 0) {
    tRemoteCtrl c;
    c.ftype = DVM_TVSences;
    c.fsubtype = sub;
    c.fport = port;
    scenes->DealTVSences(c, payload, 1, decode.get(), nullptr, host);
  }
  // A save request: the scene record and `sent` window entries (screen i -> channel i).
  std::vector<uint8_t> scenePayload(const char* name, int32_t fdiv, int sent) {
    tRDScense s;
    std::snprintf(s.fname, sizeof s.fname, "%s", name);
    // fdiv and fport both take the claimed entry count, so a test can claim more entries than it
    // sends (100 claimed, 2 sent) or zero.
    s.fdiv = s.fport = fdiv;
    // Size is one scene record plus `sent` detail records back to back, e.g. kSize + 4 *
    // tRDScenseDetil::kSize for four windows.
    std::vector<uint8_t> b(tRDScense::kSize + size_t(sent) * tRDScenseDetil::kSize);
    std::memcpy(b.data(), &s, tRDScense::kSize);
    for (int i = 0; i < sent; ++i) {
      tRDScenseDetil d;
      d.fdivid = i;
      d.fguid = dev;
      d.fport = i;
      std::memcpy(b.data() + tRDScense::kSize + size_t(i) * tRDScenseDetil::kSize, &d, tRDScenseDetil::kSize);
    }
    return b;
  }
};

// Decodes the command record at the front of a pushed message, for checking its sub-type.
tRemoteCtrl headOf(const std::vector<uint8_t>& m) {
  tRemoteCtrl c;
  wireDecode(m.data(), m.size(), c);
  return c;
}

}  // namespace

TEST(TVSences, SaveStoresRowsTellsEveryClientAndSurvivesARestart) {
  tRig r;
  r.send(DVM_TVSencesLoad);
  // With no scene stored, a load produces no reply at all, not even an empty list.
  EXPECT_TRUE(r.replies.empty());  // no scene: no reply at all
  r.send(DVM_TVSencesSave, r.scenePayload("lobby", 4, 4));
  ASSERT_EQ(r.scenes->scenes().size(), 1u);
  const int32_t fid = r.scenes->scenes()[0].scene.fid;
  EXPECT_EQ(r.scenes->scenes()[0].details.size(), 4u);
  ASSERT_EQ(r.broadcasts.size(), 1u);
  // 140 bytes is the 68-byte command record followed by the 72-byte scene record. No detail
  // records are in the broadcast.
  EXPECT_EQ(r.broadcasts[0].size(), 140u);
  EXPECT_EQ(headOf(r.broadcasts[0]).fsubtype, DVM_TVSencesUpdate);
  int32_t sentFid;
  // The scene record starts at offset 68 and its first four bytes are the id the store assigned.
  std::memcpy(&sentFid, r.broadcasts[0].data() + 68, 4);
  EXPECT_EQ(sentFid, fid);

  // Reopening proves that the name, the id and all four details come back from the database, not
  // from memory.
  r.reopen();
  ASSERT_EQ(r.scenes->scenes().size(), 1u);
  EXPECT_EQ(r.scenes->scenes()[0].scene.fid, fid);
  EXPECT_STREQ(r.scenes->scenes()[0].scene.fname, "lobby");
  EXPECT_EQ(r.scenes->scenes()[0].details.size(), 4u);
  r.send(DVM_TVSencesLoad);
  ASSERT_EQ(r.replies.size(), 1u);
  // A load of one scene is the command record, two more bytes, then one 72-byte scene record.
  EXPECT_EQ(r.replies[0].size(), 68u + 2 + 72);
}

TEST(TVSences, EntriesAreBoundedByWhatThePayloadHolds) {
  tRig r;
  r.send(DVM_TVSencesSave, r.scenePayload("short", 100, 2));  // claims 100, sends 2
  ASSERT_EQ(r.scenes->scenes().size(), 1u);
  EXPECT_EQ(r.scenes->scenes()[0].details.size(), 2u);
  // The stored entry count is cut to the two details actually present, not the 100 claimed.
  EXPECT_EQ(r.scenes->scenes()[0].scene.fdiv, 2);
  // Ten bytes cannot hold a scene record, so this request stores nothing and broadcasts nothing.
  r.send(DVM_TVSencesSave, std::vector<uint8_t>(10, 0));    // not even a scene record
  r.send(DVM_TVSencesSave, r.scenePayload("empty", 0, 0));  // nothing stored, still told
  EXPECT_EQ(r.scenes->scenes().size(), 1u);
  // Two broadcasts: the "short" save and the empty save. The ten-byte request added none.
  EXPECT_EQ(r.broadcasts.size(), 2u);
}

TEST(TVSences, DeletingTheMiddleSceneKeepsTheOrder) {
  tRig r;
  for (const char* n : {"a", "b", "c"}) r.send(DVM_TVSencesSave, r.scenePayload(n, 1, 1));
  const int32_t mid = r.scenes->scenes()[1].scene.fid;
  r.broadcasts.clear();
  r.send(DVM_TVSencesDel, {}, mid);
  ASSERT_EQ(r.broadcasts.size(), 1u);
  // A delete is announced with the 68-byte command record alone.
  EXPECT_EQ(r.broadcasts[0].size(), 68u);
  r.send(DVM_TVSencesDel, {}, 9999);  // unknown: nothing
  EXPECT_EQ(r.broadcasts.size(), 1u);
  r.reopen();
  ASSERT_EQ(r.scenes->scenes().size(), 2u);
  EXPECT_STREQ(r.scenes->scenes()[0].scene.fname, "a");
  EXPECT_STREQ(r.scenes->scenes()[1].scene.fname, "c");
}

TEST(TVSences, ApplyClearsWaitsAndShowsWindowByWindowSkippingScreensWithoutOutput) {
  tRig r;
  // fScreenlinkOut maps a screen to an output. Detail i targets screen i with channel i, so screen
  // 0 should show V0 on output 2 and screen 2 should show V2 on output 0.
  r.decode->wall().fScreenlinkOut[0] = 2;
  r.decode->wall().fScreenlinkOut[1] = -1;  // screen 1: no output, skipped
  r.decode->wall().fScreenlinkOut[2] = 0;
  r.send(DVM_TVSencesSave, r.scenePayload("s", 3, 3));
  const int32_t fid = r.scenes->scenes()[0].scene.fid;
  r.send(DVM_TVSencesDo, {}, fid);
  // The scene may go while it is applied: the apply works on its copy.
  r.send(DVM_TVSencesDel, {}, fid);
  // Only the first window's clear runs at once. Its show waits on the 500 ms timer, and the later
  // delete does not stop it.
  EXPECT_EQ(r.events, std::vector<std::string>{"clear 2"});
  ASSERT_EQ(r.later.size(), 1u);
  EXPECT_EQ(r.later.front().first, 500);
  // Runs the queued timer tasks by hand. Each task may queue the next window's step, so the loop
  // runs until the queue is empty.
  while (!r.later.empty()) {
    auto t = std::move(r.later.front().second);
    r.later.pop_front();
    t();
  }
  // Screen 1 has output -1, so its window leaves no event.
  EXPECT_EQ(r.events, (std::vector<std::string>{"clear 2", "show 2 V0", "clear 0", "show 0 V2"}));
  r.send(DVM_TVSencesDo, {}, 12345);  // unknown scene: nothing
  // An unknown scene id queues nothing.
  EXPECT_TRUE(r.later.empty());
}

TEST(TVSences, BigScreenScenesOutsideTheListAreNotSaved) {
  tRig r;
  r.send(DVM_TVWALLSencesLoad);
  EXPECT_TRUE(r.replies.empty());
  tTVWALLScense s;
  s.fid = 3;
  std::vector<uint8_t> p(sizeof s);
  std::memcpy(p.data(), &s, sizeof s);
  r.send(DVM_TVWALLSencesSave, p);
  // The load above returned nothing, so fid 3 is in no list and the save is not broadcast.
  EXPECT_TRUE(r.broadcasts.empty());
}

TEST(TVSences, ASceneThatIsNotStoredIsToldBackAsReceived) {
  tRig r;
  auto p = r.scenePayload("none", 3, 3);
  const int32_t zero = 0;
  std::memcpy(p.data() + 60, &zero, 4);  // fport 0: nothing to store
  r.send(DVM_TVSencesSave, p);
  EXPECT_TRUE(r.scenes->scenes().empty());
  ASSERT_EQ(r.broadcasts.size(), 1u);
  // Still 140 bytes: a scene that is not stored is broadcast in the same form as a stored one.
  ASSERT_EQ(r.broadcasts[0].size(), 140u);
  EXPECT_EQ(headOf(r.broadcasts[0]).fsubtype, DVM_TVSencesUpdate);
  // The record after the command record is the received one, byte for byte.
  EXPECT_TRUE(std::equal(p.begin(), p.begin() + tRDScense::kSize, r.broadcasts[0].begin() + 68));
}
