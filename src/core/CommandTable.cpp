#include "core/CommandTable.h"

namespace {
using R = tCmdRoute;
using C = tConsoleEffect;
constexpr int8_t kNone = -1;
// Sub-code ranges are inclusive; the first entry that covers a command wins.
constexpr tCmdEntry kCommands[] = {
    // type                       sub from, to   block    right            route      extra  console
    {DVM_RemoteParamDevASALL, 0, 255, kBlkCam, kCamSet, R::Device, false, C::Logged},
    {DVM_RemoteParamSensorASALL, 0, 255, kBlkBox, kBoxSet, R::Device, false, C::Logged},
    {DVM_NatVDIDTOSIPID, 0, 255, kNone, kNone, R::Device, false, C::None},
    {DVM_NatCode, DVM_NatCodeInfo, DVM_NatCodeInfo, kNone, kNone, R::Device, false, C::None},
    {DVM_NatCode, 0, 255, kBlkTv, kTvCtrl, R::Device, false, C::Logged},
    {DVM_loginTest, 0, 255, kNone, kNone, R::Login, false, C::None},
    {DVM_Phonelogin, 0, 255, kNone, kNone, R::Login, false, C::None},
    {DVM_Weblogin, 0, 255, kNone, kNone, R::Login, false, C::None},
    {DVM_login, 0, 255, kNone, kNone, R::Login, false, C::None},
    {DVM_loginout, 0, 255, kNone, kNone, R::Ignore, false, C::None},
    {DVM_VedioOut, 0, 255, kBlkCam, kCamPreview, R::Device, true, C::None},
    {DVM_PlayHis, 0, 255, kBlkCam, kCamPlay, R::Device, true, C::None},
    {DVM_PlayQry, 0, 255, kBlkCam, kCamPlay, R::Device, false, C::None},
    {DVM_RemoteParamDevSensor, DVM_RemoteParamDevSensorINGet, DVM_RemoteParamDevSensorINGet, kNone, kNone, R::Device,
     false, C::None},
    {DVM_RemoteParamDevSensor, 0, 255, kBlkBox, kBoxSet, R::Device, false, C::Logged},
    {DVM_DVLoadNvs, 0, 255, kNone, kNone, R::Device, false, C::None},
    {DVM_DVLoadNvsCell, 0, 255, kNone, kNone, R::Device, false, C::None},
    {DVM_RemoteCtrl, DVM_RemoteCap, DVM_RemoteCapstop, kBlkCam, kCamRecordCtrl, R::Device, false, C::Logged},
    {DVM_RemoteCtrl, DVM_RemoteMotion, DVM_RemoteLostAlarmStop, kBlkCam, kCamAlarmCtrl, R::Device, false, C::Logged},
    {DVM_RemoteCtrl, DVM_RemotesensorAlarmStop, DVM_RemotesensorOutDisEnable, kBlkBox, kBoxCtrl, R::Device, false,
     C::Logged},
    {DVM_RemoteCtrl, DVM_RemoteNodeStatus, DVM_RemoteNodeStatus, kBlkCam, kCamPreview, R::Device, false, C::None},
    {DVM_RemoteCtrl, DVM_RemoteNodeOnlineOff, DVM_RemoteNodeOnline, kBlkSys, kSysSet, R::Device, false, C::Logged},
    {DVM_RemoteCtrl, DVM_RemoteNodeOfflineRetry, DVM_RemoteNodeOfflineRetry, kBlkSys, kSysSet, R::Device, false,
     C::Logged},
    {DVM_Playpoint, 0, 255, kBlkCam, kCamPlay, R::Device, false, C::None},
    // Sets channels on- or off-line and is told to every station.
    {DVM_RemoteRequestState, 0, 255, kBlkSys, kSysSet, R::Device, false, C::Logged},
    {DVM_RemoteParamDev, 0, 255, kNone, kNone, R::Device, false, C::None},
    {DVM_RemoteParamDevSet, 0, 255, kBlkCam, kCamSet, R::Device, false, C::Logged},
    {DVM_RemoteLog, 0, 255, kBlkSys, kSysLog, R::Device, false, C::None},
    {DVM_Getfile, 0, 255, kNone, kNone, R::File, false, C::None},
    {DVM_Ptz, 0, 255, kBlkCam, kCamPtz, R::Device, false, C::None},
    {DVM_PtzStop, 0, 255, kBlkCam, kCamPtz, R::Device, false, C::None},
    {DVM_GetImageParam, 0, 255, kBlkCam, kCamColour, R::Device, false, C::None},
    {DVM_SetImageParam, 0, 255, kBlkCam, kCamColour, R::Device, false, C::Logged},
    {DVM_TVSences, DVM_TVSencesLoad, DVM_TVSencesLoad, kNone, kNone, R::Device, false, C::None},
    {DVM_TVSences, DVM_TVWALLSencesLoad, DVM_TVWALLSencesLoad, kNone, kNone, R::Device, false, C::None},
    {DVM_TVSences, 0, 255, kBlkTv, kTvCtrl, R::Device, false, C::Logged},
};
}  // namespace

std::span<const tCmdEntry> commandTable() {
  return kCommands;
}

const tCmdEntry* findCommand(const tRemoteCtrl& cmd) {
  for (const tCmdEntry& e : kCommands)
    if (e.type == cmd.ftype && cmd.fsubtype >= e.subFrom && cmd.fsubtype <= e.subTo) return &e;
  return nullptr;
}

std::optional<std::pair<int, int>> requiredRight(const tRemoteCtrl& cmd) {
  const tCmdEntry* e = findCommand(cmd);
  if (!e || e->block < 0) return std::nullopt;
  return std::pair<int, int>{e->block, e->right};
}

bool hasRight(const tRightsText& rights, int block, int right) {
  const int p = block * 20 + right;
  return p >= 0 && size_t(p) < rights.size() && rights[size_t(p)] == '1';
}
