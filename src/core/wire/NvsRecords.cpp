/*
 * Defines the wire codecs of the device-tree records and converts devices and channels between old
 * and new layouts. Conversion copies numbers and GUIDs directly and passes each text through
 * copyText, which bounds the source by its array size and writes it with setFieldText into the
 * destination's size.
 */
#include "core/wire/NvsRecords.h"

#include <cstring>
#include <string_view>

#include "core/wire/CodecImpl.h"

// tNvsInfo has fields at odd offsets such as fname at 91; each is copied at its struct offset, so
// padding bytes go out as the zeros from encode's memset.
DOZIVO_CODEC_IMPL(tNvsInfo, F(fguid); F(fnodetype); F(fServerport); F(frecordpath); F(falarmrecord); F(falarmout);
                  F(falarmlive); F(ncam); F(ninput); F(noutput); F(fjusttimeonlogin); F(fjusttimeonhour); F(fwebenable);
                  F(fhascell); F(fhasNatDecode); F(fnMaxCapcam); F(fnMaxRealcam); F(fwebport); F(fonvifEventIP);
                  F(fname); F(frtspenable); F(frtspport))
DOZIVO_CODEC_IMPL(tNatDevInfo, F(DevName); F(suser); F(spass); F(sip); F(port); F(devtype); F(guid); F(Rdls);
                  F(nsensor); F(noutput); F(fidx); F(fstate); F(cammers))
DOZIVO_CODEC_IMPL(tNatDevInfoOld, F(DevName); F(suser); F(spass); F(sip); F(port); F(devtype); F(guid); F(Rdls);
                  F(nsensor); F(noutput); F(fidx); F(fstate); F(cammers))
DOZIVO_CODEC_IMPL(tVdimageParam, F(fBrightnessMin); F(fSaturationMin); F(fContrastMin); F(fhueMin); F(fBrightnessMax);
                  F(fSaturationMax); F(fContrastMax); F(fhueMax); F(fBrightness); F(fSaturation); F(fContrast); F(fhue))
DOZIVO_CODEC_IMPL(tRDNatDevPort, F(fDevName); F(fcapture); F(fmotion); F(fBlind); F(flost); F(fport); F(fVdimageParam);
                  F(fSipID))
DOZIVO_CODEC_IMPL(tRDNatDevPortOld, F(fDevName); F(fcapture); F(fmotion); F(fBlind); F(flost); F(fport);
                  F(fVdimageParam); F(fSipID))
DOZIVO_CODEC_IMPL(tRDDevSensor, F(guid); F(fname); F(ftypeid); F(fip); F(fport); F(frate); F(finput); F(foutput);
                  F(fisudp); F(fcomthread))
DOZIVO_CODEC_IMPL(tTimePoint, F(Id); F(fbegin); F(fend); F(fchannel); F(fenable))
DOZIVO_CODEC_IMPL(tRDSensorIN, F(enable); F(rayenable); F(Level); F(fweekSchTime); F(fname); F(fport))
DOZIVO_CODEC_IMPL(tRDSensorOut, F(fname); F(fport))
DOZIVO_CODEC_IMPL(trayinfo, F(fguid); F(fport))
DOZIVO_CODEC_IMPL(tPreset, F(index); F(Name))

#undef DOZIVO_CODEC_IMPL
#undef F

// ---------------------------------------------------------------------------
// Old <-> new layouts
// ---------------------------------------------------------------------------

namespace {
// Both sizes come from the array types, so a caller cannot pass a wrong length.
template <size_t D, size_t S>
void copyText(char (&dst)[D], const char (&src)[S]) {
  // strnlen stops at S, so a 32-byte name with no terminator is read as 32 bytes and not past the
  // array.
  setFieldText(dst, D, std::string_view(src, strnlen(src, S)));
}
}  // namespace

// 32-byte names go into 50-byte fields; the other texts keep their sizes.
tNatDevInfo widenNatDevInfo(const tNatDevInfoOld& o) {
  tNatDevInfo d;
  copyText(d.DevName, o.DevName);
  copyText(d.suser, o.suser);
  copyText(d.spass, o.spass);
  copyText(d.sip, o.sip);
  d.port = o.port;
  d.devtype = o.devtype;
  d.guid = o.guid;
  d.Rdls = o.Rdls;
  d.nsensor = o.nsensor;
  d.noutput = o.noutput;
  d.fidx = o.fidx;
  d.fstate = o.fstate;
  d.cammers = o.cammers;
  return d;
}

// DevName shrinks from 50 bytes to 32, so a longer name is shortened by setFieldText; suser, spass
// and sip keep their sizes.
tNatDevInfoOld narrowNatDevInfo(const tNatDevInfo& d) {
  tNatDevInfoOld o;
  copyText(o.DevName, d.DevName);
  copyText(o.suser, d.suser);
  copyText(o.spass, d.spass);
  copyText(o.sip, d.sip);
  o.port = d.port;
  o.devtype = d.devtype;
  o.guid = d.guid;
  o.Rdls = d.Rdls;
  o.nsensor = d.nsensor;
  o.noutput = d.noutput;
  o.fidx = d.fidx;
  o.fstate = d.fstate;
  o.cammers = d.cammers;
  return o;
}

// Only fDevName changes size, 32 to 50; fSipID is 20 bytes in both layouts and the image
// parameters copy as one record.
tRDNatDevPort widenNatDevPort(const tRDNatDevPortOld& o) {
  tRDNatDevPort d;
  copyText(d.fDevName, o.fDevName);
  d.fcapture = o.fcapture;
  d.fmotion = o.fmotion;
  d.fBlind = o.fBlind;
  d.flost = o.flost;
  d.fport = o.fport;
  d.fVdimageParam = o.fVdimageParam;
  copyText(d.fSipID, o.fSipID);
  return d;
}

// A channel name over 32 bytes is shortened here.
tRDNatDevPortOld narrowNatDevPort(const tRDNatDevPort& d) {
  tRDNatDevPortOld o;
  copyText(o.fDevName, d.fDevName);
  o.fcapture = d.fcapture;
  o.fmotion = d.fmotion;
  o.fBlind = d.fBlind;
  o.flost = d.flost;
  o.fport = d.fport;
  o.fVdimageParam = d.fVdimageParam;
  copyText(o.fSipID, d.fSipID);
  return o;
}
