// The catalog's rows, over the one database connection: tCellStore holds
// the catalog cells (VDCell) and the channels placed in them (VDCellCam);
// tSipIdStore holds the SIP-ID assignments (VDIDTOSIPID) and the report of
// their last check (CHECKVDIDTOSIPID).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "core/DbRows.h"

// One catalog cell row (VDCell). fname holds GBK bytes.
struct tDbCell {
  int32_t fid = 0;
  std::string fname;
  int32_t fparentid = 0;
};

// One channel placed in a catalog cell (VDCellCam).
struct tDbCellCam {
  int32_t fid = 0;
  tGUID fguid;
  int32_t fport = 0;
};

class tCellStore {
 public:
  explicit tCellStore(tDbConn& db) : fdb(db) {}

  // Sub-cells of parentId in display order (fIndex, then key).
  std::vector<tDbCell> getcall(int32_t parentId);
  // Inserts a cell and returns its key.
  int32_t insertcall(std::string_view name, int32_t parentId);
  void updatecall(int32_t id, std::string_view name);
  // Deletes the cell and its channel rows in one transaction.
  void delcall(int32_t id);
  int32_t getcallMaxID();  // largest key + 1 (1 when empty)
  std::vector<tDbCellCam> getcallcam(int32_t cellId);
  void insertcallcam(int32_t cellId, const tGUID& dev, int32_t port);
  void delcallcam(int32_t cellId, const tGUID& dev, int32_t port);

 private:
  tDbConn& fdb;
};

class tSipIdStore {
 public:
  explicit tSipIdStore(tDbConn& db) : fdb(db) {}

  std::vector<tVDIDtoSipID1> getvdtoSipodinfo();
  void setVdtosipIDinfo(std::string_view vdid, std::string_view name, std::string_view sipId);
  void checkvdtosipidinfo(std::string_view vdid, std::string_view name, std::string_view sipId);
  void clearVdtosipIDinfo();       // every row of VDIDTOSIPID
  void clearCheckvdtosipidinfo();  // every row of CHECKVDIDTOSIPID

 private:
  tDbConn& fdb;
};
