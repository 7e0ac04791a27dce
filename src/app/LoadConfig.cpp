/*
 * Reads the start-up configuration in one pass: SIP servers, node rows, the settings row, then the
 * stored trees into the base part.
 */
#include "app/LoadConfig.h"

#include "sip/SipStore.h"
#include "tvwall/WallStore.h"

tLoadedConfig LoadConfig(tClientDb& db) {
  tLoadedConfig c;
  c.SipServerLs = tSipStore(db.conn()).GetSipServer();
  tWallStore(db.conn()).GetTVWallOutputLinkdev();
  c.devs = tNodeStore(db.conn()).GetDev();
  c.hasclientinfo = db.sys().getsystem(c.fclientinfo);
  tTreeStore trees(db.conn());
  static_cast<tStoredTrees&>(c) = LoadStoredTrees(trees);
  return c;
}
