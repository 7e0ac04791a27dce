// Configuration database DozivoDb.dat (SQLite). One tClientDb owns the
// connection for the whole run; it creates missing tables and upgrades old
// files in place when it is constructed, then offers one typed operation per
// query.
//
// Threads: every operation may be called from any thread. Each takes the
// object's lock (recursive) for its whole duration; a tDbTransaction holds the
// same lock from begin to commit/rollback, so statements of other threads
// never land inside it.
//
// Values are always bound, never spliced into SQL. Texts are GBK bytes, as the
// records and files of the original program hold them: they are bound and
// read back byte for byte (no UTF-8 conversion here). Texts read into
// fixed-width record fields are cut at a GBK character boundary.
//
// Errors: operations throw tDbError (with SQLite's message) after releasing the
// lock. Callers on network, session or log threads must not let it escape:
// wrap the call in dbTry() or use the noexcept operations (ReplaceNatNvs,
// insertSystemLogs, tryGetVDDevRecord).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/TvWallRecords.h"

struct sqlite3;

class tDbError : public std::runtime_error {
 public:
  tDbError(int code, const std::string& msg) : std::runtime_error(msg), fcode(code) {}
  int code() const noexcept { return fcode; }

 private:
  int fcode;
};

class tClientDb;

// A transaction that holds the database lock from construction to Commite()
// or destruction. Destroyed without Commite() (an exception, an early return)
// it rolls back. Nested transactions on the same thread become savepoints:
// an inner rollback undoes only its own part; the outermost commit writes.
class tDbTransaction {
 public:
  explicit tDbTransaction(tClientDb& db);
  ~tDbTransaction();
  tDbTransaction(const tDbTransaction&) = delete;
  tDbTransaction& operator=(const tDbTransaction&) = delete;

  // Commits (outermost) or releases the savepoint (nested). Throws tDbError;
  // the transaction is rolled back by the destructor then.
  void Commite();

 private:
  tClientDb& fdb;
  std::unique_lock<std::recursive_mutex> flk;
  int flevel;
  bool fdone = false;
};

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

// One user row. The record's fpass stays zero: the stored password
// (a salted hash, or clear text in files of the original program) is kept
// apart because it does not fit the 20-byte field.
struct tDbUser {
  tVDUser rec;
  std::string fpassStored;
};

// One TV-wall scene with its window entries (fRDScenseDetil stays 0).
struct tDbScene {
  tRDScense scene;
  std::vector<tRDScenseDetil> details;
};

// Tables whose fId getMaxID may be asked for (table names cannot be bound).
enum class tMaxIdTable { VDTVScencs, VDTVScencsDetil, VDScencs, VDScencsDetil, VDTVWallScencs, VDCell, VDCellCam };

class tClientDb {
 public:
  static constexpr const char* kFileName = "DozivoDb.dat";
  // Over this many rows the log query stops: the whole reply (command record,
  // query, records) fits one frame of a receiver that takes 1 MiB with its
  // 24 bytes of framing, and so also the send bound. (The 16-bit count alone
  // would allow 65535 rows, 3 MiB, which such receivers drop.)
  static constexpr int kMaxLogRows = int((cnMB - 24 - tRemoteCtrl::kSize - tsearchlog::kSize) / tVDDevRecord::kSize);
  static_assert(kMaxLogRows == 21842);

  // Opens (or creates with mode 0600) `file` and brings the schema up to date.
  // localIpGbk: the announced address; a new file names the server
  // "分中心服务器" + this address. Throws tDbError.
  tClientDb(const std::string& file, std::string_view localIpGbk);
  ~tClientDb();
  tClientDb(const tClientDb&) = delete;
  tClientDb& operator=(const tClientDb&) = delete;

  // --- settings, devices, platforms -------------------------------------
  bool getsystem(tclientinfo& info);
  bool UPdatesystem(const tclientinfo& info);

  // Rows of VDDev in id order; fid is the row key.
  std::vector<tNatLogin> GetDev();
  // Inserts the login; its fid receives the new key.
  bool addDev(tNatLogin& login);
  bool UpdateDev(const tNatLogin& login);  // row chosen by guid
  bool DelDev(const tNatLogin& login);     // row chosen by guid
  // True when TVWallOutputLinkdev has rows (they are not used otherwise).
  bool GetTVWallOutputLinkdev();

  std::vector<tSipInfo> GetSipServer();
  // Inserts the platform; its index receives the new key.
  bool addUpSip(tSipInfo& info);
  bool DeleteUpSip(int32_t index);

  // --- users, groups, maps ---------------------------------------------
  std::vector<tVDUserGroup> getgroup();
  void insertgroup(tVDUserGroup& g);  // fid := new key
  void updategroup(const tVDUserGroup& g);
  // Deletes the row with key fid; a group never stored (fid < 0) touches no
  // row. Returns whether a row was deleted.
  bool deletegroup(int32_t fid);

  std::vector<tDbUser> getuser();
  void insertuser(tVDUser& u, std::string_view passStored);  // fid := new key
  void updateuser(const tVDUser& u, std::string_view passStored);
  void updateuserpass(int32_t fid, std::string_view passStored);
  bool deleteuser(int32_t fid);  // as deletegroup

  void getmaps(std::vector<std::string>& list);
  void insertmap(std::string_view name);
  void renamemap(std::string_view oldName, std::string_view newName);
  void deletemap(std::string_view name);

  // --- catalog cells and channel names ----------------------------------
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

  // At most `capacity` named channels of the device, in channel order.
  std::vector<tdevportInfo> getdevPortinfo(const tGUID& dev, size_t capacity);
  void setdevPortinfo(const tGUID& dev, std::string_view name, int32_t port);

  // --- SIP-ID assignments -----------------------------------------------
  std::vector<tVDIDtoSipID1> getvdtoSipodinfo();
  void setVdtosipIDinfo(std::string_view vdid, std::string_view name, std::string_view sipId);
  void checkvdtosipidinfo(std::string_view vdid, std::string_view name, std::string_view sipId);
  void clearVdtosipIDinfo();       // every row of VDIDTOSIPID
  void clearCheckvdtosipidinfo();  // every row of CHECKVDIDTOSIPID

  // --- TV wall and scenes -----------------------------------------------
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

  // --- stored copies of downstream trees --------------------------------
  void ClearNatNvs(const tGUID& nvs);
  void ClearNatNvsDev(const tGUID& nvs);
  void ClearNatNvsDevPort(const tGUID& nvs);
  void SaveNatNvs(const tNvsInfo& info);
  void SaveNatNvsDev(const tNatDevInfo& dev, const tGUID& nvs);
  void SaveNatNvsDevPort(const tRDNatDevPort& port, const tGUID& dev, const tGUID& nvs);
  std::vector<tNvsInfo> GetNatNvs();
  std::vector<std::pair<tGUID, tNatDevInfo>> GetNatNvsDev();        // {NVS GUID, device}
  std::vector<std::pair<tGUID, tRDNatDevPort>> GetNatNvsDevPort();  // {device GUID, channel}
  // Replaces the stored copy of one NVS (description, devices, channels as
  // {device GUID, channel}) in one transaction. Logs and returns false on error.
  bool ReplaceNatNvs(const tNvsInfo& info, const std::vector<tNatDevInfo>& devs,
                     const std::vector<std::pair<tGUID, tRDNatDevPort>>& ports) noexcept;

  // --- system records and the log query ---------------------------------
  void insertsysrecord(std::string_view text, double time);
  void insertSystemLog(const tVDDevRecord& rec);
  // Stores a batch in one transaction (the log writer's sink). Never throws.
  bool insertSystemLogs(const std::vector<tVDDevRecord>& recs) noexcept;
  // Reply to a log query: the command record, the query with flogcount = n,
  // then n records (at most kMaxLogRows) whose time lies in [fbt, fet].
  std::vector<uint8_t> GetVDDevRecord(const tRemoteCtrl& cmd, const tsearchlog& query);
  // Same, logging the error and returning nothing instead of throwing.
  std::optional<std::vector<uint8_t>> tryGetVDDevRecord(const tRemoteCtrl& cmd, const tsearchlog& query) noexcept;

  // --- transactions -------------------------------------------------------
  tDbTransaction BeginTransaction() { return tDbTransaction(*this); }
  // True while the connection is inside a transaction.
  bool IsCommite();

  const std::string& fileName() const { return ffile; }

 private:
  friend class tDbTransaction;
  friend class tDbStmt;
  void createSchema(std::string_view localIpGbk);
  bool tableExists(std::string_view table);
  bool columnExists(std::string_view table, std::string_view column);
  void exec(const char* sql);
  [[noreturn]] void fail(int rc);
  int32_t maxIdPlusOne(const char* sql);

  std::string ffile;
  sqlite3* sldb = nullptr;
  std::recursive_mutex flock;
  int fBeginTransaction = 0;  // nesting depth of open tDbTransactions
};

// Everything the application loads at start (initSipUp, initDev, initNvs).
struct tLoadedConfig {
  std::vector<tSipInfo> SipServerLs;
  bool hasclientinfo = false;
  tclientinfo fclientinfo;
  std::vector<tNatLogin> devs;  // VDDev rows in table order
  std::map<tGUID, tNvsInfo> fNatNvsInfoMap;
  std::map<tGUID, std::vector<tNatDevInfo>> fNatDevInfomap;    // NVS GUID -> devices
  std::map<tGUID, std::vector<tRDNatDevPort>> fNatDevPortmap;  // device GUID -> channels
};

// Reads the tables above in the order of the start-up. Throws tDbError.
tLoadedConfig LoadConfig(tClientDb& db);

// Date-time value (days since 1899-12-30, local) <-> the sortable text
// "yyyy-mm-dd hh:mm:ss" stored in the database. An unparsable text gives 0.
std::string dbDateTimeText(double t);
double dbTextDateTime(std::string_view text);

// Runs f(); a tDbError or other exception is logged as "<what>: <message>"
// and turns into false. For callers on network and session threads.
template <class F>
bool dbTry(std::string_view what, F&& f) noexcept;

void dbLogError(std::string_view what, const char* message) noexcept;

template <class F>
bool dbTry(std::string_view what, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    dbLogError(what, e.what());
  } catch (...) {
    dbLogError(what, "unknown error");
  }
  return false;
}
