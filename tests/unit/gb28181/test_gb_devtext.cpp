// The device role's pure pieces: a device's MANSCDP answers read (hostile
// bodies among them), what a catalog item is, the digest of a REGISTER and
// the nonces, our PTZ commands as the standard's, the tree a catalog gives
// (ids, parents, GUIDs stable across a restart through the store).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/ClientDb.h"
#include "core/Digest.h"
#include "core/Gbk.h"
#include "core/wire/Command.h"
#include "gb28181/GbDevNode.h"
#include "gb28181/GbDevStore.h"
#include "gb28181/GbDevText.h"
#include "gb28181/GbSipText.h"

using namespace dozivo::gb;

namespace {

// Wraps items in a Catalog response with SN 17 and SumNum 2. decl lets a test put an encoding
// declaration first.
std::string catalogPage(const std::string& items, const std::string& decl = "<?xml version=\"1.0\"?>\r\n") {
  return decl +
         "<Response><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>34020000001110000001</DeviceID><SumNum>2</SumNum>"
         "<DeviceList Num=\"2\">" +
         items + "</DeviceList></Response>";
}

}  // namespace

TEST(GbDevAnswer, CatalogItemsAreRead) {
  const std::string body = catalogPage(
      "<Item><DeviceID>34020000001310000001</DeviceID><Name> 东门 </Name><Manufacturer>ACME</Manufacturer>"
      "<ParentID>34020000002160000001</ParentID><Parental>0</Parental><Status>OFF</Status><Info><PTZType>1</PTZType>"
      "</Info></Item><Item><DeviceID>34020000002160000001</DeviceID><Name>园区</Name><Parental>1</Parental></Item>");
  std::string why;
  const auto a = parseGbDeviceAnswer(body, why);
  ASSERT_TRUE(a) << why;
  EXPECT_EQ(a->root, "Response");
  EXPECT_EQ(a->cmdType, "Catalog");
  EXPECT_EQ(a->sn, "17");
  EXPECT_EQ(a->sumNum, 2u);
  ASSERT_EQ(a->items.size(), 2u);
  // Spaces around the name are trimmed.
  EXPECT_EQ(a->items[0].name, "东门");
  EXPECT_EQ(a->items[0].manufacturer, "ACME");
  EXPECT_EQ(a->items[0].parentId, "34020000002160000001");
  // Status OFF reads as off-line.
  EXPECT_FALSE(a->items[0].online);
  EXPECT_EQ(a->items[0].ptzType, 1);
  EXPECT_TRUE(a->items[1].parental);
  EXPECT_TRUE(a->items[1].online);  // no Status: on-line
  // The same page in GB2312 gives the same UTF-8 names.
  const auto g = parseGbDeviceAnswer(
      utf8ToGbk(catalogPage("<Item><DeviceID>34020000001310000001</DeviceID><Name>东门</Name></Item>",
                            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n")),
      why);
  ASSERT_TRUE(g) << why;
  EXPECT_EQ(g->items.at(0).name, "东门");
  // DeviceInfo.
  const auto info = parseGbDeviceAnswer(
      "<Response><CmdType>DeviceInfo</CmdType><SN>3</SN><DeviceID>34020000001110000001</DeviceID><DeviceName>NVR"
      "</DeviceName><Manufacturer>ACME</Manufacturer><Model>N8</Model><Firmware>V1.2</Firmware><Channel>8</Channel>"
      "</Response>",
      why);
  ASSERT_TRUE(info) << why;
  EXPECT_EQ(info->deviceName, "NVR");
  EXPECT_EQ(info->model, "N8");
  EXPECT_EQ(info->firmware, "V1.2");
  EXPECT_EQ(info->channels, 8u);
}

// A RecordInfo answer's recordings (GB2312 names converted); an item whose
// times do not read is dropped and counted; our query names the channel.
TEST(GbDevAnswer, RecordInfoPagesAreRead) {
  // SumNum says 3 and RecordList holds two items. The second item's StartTime does not read, so 1
  // record is kept and 1 is dropped. SumNum is kept as the device gave it.
  const std::string body = utf8ToGbk(
      "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response><CmdType>RecordInfo</CmdType><SN>7</SN>"
      "<DeviceID>34020000001310000001</DeviceID><SumNum>3</SumNum><RecordList Num=\"2\">"
      "<Item><DeviceID>34020000001310000001</DeviceID><Name>大门</Name><FilePath>/r/1.ps</FilePath>"
      "<StartTime>2026-12-14T08:00:00</StartTime><EndTime>2026-12-14T08:10:00</EndTime><FileSize>1048576</FileSize>"
      "</Item><Item><StartTime>yesterday</StartTime><EndTime>2026-12-14T09:10:00</EndTime></Item>"
      "</RecordList></Response>");
  std::string why;
  const auto a = parseGbDeviceAnswer(body, why);
  ASSERT_TRUE(a) << why;
  EXPECT_EQ(a->cmdType, "RecordInfo");
  EXPECT_EQ(a->sumNum, 3u);
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0], (tGbDeviceRecord{"大门", "/r/1.ps", "2026-12-14T08:00:00", "2026-12-14T08:10:00", 1048576}));
  EXPECT_EQ(a->itemsDropped, 1u);
  // Builds our query with SN 9 in UTF-8, and checks every field it must carry.
  const std::string q =
      gbRecordInfoQuery(9, "34020000001310000001", "2026-12-14T08:00:00", "2026-12-14T09:00:00", tGbCharset::Utf8);
  for (const char* want : {"<CmdType>RecordInfo</CmdType>", "<SN>9</SN>", "<DeviceID>34020000001310000001</DeviceID>",
                           "<StartTime>2026-12-14T08:00:00</StartTime>", "<EndTime>2026-12-14T09:00:00</EndTime>"})
    EXPECT_NE(q.find(want), std::string::npos) << want << "\n" << q;
}

// A body that fails as a whole gives no answer and a non-empty reason. An accepted body with bad
// items keeps it and counts the drops.
TEST(GbDevAnswer, HostileBodies) {
  // 65 characters, longer than the parser accepts for a CmdType or an item id, as the cases show.
  const std::string longId(65, '1');
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    size_t items, dropped;
  };
  // Builds kMaxItemsPerMessage + 5 items with distinct 20-digit ids: 13 fixed digits, then i
  // padded with zeros to 7. For example, i = 42 gives "3402000000131" + "00000" + "42".
  std::string many;
  for (size_t i = 0; i < kMaxItemsPerMessage + 5; ++i)
    many += "<Item><DeviceID>3402000000131" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i) +
            "</DeviceID></Item>";
  // The first five entries fail as wholes. "too large" is kMaxBodyBytes of spaces plus the tags.
  // "too many items" keeps kMaxItemsPerMessage items and counts 5 dropped. Bytes that are not
  // UTF-8, with no declaration, still give the item. An out-of-range PTZType does not drop its
  // item.
  const Case cases[] = {
      {"empty", "", false, 0, 0},
      {"not XML", "<Response><CmdType>Catalog", false, 0, 0},
      {"no DeviceID", "<Response><CmdType>Catalog</CmdType><SN>1</SN></Response>", false, 0, 0},
      {"over-long CmdType", "<Response><CmdType>" + longId + "</CmdType><DeviceID>1</DeviceID></Response>", false, 0,
       0},
      {"too large", "<Response>" + std::string(kMaxBodyBytes, ' ') + "</Response>", false, 0, 0},
      {"item without id", catalogPage("<Item><Name>x</Name></Item>"), true, 0, 1},
      {"item with over-long id", catalogPage("<Item><DeviceID>" + longId + "</DeviceID></Item>"), true, 0, 1},
      {"too many items", catalogPage(many), true, kMaxItemsPerMessage, 5},
      {"bad bytes, no declaration",
       catalogPage("<Item><DeviceID>34020000001310000001</DeviceID><Name>\xB6\xAB"
                   "</Name></Item>"),
       true, 1, 0},
      {"lying PTZType", catalogPage("<Item><DeviceID>1</DeviceID><Info><PTZType>99999999999</PTZType></Info></Item>"),
       true, 1, 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto a = parseGbDeviceAnswer(c.body, why);
    ASSERT_EQ(a.has_value(), c.ok) << c.what << ": " << why;
    if (!a) {
      EXPECT_FALSE(why.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(a->items.size(), c.items) << c.what;
    EXPECT_EQ(a->itemsDropped, c.dropped) << c.what;
    // Every kept name fits kMaxItemName.
    for (const auto& it : a->items) EXPECT_LE(it.name.size(), kMaxItemName) << c.what;
  }
  // A name is cut at a character boundary.
  std::string name;
  // 100 of a 3-byte UTF-8 character make 300 bytes. A length that is still a multiple of 3 after
  // cutting shows that no character was split.
  for (int i = 0; i < 100; ++i) name += "门";
  std::string why;
  const auto a = parseGbDeviceAnswer(
      catalogPage("<Item><DeviceID>34020000001310000001</DeviceID><Name>" + name + "</Name></Item>"), why);
  ASSERT_TRUE(a) << why;
  EXPECT_EQ(a->items[0].name.size() % 3, 0u);
  EXPECT_LE(a->items[0].name.size(), kMaxItemName);
}

TEST(GbDevItems, KindOfAnItem) {
  struct Case {
    std::string id;
    bool parental;
    tGbItemKind kind;
  };
  const Case cases[] = {
      {"34020000001310000001", false, tGbItemKind::Channel},  // camera
      {"34020000001320000001", false, tGbItemKind::Channel},  // network camera
      {"34020000001320000001", true, tGbItemKind::Channel},   // a camera stays one
      {"34020000002150000001", false, tGbItemKind::Group},    // business group
      {"34020000002160000001", true, tGbItemKind::Group},     // virtual organisation
      {"34020000002000000001", false, tGbItemKind::Group},    // a platform
      {"340200", false, tGbItemKind::Group},                  // civil code
      {"34", false, tGbItemKind::Group},                      // civil code (province)
      {"34020000001340000001", false, tGbItemKind::Other},    // alarm input
      {"34020000001180000001", false, tGbItemKind::Other},    // an NVR itself
      {"34020000001180000001", true, tGbItemKind::Group},     // an NVR with its cameras below
      {"34020000005000000001", false, tGbItemKind::Channel},  // freely numbered camera
      {"34020000005000000001", true, tGbItemKind::Group},
      {"3402000000131000000x", false, tGbItemKind::Other},
      {"12345", false, tGbItemKind::Other},
  };
  // The label beside each case gives its meaning. Ids of 2 or 6 digits read as groups, and a
  // 20-character id with a non-digit reads as Other. Parental turns an NVR or a freely numbered id
  // into a group, but never a camera.
  for (const Case& c : cases) {
    tGbDeviceItem it;
    it.deviceId = c.id;
    it.parental = c.parental;
    EXPECT_EQ(gbItemKind(it), c.kind) << c.id << " parental " << c.parental;
  }
}

TEST(GbDevDigest, AnswerCheckedAgainstClearAndStoredPassword) {
  // The lifetime is 300. A nonce made at time 1000 is good at 1010 and stale at 1400, 400 later. A
  // changed character, another key or a short string is Bad.
  const tGbNonces nonces("key of this run", 300);
  const std::string nonce = nonces.make(1000);
  EXPECT_EQ(nonces.check(nonce, 1010), tGbNonces::tCheck::Good);
  EXPECT_EQ(nonces.check(nonce, 1400), tGbNonces::tCheck::Stale);
  std::string forged = nonce;
  forged[15] = forged[15] == '9' ? '8' : '9';  // another time under the same MAC
  EXPECT_EQ(nonces.check(forged, 1010), tGbNonces::tCheck::Bad);
  EXPECT_EQ(tGbNonces("another run", 300).check(nonce, 1010), tGbNonces::tCheck::Bad);
  EXPECT_EQ(nonces.check("short", 1010), tGbNonces::tCheck::Bad);
  // Bound to the address it went to.
  const std::string toDevice = nonces.make(1000, "192.0.2.7");
  EXPECT_EQ(nonces.check(toDevice, 1010, "192.0.2.7"), tGbNonces::tCheck::Good);
  EXPECT_EQ(nonces.check(toDevice, 1010, "192.0.2.8"), tGbNonces::tCheck::Bad);

  std::string why;
  const auto ch = parseGbChallenge(gbDigestChallenge("3402000000", nonce, false), why);
  ASSERT_TRUE(ch) << why;
  const std::string user = "34020000001320000001";
  const std::string uri = "sip:34020000002000000001@3402000000";
  // Each pass runs both with and without qop. The digest must match the clear password and also
  // the stored form, which is the HA1 inside braces. It must not match a password one digit off,
  // nor another method.
  for (const bool qop : {true, false}) {
    tGbChallenge c = *ch;
    if (!qop) c.qop.clear();
    const auto a = parseGbAuthorization(gbAuthorization(c, user, "12345678", "REGISTER", uri, "abcd"), why);
    ASSERT_TRUE(a) << why;
    EXPECT_EQ(a->username, user);
    EXPECT_EQ(a->realm, "3402000000");
    EXPECT_TRUE(gbDigestMatches(*a, "12345678", "REGISTER"));
    EXPECT_TRUE(
        gbDigestMatches(*a, "{" + digestHa1(tDigestAlgo::Md5, user, "3402000000", "12345678") + "}", "REGISTER"));
    EXPECT_FALSE(gbDigestMatches(*a, "12345679", "REGISTER"));
    EXPECT_FALSE(gbDigestMatches(*a, "12345678", "MESSAGE"));
  }
  // Rejected headers: not Digest, fields missing, an algorithm other than MD5, qop without nc and
  // cnonce, and a quote never closed.
  for (const char* bad : {"Basic abc", "Digest realm=\"r\"", "Digest username=\"u\", nonce=\"n\", uri=\"s\"",
                          "Digest username=\"u\", nonce=\"n\", uri=\"s\", response=\"r\", algorithm=SHA-256",
                          "Digest username=\"u\", nonce=\"n\", uri=\"s\", response=\"r\", qop=auth",
                          "Digest username=\"u, nonce=\"n\""}) {
    EXPECT_FALSE(parseGbAuthorization(bad, why)) << bad;
  }
  // An over-long header is refused.
  EXPECT_FALSE(parseGbAuthorization("Digest username=\"" + std::string(3000, 'u') + "\"", why));
}

TEST(GbDevPtz, OurCommandsAsTheStandardsCommands) {
  using K = tGbPtzKind;
  struct Step {
    uint8_t type, sub;
    uint32_t data;
    bool sent;
    K kind;
    int pan, tilt, zoom, focus, iris;
    uint8_t d1, d2, d3;
  };
  // One channel's sequence: each command states the whole motion.
  const Step steps[] = {
      {DVM_Ptz, 6, 10, true, K::Ptz, 1, 0, 0, 0, 0, 255, 0, 0},       // right, full speed
      {DVM_Ptz, 2, 5, true, K::Ptz, 1, 1, 0, 0, 0, 255, 128, 0},      // and up: both run
      {DVM_PtzStop, 4, 0, true, K::Ptz, 1, 1, 0, 0, 0, 255, 128, 0},  // left was not running
      {DVM_PtzStop, 6, 0, true, K::Ptz, 0, 1, 0, 0, 0, 0, 128, 0},    // right ends, up goes on
      {DVM_Ptz, 12, 10, true, K::Ptz, 0, 1, 1, 0, 0, 0, 128, 15},     // zoom in joins
      {DVM_Ptz, 11, 1, true, K::Ptz, 0, 1, -1, 0, 0, 0, 128, 2},      // zoom turns round
      {DVM_Ptz, 255, 0, true, K::Ptz, 0, 0, 0, 0, 0, 0, 0, 0},        // stop all
      {DVM_Ptz, 10, 3, true, K::FocusIris, 0, 0, 0, 1, 0, 77, 0, 0},  // focus far
      {DVM_Ptz, 14, 10, true, K::FocusIris, 0, 0, 0, 1, -1, 77, 255, 0},
      {DVM_PtzStop, 10, 0, true, K::FocusIris, 0, 0, 0, 0, -1, 0, 255, 0},
      {DVM_Ptz, 15, 7, true, K::CallPreset, 0, 0, 0, 0, 0, 0, 7, 0},
      {DVM_Ptz, 17, 3, true, K::SetPreset, 0, 0, 0, 0, 0, 0, 3, 0},
      {DVM_Ptz, 16, 3, true, K::DeletePreset, 0, 0, 0, 0, 0, 0, 3, 0},
      {DVM_Ptz, 15, 0, false, K::Other, 0, 0, 0, 0, 0, 0, 0, 0},      // preset 0
      {DVM_Ptz, 15, 300, false, K::Other, 0, 0, 0, 0, 0, 0, 0, 0},    // no such preset number
      {DVM_Ptz, 99, 1, false, K::Other, 0, 0, 0, 0, 0, 0, 0, 0},      // unknown sub-code
      {DVM_PtzStop, 15, 3, false, K::Other, 0, 0, 0, 0, 0, 0, 0, 0},  // a preset is no motion to stop
      {100, 2, 1, false, K::Other, 0, 0, 0, 0, 0, 0, 0, 0},           // not a PTZ command
  };
  // One converter serves the whole sequence, so each step sees the motion left by the ones before.
  // Each step sent is turned into text and parsed back, and must read as the row expects.
  tGbPtzFromOurs m;
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    const auto c = m.apply(s.type, s.sub, s.data);
    ASSERT_EQ(c.has_value(), s.sent) << "step " << n;
    if (!c) continue;
    // What goes on the wire reads back as what was meant.
    std::string why;
    const auto w = parseGbPtzCmd(gbPtzCmdText(*c), why);
    ASSERT_TRUE(w) << "step " << n << ": " << why;
    EXPECT_EQ(w->kind, s.kind) << "step " << n;
    EXPECT_EQ(w->pan, s.pan) << "step " << n;
    EXPECT_EQ(w->tilt, s.tilt) << "step " << n;
    EXPECT_EQ(w->zoom, s.zoom) << "step " << n;
    EXPECT_EQ(w->focus, s.focus) << "step " << n;
    EXPECT_EQ(w->iris, s.iris) << "step " << n;
    EXPECT_EQ(w->data1, s.d1) << "step " << n;
    EXPECT_EQ(w->data2, s.d2) << "step " << n;
    EXPECT_EQ(w->data3, s.d3) << "step " << n;
  }
}

// The device holds C1 and C4: C4's parent is unknown, so it falls back to the device. Group g1
// holds C2 and C3. g2 has no channel, so it gets no tree device. Channels are listed by tree
// device, then in id order, with ports counted from 0 in each.
TEST(GbDevTree, LayoutOfACatalog) {
  tGbDevRow row;
  row.deviceId = "34020000001180000001";
  row.name = "NVR";
  ASSERT_TRUE(gbNewGuid(row.guid));
  row.hasGuid = true;
  const std::string g1 = "34020000002160000001", g2 = "34020000002160000002";
  const std::vector<tGbChannelRow> items = {
      {"34020000001310000003", "C3", g1, false, true, false},
      {"34020000001310000001", "C1", row.deviceId, false, true, true},
      {"34020000001310000002", "C2", g1, false, false, false},
      {g1, "东区", row.deviceId, true, true, false},
      {g2, "西区", row.deviceId, true, true, false},                               // no channel: no tree device
      {"34020000001310000004", "C4", "34020000002169999999", false, true, false},  // unknown parent: the device
  };
  const auto l = tGbDevNode::layoutOf(row, items);
  ASSERT_EQ(l.tree.devices.size(), 2u);
  EXPECT_EQ(l.tree.devices[0].info.guid, row.guid);
  EXPECT_EQ(l.tree.devices[0].ports.size(), 2u);
  EXPECT_EQ(l.tree.devices[1].info.guid, tGbDevNode::groupGuidOf(row.guid, g1));
  EXPECT_EQ(gbkToUtf8(fieldText(l.tree.devices[1].info.DevName)), "东区");
  ASSERT_EQ(l.channels.size(), 4u);
  // Ports in id order, VDIDs from the tree device's GUID.
  EXPECT_EQ(l.channels[0].channelId, "34020000001310000001");
  EXPECT_EQ(l.channels[1].channelId, "34020000001310000004");
  EXPECT_EQ(l.channels[1].port, 1);
  EXPECT_EQ(l.channels[2].channelId, "34020000001310000002");
  EXPECT_EQ(l.channels[2].vdid, makeVDID(tGbDevNode::groupGuidOf(row.guid, g1), 0));
  // C3 is the group's second port, after C2.
  EXPECT_EQ(l.channels[3].port, 1);
  EXPECT_TRUE(l.channels[0].ptz);
  EXPECT_FALSE(l.channels[2].online);
  // Distinct GUIDs: device, group, node.
  EXPECT_NE(tGbDevNode::groupGuidOf(row.guid, g1), tGbDevNode::groupGuidOf(row.guid, g2));
  EXPECT_NE(tGbDevNode::nodeGuidOf(row.guid), row.guid);
  // No catalog yet: the device alone, without channels.
  const auto empty = tGbDevNode::layoutOf(row, {});
  ASSERT_EQ(empty.tree.devices.size(), 1u);
  EXPECT_TRUE(empty.tree.devices[0].ports.empty());
}

// Writes the row and its catalog to a database file in a temporary directory, then closes it. It
// reopens the file and checks that the row reads back equal and the layout gives the same VDIDs,
// ids and PTZ flags.
TEST(GbDevTree, StoreKeepsRowAndCatalogSoTheTreeIsTheSameAfterARestart) {
  const auto dir = std::filesystem::temp_directory_path() / ("dzgbdev" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tGbDevRow row;
  row.deviceId = "34020000001180000001";
  row.name = "东门 NVR";
  row.status = tGbDevStatus::Accepted;
  row.pass = "{0123456789abcdef0123456789abcdef}";
  row.transport = tGbDevTransport::TcpActive;
  ASSERT_TRUE(gbNewGuid(row.guid));
  row.hasGuid = true;
  row.manufacturer = "ACME";
  row.address = "192.0.2.7:5060/TCP";
  const std::vector<tGbChannelRow> items = {
      {"34020000001310000002", "C2", "34020000002160000001", false, false, true},
      {"34020000001310000001", "C1", row.deviceId, false, true, false},
      {"34020000002160000001", "东区", row.deviceId, true, true, false},
  };
  tGbDevLayout first;
  {
    tClientDb db((dir / "DozivoDb.dat").string(), "127.0.0.1");
    tGbDevStore store(db.conn());
    store.put(row);
    store.setChannels(row.deviceId, items);
    first = tGbDevNode::layoutOf(row, items);
  }
  {
    tClientDb db((dir / "DozivoDb.dat").string(), "127.0.0.1");
    tGbDevStore store(db.conn());
    const auto back = store.device(row.deviceId);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, row);
    const auto again = tGbDevNode::layoutOf(*back, store.channels(row.deviceId));
    ASSERT_EQ(again.channels.size(), first.channels.size());
    for (size_t i = 0; i < again.channels.size(); ++i) {
      EXPECT_EQ(again.channels[i].vdid, first.channels[i].vdid);
      EXPECT_EQ(again.channels[i].channelId, first.channels[i].channelId);
      EXPECT_EQ(again.channels[i].ptz, first.channels[i].ptz);
    }
    // A hostile id is only a value.
    EXPECT_FALSE(store.device("1' OR '1'='1"));
    // Removing deletes the row and its channels. A second remove finds nothing and returns false.
    EXPECT_TRUE(store.remove(row.deviceId));
    EXPECT_TRUE(store.channels(row.deviceId).empty());
    EXPECT_FALSE(store.remove(row.deviceId));
  }
  std::filesystem::remove_all(dir);
}
