// The command table: the right each client command needs, which commands
// have an entry at all, and the reading of a rights text.
#include <gtest/gtest.h>

#include <utility>

#include "core/CommandTable.h"

TEST(CommandTable, RightsOfCommands) {
  struct Case {
    uint8_t type, sub;
    int block, right;  // -1: no right needed
  };
  const Case cases[] = {
      {DVM_Ptz, 1, 1, 8},
      {DVM_PtzStop, 0, 1, 8},
      {DVM_SetImageParam, 0, 1, 9},
      {DVM_GetImageParam, 0, 1, 9},
      {DVM_RemoteCtrl, 1, 1, 6},
      {DVM_RemoteCtrl, 2, 1, 6},
      {DVM_RemoteCtrl, 3, 1, 7},
      {DVM_RemoteCtrl, 17, 2, 4},
      {DVM_RemoteCtrl, 21, 1, 10},
      {DVM_RemoteCtrl, 22, 0, 0},
      {DVM_RemoteCtrl, 23, 0, 0},
      {DVM_RemoteCtrl, 32, 0, 0},
      {DVM_RemoteRequestState, 0, 0, 0},
      {DVM_RemoteCtrl, 40, -1, -1},
      {DVM_RemoteParamDevSet, 1, 1, 3},
      {DVM_RemoteParamDevASALL, 0, 1, 3},
      {DVM_RemoteParamDev, 1, -1, -1},
      {DVM_RemoteParamDevSensor, 3, -1, -1},
      {DVM_RemoteParamDevSensor, 1, 2, 3},
      {DVM_VedioOut, 0, 1, 10},
      {DVM_PlayHis, 0, 1, 11},
      {DVM_PlayQry, 0, 1, 11},
      {DVM_Playpoint, 0, 1, 11},
      {DVM_NatCode, 1, -1, -1},
      {DVM_NatCode, 4, 4, 1},
      {DVM_TVSences, 177, -1, -1},
      {DVM_TVSences, 180, 4, 1},
      {DVM_DVLoadNvs, 0, -1, -1},
      {DVM_RemoteLog, 0, 0, 3},
  };
  for (const Case& c : cases) {
    tRemoteCtrl r{};
    r.ftype = c.type;
    r.fsubtype = c.sub;
    auto need = requiredRight(r);
    if (c.block < 0) {
      EXPECT_FALSE(need) << int(c.type) << "/" << int(c.sub);
    } else {
      ASSERT_TRUE(need) << int(c.type) << "/" << int(c.sub);
      EXPECT_EQ(*need, std::make_pair(c.block, c.right)) << int(c.type) << "/" << int(c.sub);
    }
  }
  // Every command a station may send has an entry; others have none.
  for (uint8_t t : {DVM_RemoteParamDevASALL, DVM_NatVDIDTOSIPID, DVM_login, DVM_loginout, DVM_VedioOut, DVM_RemoteCtrl,
                    DVM_RemoteRequestState, DVM_RemoteLog, DVM_Getfile, DVM_Ptz, DVM_TVSences}) {
    tRemoteCtrl r{};
    r.ftype = t;
    r.fsubtype = 1;
    EXPECT_TRUE(findCommand(r)) << int(t);
  }
  for (uint8_t t : {uint8_t(0), DVM_RemoteInfo, DVM_RemoteStateChanged, DVM_DVLoadNvsNode, DVM_ErrorReply}) {
    tRemoteCtrl r{};
    r.ftype = t;
    EXPECT_FALSE(findCommand(r)) << int(t);
  }
  tRightsText t;
  t.fill('0');
  t[1 * 20 + 8] = '1';
  EXPECT_TRUE(hasRight(t, 1, 8));
  EXPECT_FALSE(hasRight(t, 1, 9));
  EXPECT_FALSE(hasRight(t, 20, 0));
}
