// The simulator's records, encoded by its own codec, decoded with the
// server's shared records: both were written separately from the same
// layout, so any disagreement is a layout fault on one side.
#include <gtest/gtest.h>

#include <cstring>

#include "SimWire.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/DeviceParams.h"
#include "core/wire/NvsRecords.h"

namespace {

nvssim::Guid simGuid() {
  nvssim::Guid g;
  EXPECT_TRUE(nvssim::Guid::parse("{00112233-4455-6677-8899-AABBCCDDEEFF}", g));
  return g;
}

TEST(NvsSimDefs, CommandRecordAndGuidAgree) {
  nvssim::Ctrl c;
  c.ftype = 51;
  c.fsubtype = 3;
  c.fdevtype = 7;
  c.fdata = 1;
  c.fneedback = 1;
  c.frel = 9;
  c.fcmdid = 0xBEEF;
  c.fDevguid = simGuid();
  c.fguid = simGuid().withTail(0xD001);
  c.fport = -2;
  c.fiobase = 0x12345678;
  c.fHwnd = 0x8000;
  nvssim::Bytes b;
  c.appendTo(b);
  tRemoteCtrl r;
  ASSERT_TRUE(wireDecode(b.data(), b.size(), r));
  EXPECT_EQ(r.ftype, 51);
  EXPECT_EQ(r.fsubtype, 3);
  EXPECT_EQ(r.fdevtype, 7);
  EXPECT_EQ(r.fdata, 1);
  EXPECT_EQ(r.frel, 9);
  EXPECT_EQ(r.fcmdid, 0xBEEF);
  EXPECT_EQ(selfGUIDToString(r.fDevguid), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(selfGUIDToString(r.fguid), c.fguid.compact());
  EXPECT_EQ(r.fport, -2);
  EXPECT_EQ(r.fiobase, 0x12345678u);
  EXPECT_EQ(r.fHwnd, 0x8000);

  // And back: a record built by the server side is read by the simulator.
  const auto out = wireBytes(r);
  nvssim::Ctrl back;
  ASSERT_TRUE(nvssim::Ctrl::decode(out.data(), out.size(), back));
  EXPECT_EQ(back.fguid, c.fguid);
  EXPECT_EQ(back.fcmdid, 0xBEEF);
}

TEST(NvsSimDefs, ServerDescriptionAgrees) {
  nvssim::NvsInfo i;
  i.fguid = simGuid();
  i.fnodetype = 7;
  i.fServerport = 9000;
  i.ncam = 8;
  i.ninput = 4;
  i.noutput = 2;
  i.fhascell = 2;
  i.fname = "nvs-sim";
  nvssim::Bytes b;
  i.appendTo(b);
  ASSERT_EQ(b.size(), tNvsInfo::kSize);
  tNvsInfo n;
  ASSERT_TRUE(wireDecode(b.data(), b.size(), n));
  EXPECT_EQ(selfGUIDToString(n.fguid), i.fguid.compact());
  EXPECT_EQ(n.fnodetype, 7);
  EXPECT_EQ(n.fServerport, 9000);
  EXPECT_EQ(n.ncam, 8);
  EXPECT_EQ(n.ninput, 4);
  EXPECT_EQ(n.noutput, 2);
  EXPECT_EQ(n.fhascell, 2);
  EXPECT_EQ(std::string(n.fname, strnlen(n.fname, sizeof n.fname)), "nvs-sim");
}

TEST(NvsSimDefs, DeviceAndChannelRecordsAgreeInBothLayouts) {
  nvssim::DevInfo d;
  d.DevName = std::string(40, 'D');  // longer than the old 32-byte field
  d.suser = "admin";
  d.sip = "192.0.2.1";
  d.port = 8000;
  d.devtype = 3;
  d.guid = simGuid().withTail(0xD002);
  d.fidx = 1;
  d.fstate = 1;
  d.cammers = 4;
  nvssim::ChanInfo ch;
  ch.fDevName = "camera 2";
  ch.flost = 1;
  ch.fport = 1;
  ch.image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ch.fSipID = "34020000001310000001";  // exactly 20 bytes, no NUL

  nvssim::Bytes cur, old;
  d.appendTo(cur, false);
  ch.appendTo(cur, false);
  d.appendTo(old, true);
  ch.appendTo(old, true);
  ASSERT_EQ(cur.size(), tNatDevInfo::kSize + tRDNatDevPort::kSize);
  ASSERT_EQ(old.size(), tNatDevInfoOld::kSize + tRDNatDevPortOld::kSize);

  tNatDevInfo nd;
  tRDNatDevPort np;
  ASSERT_TRUE(wireDecode(cur.data(), cur.size(), nd));
  ASSERT_TRUE(wireDecode(cur.data() + tNatDevInfo::kSize, tRDNatDevPort::kSize, np));
  tNatDevInfoOld od;
  tRDNatDevPortOld op;
  ASSERT_TRUE(wireDecode(old.data(), old.size(), od));
  ASSERT_TRUE(wireDecode(old.data() + tNatDevInfoOld::kSize, tRDNatDevPortOld::kSize, op));
  const tNatDevInfo wd = widenNatDevInfo(od);
  const tRDNatDevPort wp = widenNatDevPort(op);

  for (const tNatDevInfo* x : {static_cast<const tNatDevInfo*>(&nd), &wd}) {
    EXPECT_EQ(selfGUIDToString(x->guid), d.guid.compact());
    EXPECT_EQ(x->port, 8000);
    EXPECT_EQ(x->devtype, 3);
    EXPECT_EQ(x->fidx, 1);
    EXPECT_EQ(x->fstate, 1);
    EXPECT_EQ(x->cammers, 4u);
    EXPECT_EQ(std::string(x->sip, strnlen(x->sip, sizeof x->sip)), "192.0.2.1");
  }
  EXPECT_EQ(strnlen(nd.DevName, sizeof nd.DevName), 40u);
  EXPECT_EQ(strnlen(wd.DevName, sizeof wd.DevName), 32u);
  for (const tRDNatDevPort* x : {static_cast<const tRDNatDevPort*>(&np), &wp}) {
    EXPECT_EQ(x->flost, 1);
    EXPECT_EQ(x->fport, 1);
    EXPECT_EQ(x->fVdimageParam.fBrightnessMin, 1);
    EXPECT_EQ(x->fVdimageParam.fhue, 12);
    EXPECT_EQ(std::string(x->fSipID, strnlen(x->fSipID, sizeof x->fSipID)), ch.fSipID);
  }
}

TEST(NvsSimDefs, AlarmHostRecordsAgree) {
  nvssim::SensorInfo s;
  s.guid = simGuid().withTail(0xA001);
  s.fname = "alarm host 1";
  s.frate = 9600;
  s.finput = 4;
  s.foutput = 2;
  nvssim::Bytes b;
  s.appendTo(b);
  nvssim::appendRayinfo(b, simGuid().withTail(0xD001), 3);
  tRDDevSensor r;
  trayinfo ray;
  ASSERT_TRUE(wireDecode(b.data(), b.size(), r));
  ASSERT_TRUE(wireDecode(b.data() + tRDDevSensor::kSize, b.size() - tRDDevSensor::kSize, ray));
  EXPECT_EQ(selfGUIDToString(r.guid), s.guid.compact());
  EXPECT_EQ(r.frate, 9600);
  EXPECT_EQ(r.finput, 4u);
  EXPECT_EQ(r.foutput, 2u);
  EXPECT_EQ(selfGUIDToString(ray.fguid), simGuid().withTail(0xD001).compact());
  EXPECT_EQ(ray.fport, 3u);
}

TEST(NvsSimDefs, DeviceParametersAndPresetsAgree) {
  nvssim::OnvifParam p;
  p.maker = "maker";
  p.model = std::string(32, 'M');  // fills its field
  p.firmware = "V1.2";
  p.serial = "S9";
  p.alarmIn = 4;
  p.alarmOut = 2;
  p.videoChans = 16;
  nvssim::Bytes b;
  p.appendTo(b);
  nvssim::appendPreset(b, 7, "gate");
  tonvifparam r;
  tPreset pr;
  ASSERT_EQ(b.size(), tonvifparam::kSize + tPreset::kSize);
  ASSERT_TRUE(wireDecode(b.data(), b.size(), r));
  ASSERT_TRUE(wireDecode(b.data() + tonvifparam::kSize, tPreset::kSize, pr));
  EXPECT_EQ(fieldText(r.fonvifDev.fproname), "maker");
  EXPECT_EQ(fieldText(r.fonvifDev.fdevname), std::string(32, 'M'));
  EXPECT_EQ(fieldText(r.fonvifDev.fdevver), "V1.2");
  EXPECT_EQ(fieldText(r.fonvifDev.fdevsri), "S9");
  EXPECT_EQ(r.fonvifDev.byAlarmInNum, 4);
  EXPECT_EQ(r.fonvifDev.byAlarmOutNum, 2);
  EXPECT_EQ(r.fonvifDev.byVideoChanNum, 16);
  EXPECT_EQ(pr.index, 7);
  EXPECT_EQ(fieldText(pr.Name), "gate");
}

}  // namespace
