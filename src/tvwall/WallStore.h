// The TV wall's rows, over the one database connection: the wall's size
// (TVWall), the output of each screen (TVWallScreen, TVWallScreen_SP), the
// source of each output (TVWallOutputLinkSur), the scenes with their windows
// (VDTVScencs, VDTVScencsDetil) and the wall scenes (VDTVWallScencs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "core/wire/TvWallRecords.h"

// One TV-wall scene with its window entries (fRDScenseDetil stays 0).
struct tDbScene {
  tRDScense scene;
  std::vector<tRDScenseDetil> details;
};

// Tables whose fId getMaxID may be asked for (table names cannot be bound).
enum class tMaxIdTable { VDTVScencs, VDTVScencsDetil, VDScencs, VDScencsDetil, VDTVWallScencs, VDCell, VDCellCam };

class tWallStore {
 public:
  explicit tWallStore(tDbConn& db) : fdb(db) {}

  // True when TVWallOutputLinkdev has rows (they are not used otherwise).
  bool GetTVWallOutputLinkdev();

  // frow/frol from TVWall, fScreenlinkOut from TVWallScreen (others -1).
  bool getTVWall(tTVWall& wall);
  bool updateTVWall(const tTVWall& wall);
  bool updateTVOut(int32_t screen, int32_t output);
  int32_t getTVWallSource(int32_t screen);          // fout, or screen itself
  int32_t getTVWallSource_SP(int32_t screen);       // fSource, or -1
  int32_t getTVWallSource_SP_Flag(int32_t screen);  // fFlag, or -1
  // "%.6d" output + fsur when fsur is set, else empty.
  std::string getoutlinksur(int32_t output);
  // Stores the source VDID of an output ("" clears it).
  void setoutlinksur(int32_t output, std::string_view vdid);
  std::vector<tDbScene> initTVSences();
  std::vector<tTVWALLScense> initTVWallSences();
  int32_t getMaxID(tMaxIdTable table);  // largest fId + 1 (1 when empty)
  // Stores a scene and its first fport entries in one transaction; fills
  // the keys (scene fid, entry fid and fScenceid). fport <= 0 stores nothing
  // and returns false.
  bool insertTVSence(tRDScense& scene, std::vector<tRDScenseDetil>& details);
  void deleteTVSence(int32_t fid);
  void updateTVWallSenceName(int32_t fid, std::string_view name);

 private:
  tDbConn& fdb;
};
