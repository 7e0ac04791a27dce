#include "core/VDDefs.h"

#include <algorithm>
#include <type_traits>

#include "core/Gbk.h"

bool tGUID::isNull() const {
  return *this == tGUID{};
}

bool operator<(const tGUID& a, const tGUID& b) {
  if (a.D1 != b.D1) return a.D1 < b.D1;
  if (a.D2 != b.D2) return a.D2 < b.D2;
  if (a.D3 != b.D3) return a.D3 < b.D3;
  return std::memcmp(a.D4, b.D4, 8) < 0;
}

tRemoteCtrl makeErrorReply(const tRemoteCtrl& req) {
  tRemoteCtrl r = req;
  r.fdata = req.ftype;
  r.ftype = DVM_ErrorReply;
  return r;
}

const std::array<const char*, cnLogCodes> tsyslgcodeinfo = {
    "程序启动",
    "程序退出",
    "外部报警触发",
    "外部报警退出",
    "启动录像",
    "停止录像",
    "移动侦测报警停止",
    "视频丢失报警停止",
    "视频遮挡报警停止",
    "移动侦测报警",
    "视频丢失报警",
    "视频遮挡报警",
    "掉线",
    "上线",
    "断线重连",
    "实时视频开始",
    "实时视频停止",
    "视频回放开始",
    "视频回放停止",
    "",
};

const std::array<const char*, cnSysMsgs> SysMsgtypeS = {
    "WorkerThread Client Socket errror.",
    "PostRecv RecvMsg error",
    "client connected",
    "WSAWaitForMultipleEvents failed",
    "erMwritefilex",
    "erMwritefile",
    "erPostAccept",
    "erWorkerThreadRun",
    "erWorkerThreadRunER",
    "erWorkerThreadRunExit",
    "erDoAccpet",
    "erPostRecv",
    "erRemoveClientContext",
    "erpostsend",
    "erGetDevicePort",
    "erdelFileinfo",
    "erGetCapfilefull",
    "erGetCapfileOverWrite",
    "程序启动完成.",
    "erGetSensorPort",
};

std::string fieldText(const char* f, size_t n) {
  return std::string(f, strnlen(f, n));
}

void setFieldText(char* f, size_t n, std::string_view gbkBytes) {
  std::memset(f, 0, n);
  std::string_view cut = gbkTruncate(gbkBytes, n);
  if (!cut.empty()) std::memcpy(f, cut.data(), cut.size());
}

// ---------------------------------------------------------------------------
// Field-by-field codec. Each record lists its fields once (fields(...)); the
// offsets come from the struct, whose layout is pinned by static_asserts in
// the header, so encode and decode cannot drift apart.
// ---------------------------------------------------------------------------

namespace {

template <class T>
concept WireRecord = requires {
  T::kSize;
};

template <class T>
void put(uint8_t* out, const T& v);
template <class T>
void get(const uint8_t* in, T& v);

template <class T>
void put(uint8_t* out, const T& v) {
  if constexpr (std::is_array_v<T>) {
    using E = std::remove_extent_t<T>;
    if constexpr (std::is_same_v<E, char> || std::is_same_v<E, uint8_t>) {
      std::memcpy(out, v, sizeof(T));
    } else {
      constexpr size_t n = std::extent_v<T>;
      for (size_t i = 0; i < n; ++i) put(out + i * sizeof(E), v[i]);
    }
  } else if constexpr (WireRecord<T>) {
    wireEncode(v, out);
  } else {
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(out, &v, sizeof(T));
  }
}

template <class T>
void get(const uint8_t* in, T& v) {
  if constexpr (std::is_array_v<T>) {
    using E = std::remove_extent_t<T>;
    if constexpr (std::is_same_v<E, char> || std::is_same_v<E, uint8_t>) {
      std::memcpy(v, in, sizeof(T));
    } else {
      constexpr size_t n = std::extent_v<T>;
      for (size_t i = 0; i < n; ++i) get(in + i * sizeof(E), v[i]);
    }
  } else if constexpr (WireRecord<T>) {
    wireDecode(in, T::kSize, v);
  } else {
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(&v, in, sizeof(T));
  }
}

// Nested records and arrays of them sit at the same stride in memory and on
// the wire because every record's kSize equals its sizeof.
struct Encoder {
  uint8_t* out;
  template <class F>
  void operator()(size_t off, const F& f) const {
    put(out + off, f);
  }
};
struct Decoder {
  const uint8_t* in;
  template <class F>
  void operator()(size_t off, F& f) const {
    get(in + off, f);
  }
};

}  // namespace

#define F(name) fn(offsetof(T, name), r.name)

#define DOZIVO_CODEC_IMPL(Type, ...)                      \
  namespace {                                             \
  template <class R, class Fn>                            \
  void fields_##Type(R& r, Fn&& fn) {                     \
    using T = Type;                                       \
    __VA_ARGS__;                                          \
  }                                                       \
  }                                                       \
  static_assert(sizeof(Type) == Type::kSize);             \
  void wireEncode(const Type& v, uint8_t* out) {          \
    std::memset(out, 0, Type::kSize);                     \
    fields_##Type(v, Encoder{out});                       \
  }                                                       \
  bool wireDecode(const uint8_t* in, size_t n, Type& v) { \
    if (in == nullptr || n < Type::kSize) return false;   \
    Type tmp;                                             \
    fields_##Type(tmp, Decoder{in});                      \
    v = tmp;                                              \
    return true;                                          \
  }

DOZIVO_CODEC_IMPL(tGUID, F(D1); F(D2); F(D3); F(D4))
DOZIVO_CODEC_IMPL(tRemoteCtrl, F(ftype); F(fsubtype); F(fdevtype); F(fdata); F(fneedback); F(frel); F(fcmdid);
                  F(fcmdguid); F(fDevguid); F(fguid); F(fport); F(fiobase); F(fHwnd))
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
DOZIVO_CODEC_IMPL(tonvifvdPro, F(fprotoke); F(fEntoke); F(fSurtoke); F(fEnname); F(fVdRul); F(fEncoding); F(fWidth);
                  F(fHeight); F(fQuality); F(fFrameRateLimit); F(fEncodingInterval); F(fBitrateLimit); F(fGovLength);
                  F(fGovLengthRange); F(fRfesolutions); F(fQualityRange); F(fFrameRateRange); F(fEncodingIntervalRange))
DOZIVO_CODEC_IMPL(tonvifDev, F(fproname); F(fdevname); F(fdevver); F(fdevsri); F(byAlarmInNum); F(byAlarmOutNum);
                  F(byComIONum); F(byVideoChanNum); F(byDecodeChanNum); F(byDiskChanNum); F(byVdPal))
DOZIVO_CODEC_IMPL(tonvifnet, F(fHttped); F(fRtsped); F(fHttp); F(fRtsp); F(fgate))
DOZIVO_CODEC_IMPL(tAlarmRay, F(enable); F(Level); F(fweekSchTime))
DOZIVO_CODEC_IMPL(tAlarmRayx, F(MotionRay); F(LostRay); F(blindRay); F(fbyDetected))
DOZIVO_CODEC_IMPL(tVdRect, F(left); F(top); F(right); F(bottom))
DOZIVO_CODEC_IMPL(tVdOSD, F(frect); F(bShow); F(bBackground))
DOZIVO_CODEC_IMPL(tonvifparam, F(fmastvdPro); F(fsubvdPro); F(fonvifDev); F(fonvifnet); F(fweekSchTime); F(fAlarmRayx);
                  F(fTimeOSD); F(fChannelOSD); F(fVdimageParam); F(fponvifService))
DOZIVO_CODEC_IMPL(tRDScense, F(fid); F(fname); F(fdiv); F(fport); F(fRDScenseDetil); F(fenable))
DOZIVO_CODEC_IMPL(tRDScenseDetil, F(fid); F(fScenceid); F(fdivid); F(fguid); F(fport); F(fnode))
DOZIVO_CODEC_IMPL(tTVWALLScense, F(fid); F(fname))
DOZIVO_CODEC_IMPL(tTVWall, F(frow); F(frol); F(flinkId); F(frowlink); F(frollink); F(flinks); F(fScreenlinkOut);
                  F(fVideoRectS))
DOZIVO_CODEC_IMPL(tVDIDtoSipIDComu, F(fsipID); F(fguid); F(fport))
DOZIVO_CODEC_IMPL(tPreset, F(index); F(Name))
DOZIVO_CODEC_IMPL(tVDDevRecord, F(fID); F(fguid); F(ftime); F(fdevtype); F(fport); F(fctrltype); F(flogtype); F(fdata))
DOZIVO_CODEC_IMPL(tsearchlog, F(fbt); F(fet); F(fdevtype); F(flogtype); F(fguid); F(fport); F(flogcount))
DOZIVO_CODEC_IMPL(tPLAYNETQRY, F(bt); F(et))
DOZIVO_CODEC_IMPL(tVDPlayFileinfox, F(res); F(fguid); F(sFileName); F(struStartTime); F(struStopTime); F(dwFileSize);
                  F(dwFileIndex); F(fport))
DOZIVO_CODEC_IMPL(tVDFileFlag, F(fFrameNum); F(fFramePos); F(fendtime); F(fbegintime); F(fRcdPoint); F(fport); F(fguid);
                  F(fsize); F(fVDflag))
DOZIVO_CODEC_IMPL(tVDPlayFileinfo, F(fVDFileFlag); F(fdisk); F(fother); F(ffileindx); F(fRcdPointtime))
DOZIVO_CODEC_IMPL(tLoginComu, F(suser); F(spass))

#undef DOZIVO_CODEC_IMPL
#undef F

// ---------------------------------------------------------------------------
// Old <-> new layouts
// ---------------------------------------------------------------------------

namespace {
template <size_t D, size_t S>
void copyText(char (&dst)[D], const char (&src)[S]) {
  setFieldText(dst, D, std::string_view(src, strnlen(src, S)));
}
}  // namespace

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
