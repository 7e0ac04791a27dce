// Wire records: layout, codec, text fields, old/new layouts, payload reader.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/ByteReader.h"
#include "core/Gbk.h"
#include "core/wire/Command.h"
#include "core/wire/DeviceParams.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/ReplayRecords.h"
#include "core/wire/SipRecords.h"
#include "core/wire/TvWallRecords.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

template <class T>
std::set<size_t> paddingOf() {
  // Decoding all-0xFF and encoding again leaves exactly the padding zero.
  std::vector<uint8_t> ff(T::kSize, 0xFF);
  T v;
  EXPECT_TRUE(wireDecode(ff.data(), ff.size(), v));
  std::vector<uint8_t> out(T::kSize, 0xAA);
  wireEncode(v, out.data());
  std::set<size_t> pad;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(out[i] == 0xFF || out[i] == 0) << i;
    if (out[i] == 0) pad.insert(i);
  }
  return pad;
}

template <class T>
void checkRoundTripAndShort() {
  std::vector<uint8_t> in(T::kSize + 3);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  T v;
  ASSERT_TRUE(wireDecode(in.data(), in.size(), v));
  auto out = wireBytes(v);
  std::set<size_t> pad = paddingOf<T>();
  for (size_t i = 0; i < T::kSize; ++i) {
    if (pad.count(i)) {
      EXPECT_EQ(out[i], 0) << i;
    } else {
      EXPECT_EQ(out[i], in[i]) << i;
    }
  }
  // Short input: refused, destination untouched.
  T before = v;
  EXPECT_FALSE(wireDecode(in.data(), T::kSize - 1, v));
  EXPECT_EQ(std::memcmp(&before, &v, sizeof v), 0);
  EXPECT_FALSE(wireDecode(nullptr, T::kSize, v));
}

}  // namespace

TEST(WireRecords, RemoteCtrlGoldenBytes) {
  tRemoteCtrl r;
  r.ftype = DVM_login;
  r.fsubtype = 2;
  r.fdevtype = 3;
  r.fdata = 4;
  r.fneedback = 1;
  r.frel = 5;
  r.fcmdid = 0x1234;
  r.fcmdguid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  r.fDevguid.D1 = 1;
  r.fguid.D4[7] = 0x7F;
  r.fport = -2;
  r.fiobase = 0xA1B2C3D4;
  r.fHwnd = 0x8000;
  auto b = wireBytes(r);
  static_assert(b.size() == 68);
  EXPECT_EQ(hex(b.data(), b.size()),
            "310203040105"
            "3412"
            "33221100"
            "5544"
            "7766"
            "8899aabbccddeeff"
            "01000000"
            "0000"
            "0000"
            "0000000000000000"
            "00000000"
            "0000"
            "0000"
            "000000000000007f"
            "feffffff"
            "d4c3b2a1"
            "00800000");
  tRemoteCtrl back;
  ASSERT_TRUE(wireDecode(b.data(), b.size(), back));
  EXPECT_EQ(back.fcmdguid, r.fcmdguid);
  EXPECT_EQ(back.fcmdid, 0x1234);
  EXPECT_EQ(back.fport, -2);
  EXPECT_EQ(back.fiobase, 0xA1B2C3D4u);
}

TEST(WireRecords, ErrorReplyKeepsEverythingButTypeAndData) {
  std::vector<uint8_t> req(68);
  for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<uint8_t>(0x10 + i);
  req[0] = DVM_login;
  tRemoteCtrl r;
  ASSERT_TRUE(wireDecode(req.data(), req.size(), r));
  auto out = wireBytes(makeErrorReply(r));
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[3], 49);
  for (size_t i = 0; i < 68; ++i) {
    if (i != 0 && i != 3) {
      EXPECT_EQ(out[i], req[i]) << i;
    }
  }
}

TEST(WireRecords, PaddingMatchesLayoutTable) {
  // The gaps the natural alignment leaves; everything else must be a field.
  EXPECT_EQ(paddingOf<tRemoteCtrl>(), std::set<size_t>{});
  EXPECT_EQ(paddingOf<tNvsInfo>(), (std::set<size_t>{17, 18, 19, 54, 55, 65, 70, 71, 141, 146, 147}));
  EXPECT_EQ(paddingOf<tNatDevInfo>(), (std::set<size_t>{105, 106, 107}));
  EXPECT_EQ(paddingOf<tNatDevInfoOld>(), (std::set<size_t>{87}));
  EXPECT_EQ(paddingOf<tRDNatDevPort>(), (std::set<size_t>{54, 55}));
  EXPECT_EQ(paddingOf<tRDNatDevPortOld>(), std::set<size_t>{});
  EXPECT_EQ(paddingOf<tRDDevSensor>(), (std::set<size_t>{66, 67, 87, 106, 107}));
  EXPECT_EQ(paddingOf<tRDSensorIN>(), std::set<size_t>{3});
  EXPECT_EQ(paddingOf<tonvifnet>(), std::set<size_t>{21});
  EXPECT_EQ(paddingOf<tRDScense>(), (std::set<size_t>{54, 55, 69, 70, 71}));
  EXPECT_EQ(paddingOf<tTVWALLScense>(), (std::set<size_t>{54, 55}));
  EXPECT_EQ(paddingOf<tVDDevRecord>(), (std::set<size_t>{20, 21, 22, 23, 42, 43, 44, 45, 46, 47}));
  EXPECT_EQ(paddingOf<tsearchlog>(), (std::set<size_t>{44, 45, 46, 47}));
  EXPECT_EQ(paddingOf<tVDPlayFileinfox>(), (std::set<size_t>{276, 277, 278, 279, 306, 307, 308, 309, 310, 311}));
  EXPECT_EQ(paddingOf<tVDFileFlag>(), (std::set<size_t>{4, 5, 6, 7, 274, 275, 292, 293, 294, 295, 310, 311}));
  // 679; 701 inside tonvifnet; 702-703; two bytes in each ray; two in each OSD.
  EXPECT_EQ(paddingOf<tonvifparam>().size(), 1u + 1u + 2u + 2u * 3u + 2u * 2u);
}

TEST(WireRecords, EveryRecordRoundTripsAndRefusesShortInput) {
  checkRoundTripAndShort<tGUID>();
  checkRoundTripAndShort<tRemoteCtrl>();
  checkRoundTripAndShort<tNvsInfo>();
  checkRoundTripAndShort<tNatDevInfo>();
  checkRoundTripAndShort<tNatDevInfoOld>();
  checkRoundTripAndShort<tVdimageParam>();
  checkRoundTripAndShort<tRDNatDevPort>();
  checkRoundTripAndShort<tRDNatDevPortOld>();
  checkRoundTripAndShort<tRDDevSensor>();
  checkRoundTripAndShort<tTimePoint>();
  checkRoundTripAndShort<tRDSensorIN>();
  checkRoundTripAndShort<tRDSensorOut>();
  checkRoundTripAndShort<trayinfo>();
  checkRoundTripAndShort<tonvifvdPro>();
  checkRoundTripAndShort<tonvifDev>();
  checkRoundTripAndShort<tonvifnet>();
  checkRoundTripAndShort<tAlarmRay>();
  checkRoundTripAndShort<tAlarmRayx>();
  checkRoundTripAndShort<tVdRect>();
  checkRoundTripAndShort<tVdOSD>();
  checkRoundTripAndShort<tonvifparam>();
  checkRoundTripAndShort<tRDScense>();
  checkRoundTripAndShort<tRDScenseDetil>();
  checkRoundTripAndShort<tTVWALLScense>();
  checkRoundTripAndShort<tTVWall>();
  checkRoundTripAndShort<tVDIDtoSipIDComu>();
  checkRoundTripAndShort<tPreset>();
  checkRoundTripAndShort<tVDDevRecord>();
  checkRoundTripAndShort<tsearchlog>();
  checkRoundTripAndShort<tPLAYNETQRY>();
  checkRoundTripAndShort<tVDPlayFileinfox>();
  checkRoundTripAndShort<tVDFileFlag>();
  checkRoundTripAndShort<tVDPlayFileinfo>();
  checkRoundTripAndShort<tLoginComu>();
}

TEST(WireRecords, NestedFieldsLandAtTheirOffsets) {
  tonvifparam p;
  p.fonvifnet.fHttp = 0x0102;
  p.fweekSchTime[6][5].fenable = 0xBEEF;
  p.fAlarmRayx.blindRay.Level = 9;
  p.fAlarmRayx.fbyDetected[31][31] = 0x5A;
  p.fVdimageParam.fhue = 0x77;
  auto b = wireBytes(p);
  EXPECT_EQ(b[680 + 2], 0x02);
  EXPECT_EQ(b[680 + 3], 0x01);
  EXPECT_EQ(b[704 + (6 * 6 + 5) * 16 + 14], 0xEF);
  EXPECT_EQ(b[1376 + 2 * 676 + 1], 9);
  EXPECT_EQ(b[4427], 0x5A);
  EXPECT_EQ(b[4479], 0x77);

  tTVWall w;
  w.flinks[60][63] = -1;
  w.fScreenlinkOut[127] = 3;
  w.fVideoRectS[60].bottom = 0x11223344;
  auto wb = wireBytes(w);
  EXPECT_EQ(hex(wb.data() + 20 + (60 * 64 + 63) * 4, 4), "ffffffff");
  EXPECT_EQ(hex(wb.data() + 15636 + 127 * 4, 4), "03000000");
  EXPECT_EQ(hex(wb.data() + 16148 + 60 * 16 + 12, 4), "44332211");
}

TEST(TextFields, FiftyByteNameHasNoNulAndCaptureStaysAt50) {
  tRDNatDevPort p;
  std::string name(50, 'N');
  setFieldText(p.fDevName, name + "overflow");
  p.fcapture = DevRDAlarm;
  auto b = wireBytes(p);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 50), name);
  EXPECT_EQ(b[50], DevRDAlarm);
  tRDNatDevPort back;
  ASSERT_TRUE(wireDecode(b.data(), b.size(), back));
  EXPECT_EQ(fieldText(back.fDevName), name);
}

TEST(TextFields, ReadStopsAtNulAndWriteZeroFills) {
  char f[8];
  std::memset(f, 'x', sizeof f);
  setFieldText(f, "ab");
  EXPECT_EQ(std::string(f, 8), std::string("ab\0\0\0\0\0\0", 8));
  EXPECT_EQ(fieldText(f), "ab");
  // GBK text never split: 4 bytes of "程序" + 'a' then another character.
  std::string gbk = utf8ToGbk("程序a启");
  ASSERT_EQ(gbk.size(), 7u);
  char g[6];
  setFieldText(g, gbk);
  EXPECT_EQ(fieldText(g, 6), gbk.substr(0, 5));
}

TEST(OldLayouts, WidenAndNarrow) {
  tNatDevInfoOld o;
  std::memset(o.DevName, 'D', sizeof o.DevName);  // full field, no NUL
  setFieldText(o.sip, "192.168.100.200");
  o.guid.D1 = 7;
  o.cammers = 16;
  o.fstate = 1;
  tNatDevInfo d = widenNatDevInfo(o);
  EXPECT_EQ(fieldText(d.DevName), std::string(32, 'D'));
  EXPECT_EQ(fieldText(d.sip), "192.168.100.200");
  EXPECT_EQ(d.guid.D1, 7u);
  EXPECT_EQ(d.cammers, 16u);
  EXPECT_EQ(d.fstate, 1);

  // A 50-byte Chinese name narrowed to 32 bytes is cut between characters.
  std::string longName = utf8ToGbk("a一二三四五六七八九十一二三四五六七八九十一二三四");
  setFieldText(d.DevName, longName);
  tNatDevInfoOld back = narrowNatDevInfo(d);
  EXPECT_EQ(fieldText(back.DevName), longName.substr(0, 31));

  tRDNatDevPortOld po;
  setFieldText(po.fDevName, "cam");
  po.fport = 5;
  po.fVdimageParam.fhue = 3;
  setFieldText(po.fSipID, "34020000001320000001");
  tRDNatDevPort pn = widenNatDevPort(po);
  EXPECT_EQ(fieldText(pn.fDevName), "cam");
  EXPECT_EQ(pn.fport, 5);
  EXPECT_EQ(pn.fVdimageParam.fhue, 3);
  EXPECT_EQ(fieldText(pn.fSipID), "34020000001320000001");
  auto ob = wireBytes(narrowNatDevPort(pn));
  EXPECT_EQ(ob[36], 5);
}

TEST(CodeTables, TextsAndValues) {
  EXPECT_STREQ(tsyslgcodeinfo[lgStart], "程序启动");
  EXPECT_STREQ(tsyslgcodeinfo[lgPLAYSTOP], "视频回放停止");
  EXPECT_STREQ(tsyslgcodeinfo[lgEnd], "");
  EXPECT_STREQ(SysMsgtypeS[erClientSocketWorker], "WorkerThread Client Socket errror.");
  EXPECT_STREQ(SysMsgtypeS[erproSueced], "程序启动完成.");
  EXPECT_STREQ(SysMsgtypeS[erGetSensorPort], "erGetSensorPort");
  EXPECT_EQ(SIPPTZCMDBRUSH, SIPPTZCMDBRUSHSTOP);
  EXPECT_EQ(WM_StateMain, WM_PLayMainX);
  EXPECT_EQ(static_cast<int>(dtVOXDev), 25);
  EXPECT_EQ(static_cast<int>(etVAV300), static_cast<int>(dtVAV3000));
}

TEST(ByteReaderTest, ShortPayloadsNeverOverRead) {
  tRemoteCtrl r;
  r.ftype = DVM_NatVDIDTOSIPID;
  auto head = wireBytes(r);
  tVDIDtoSipIDComu e;
  setFieldText(e.fsipID, "34020000001320000001");
  e.fport = 2;
  auto eb = wireBytes(e);
  std::vector<uint8_t> buf(head.begin(), head.end());
  int32_t count = 1000000;  // lies about the entries that follow
  buf.insert(buf.end(), reinterpret_cast<uint8_t*>(&count), reinterpret_cast<uint8_t*>(&count) + 4);
  buf.insert(buf.end(), eb.begin(), eb.end());
  buf.push_back(0xEE);  // stray byte

  ByteReader rd(buf.data(), buf.size());
  tRemoteCtrl rc;
  ASSERT_TRUE(rd.record(rc));
  EXPECT_EQ(rc.ftype, DVM_NatVDIDTOSIPID);
  int32_t n = 0;
  ASSERT_TRUE(rd.getI32(n));
  EXPECT_EQ(n, 1000000);
  int32_t got = 0;
  tVDIDtoSipIDComu x;
  while (got < n && rd.record(x)) ++got;
  EXPECT_EQ(got, 1);
  EXPECT_EQ(fieldText(x.fsipID), "34020000001320000001");
  EXPECT_EQ(rd.remaining(), 1u);
  size_t pos = rd.position();
  uint16_t u16 = 0xABCD;
  EXPECT_FALSE(rd.getU16(u16));
  EXPECT_EQ(u16, 0xABCD);
  EXPECT_EQ(rd.position(), pos);
  double f = 1.5;
  EXPECT_FALSE(rd.getF64(f));
  EXPECT_EQ(f, 1.5);
  uint8_t raw[4];
  EXPECT_FALSE(rd.getBytes(raw, 4));
  std::string s;
  EXPECT_FALSE(rd.getFieldText(2, s));
  EXPECT_FALSE(rd.skip(2));
  uint8_t b = 0;
  EXPECT_TRUE(rd.getU8(b));
  EXPECT_EQ(b, 0xEE);
  EXPECT_TRUE(rd.atEnd());
  tGUID g;
  EXPECT_FALSE(rd.getGUID(g));

  ByteReader empty;
  EXPECT_FALSE(empty.getU8(b));
  EXPECT_EQ(empty.remaining(), 0u);
}
