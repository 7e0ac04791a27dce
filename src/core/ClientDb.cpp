/*
 * Keeps the server's settings, devices, superior SIP platforms, users, catalog cells, TV-wall
 * layout, scenes, stored copies of downstream trees and system logs in one SQLite file, and
 * converts rows to and from the program's fixed-size records. The data methods hold flock,
 * directly or through tDbTransaction, and run their SQL through tDbStmt, which turns any SQLite
 * error into a thrown tDbError by way of fail. Transactions nest: the outermost begins an
 * immediate transaction, inner ones use numbered savepoints, and one destroyed without Commite
 * undoes its own level. The constructor creates the file and brings the schema up to date before
 * any other call. Date-times are stored as text converted from and to day counts.
 */
#include "core/ClientDb.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "core/AppBase.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/TvWallRecords.h"

namespace {

// When another connection holds the file's lock, SQLite retries for up to 2 seconds before a
// statement fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// Column texts go into record fields cut at a GBK character boundary; an
// embedded NUL ends the text, as it would in the field.
template <size_t N>
void putField(char (&dst)[N], std::string_view src) {
  // find gives npos when there is no NUL, and the min keeps the whole text; "ab\0cd" becomes "ab".
  src = src.substr(0, std::min(src.size(), src.find('\0')));
  if (src.empty()) {
    // An empty or NULL column leaves all N bytes zero instead of passing through setFieldText.
    std::memset(dst, 0, N);  // a NULL column has no data pointer at all
    return;
  }
  setFieldText(dst, src);
}

template <size_t N>
std::string_view fieldView(const char (&f)[N]) {
  // strnlen stops at N, so a field filled to the end with no NUL still yields at most N bytes.
  return std::string_view(f, strnlen(f, N));
}

std::string guidText(const tGUID& g) {
  return guidToBraced(g);
}
// A text that is not a braced GUID gives the null GUID.
tGUID guidFrom(std::string_view s) {
  tGUID g;
  bracedToGuid(s, g);
  return g;
}

}  // namespace

// --- prepared statement ------------------------------------------------------

// A prepared statement on the connection; the caller holds the lock.
class tDbStmt {
 public:
  // A failed prepare throws from the constructor through fail, so no statement object with an
  // unprepared handle is ever used.
  tDbStmt(tClientDb& db, const char* sql) : fdb(db) {
    const int rc = sqlite3_prepare_v2(db.sldb, sql, -1, &fst, nullptr);
    if (rc != SQLITE_OK) db.fail(rc);
  }
  ~tDbStmt() { sqlite3_finalize(fst); }
  tDbStmt(const tDbStmt&) = delete;
  tDbStmt& operator=(const tDbStmt&) = delete;

  tDbStmt& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(fst, i, v));
    return *this;
  }
  // Texts are bound as their bytes (GBK), never converted.
  tDbStmt& text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind. That is what allows guid() to
    // pass a temporary string that dies right after this call.
    check(sqlite3_bind_text(fst, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // GUIDs are stored as braced text, the form guidFrom parses back.
  tDbStmt& guid(int i, const tGUID& g) { return text(i, guidText(g)); }
  template <size_t N>
  tDbStmt& field(int i, const char (&f)[N]) {
    return text(i, fieldView(f));
  }

  // Steps once; true when a row is ready.
  bool step() {
    const int rc = sqlite3_step(fst);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // fail always throws, so control never leaves step without a result.
    fdb.fail(rc);
  }
  void run() {
    // Steps to completion and discards any rows. An INSERT, UPDATE or DELETE finishes on its first
    // step.
    while (step()) {
    }
  }
  tDbStmt& reset() {
    // Clearing the bindings after the reset leaves every parameter NULL. This lets a reused
    // statement (the seeding loop, scene details) start clean before the caller binds again.
    sqlite3_reset(fst);
    sqlite3_clear_bindings(fst);
    return *this;
  }

  int64_t i64(int c) const { return sqlite3_column_int64(fst, c); }
  int32_t i32(int c) const { return static_cast<int32_t>(i64(c)); }
  // A NULL column yields an empty view. The view points into SQLite's buffer and is valid only
  // until the next step, reset or finalize, which is why callers copy it into fields or strings at
  // once.
  std::string_view str(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(fst, c));
    if (!p) return {};
    return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(fst, c)));
  }
  bool isNull(int c) const { return sqlite3_column_type(fst, c) == SQLITE_NULL; }

  // Column index by name (-1 when the row has no such column).
  int col(std::string_view name) {
    // The name map is built once, on the first lookup, from the prepared statement's columns. Both
    // sides are lower-cased, so "SIPID", "Id" or "RDls" match regardless of case.
    if (fcols.empty()) {
      const int n = sqlite3_column_count(fst);
      // When two columns share a name, emplace keeps the first one.
      for (int c = 0; c < n; ++c) fcols.emplace(lower(sqlite3_column_name(fst, c)), c);
    }
    const auto it = fcols.find(lower(name));
    return it == fcols.end() ? -1 : it->second;
  }
  int64_t num(std::string_view name) {
    const int c = col(name);
    // A missing column reads as 0 here and as an empty text in txt. A "select *" over a table
    // lacking a newer column therefore fills that record field with zero.
    return c < 0 ? 0 : i64(c);
  }
  std::string_view txt(std::string_view name) {
    const int c = col(name);
    return c < 0 ? std::string_view{} : str(c);
  }

 private:
  static std::string lower(std::string_view s) {
    std::string r(s);
    // Only ASCII letters are folded; other bytes (GBK names) pass unchanged.
    for (auto& ch : r)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return r;
  }
  void check(int rc) {
    if (rc != SQLITE_OK) fdb.fail(rc);
  }

  tClientDb& fdb;
  sqlite3_stmt* fst = nullptr;
  std::unordered_map<std::string, int> fcols;
};

// --- transactions -------------------------------------------------------------

tDbTransaction::tDbTransaction(tClientDb& db) : fdb(db), flk(db.flock) {
  // flk holds the database lock for the object's whole life. flevel is the nesting depth before
  // this transaction: 0 for the outermost one.
  flevel = fdb.fBeginTransaction;
  if (flevel == 0) {
    // IMMEDIATE takes the write lock at the start, so the transaction cannot fail later for lack
    // of it.
    fdb.exec("BEGIN IMMEDIATE");
  } else {
    // An inner level opens a savepoint named by its depth; the first nested transaction is dz_sp1.
    const std::string sp = "SAVEPOINT dz_sp" + std::to_string(flevel);
    fdb.exec(sp.c_str());
  }
  ++fdb.fBeginTransaction;
}

void tDbTransaction::Commite() {
  // A second Commite does nothing.
  if (fdone) return;
  if (flevel == 0) {
    fdb.exec("COMMIT");
  } else {
    const std::string sp = "RELEASE dz_sp" + std::to_string(flevel);
    fdb.exec(sp.c_str());
  }
  fdone = true;
  // The depth drops only after the COMMIT or RELEASE succeeded. If that statement throws, fdone
  // stays false, and the destructor rolls the level back and restores the depth.
  --fdb.fBeginTransaction;
}

tDbTransaction::~tDbTransaction() {
  if (fdone) return;
  // The depth is restored first, so it stays right even when the rollback below fails silently.
  --fdb.fBeginTransaction;
  // Best effort: errors of the rollback itself cannot be reported here.
  if (flevel == 0) {
    sqlite3_exec(fdb.sldb, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    const std::string sp = "dz_sp" + std::to_string(flevel);
    // ROLLBACK TO undoes the level's changes but leaves the savepoint open; the RELEASE then
    // removes it so the enclosing transaction carries on.
    const std::string sql = "ROLLBACK TO " + sp + "; RELEASE " + sp;
    sqlite3_exec(fdb.sldb, sql.c_str(), nullptr, nullptr, nullptr);
  }
}

bool tClientDb::IsCommite() {
  std::lock_guard lk(flock);
  // Autocommit is off exactly while a transaction is open on the connection.
  return sqlite3_get_autocommit(sldb) == 0;
}

// --- opening and schema --------------------------------------------------------

void tClientDb::fail(int rc) {
  // Prefers the connection's own message. Before a connection exists, it falls back to the generic
  // text for the code.
  const char* msg = sldb ? sqlite3_errmsg(sldb) : sqlite3_errstr(rc);
  throw tDbError(rc, msg ? msg : "sqlite error");
}

void tClientDb::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(sldb, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw tDbError(rc, msg);
  }
}

bool tClientDb::tableExists(std::string_view table) {
  // One bound name, matched against the schema table; a row means the table exists.
  tDbStmt st(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.text(1, table);
  return st.step();
}

bool tClientDb::columnExists(std::string_view table, std::string_view column) {
  tDbStmt st(*this, "SELECT 1 FROM pragma_table_info(?) WHERE name=?");
  st.text(1, table).text(2, column);
  return st.step();
}

namespace {

struct tTableDef {
  const char* name;
  const char* create;
};

// The creating statements, executed as written.
constexpr tTableDef kSysTb{"SysTb",
                           "CREATE TABLE SysTb ([fguid] VARCHAR (38),[fcapdir] VARCHAR (50),[fNatBufSize] "
                           "INTEGER,[fRealNum] INTEGER,[fPlayNum] INTEGER,[fTrunInterval] INTEGER,[fTrunnum] "
                           "INTEGER,[fserverport] INTEGER,[frtspenable] INTEGER,[frtspport] INTEGER,[falarmSound] "
                           "INTEGER);"};
constexpr tTableDef kVDDev{"VDDev",
                           "CREATE TABLE VDDev ([Id] INTEGER PRIMARY KEY,[ip] VARCHAR (15),[port] INTEGER,[guid] "
                           "VARCHAR (38),[user] VARCHAR (20),[pass] VARCHAR (20),[devtype] INTEGER,[name] VARCHAR "
                           "(50),[RDls] INTEGER,[vdWallID] INTEGER,[vdwndID] INTEGER,[vdsubwndID] INTEGER,[F]);"};
constexpr tTableDef kVDIDTOSIPID{"VDIDTOSIPID",
                                 "CREATE TABLE VDIDTOSIPID ([Id] INTEGER PRIMARY KEY,[name] VARCHAR (200),[VDID] "
                                 "VARCHAR (50),[SIPID] VARCHAR (50));"};
constexpr tTableDef kGroup6[] = {
    {"CHECKVDIDTOSIPID",
     "CREATE TABLE CHECKVDIDTOSIPID ([Id] INTEGER PRIMARY KEY,[name] VARCHAR (200),[VDID] VARCHAR (50),[SIPID] "
     "VARCHAR (50));"},
    {"TVWallOutputLinkdev",
     "CREATE TABLE TVWallOutputLinkdev ([Id] INTEGER PRIMARY KEY,[outID]INTEGER,[IP] VARCHAR (50),[port] "
     "INTEGER,[vdWallID] INTEGER,[wndID] INTEGER,[subwndID] INTEGER);"},
    {"VDSysRecord", "CREATE TABLE VDSysRecord  ([Id] INTEGER PRIMARY KEY,[ftime] datetime,[fdata] TEXT );"},
    {"VDUserGroup",
     "CREATE TABLE VDUserGroup  ([Id] INTEGER PRIMARY KEY,[fname] VARCHAR (50),[fNote] VARCHAR (256) ,[fright] "
     "VARCHAR (256));"},
    {"VDUser",
     "CREATE TABLE VDUser  ([Id] INTEGER PRIMARY KEY,[fname] VARCHAR (20),[fpass] VARCHAR (20),[fNote] VARCHAR "
     "(256) ,[fGroupID] INTEGER);"},
    {"VDMaps", "CREATE TABLE VDMaps  ([Id] INTEGER PRIMARY KEY,[fname] VARCHAR (50));"},
};
constexpr tTableDef kVDCell{"VDCell",
                            "CREATE TABLE VDCell  ([fId] INTEGER PRIMARY KEY,[fCellID] char (38),[fparentid] "
                            "INTEGER,[fIndex] INTEGER UNIQUE);"};
constexpr tTableDef kVDCellCam{"VDCellCam",
                               "CREATE TABLE VDCellCam  ([fId] INTEGER PRIMARY KEY,[fCellID] INTEGER,[fguid] "
                               "VARCHAR (38),[fport] INTEGER );"};
constexpr tTableDef kGroup9[] = {
    {"VDDevPort",
     "CREATE TABLE VDDevPort ([Id] INTEGER PRIMARY KEY,[port] INTEGER,[guid] VARCHAR (38),[fname] VARCHAR (50));"},
    {"VDNatDevInfo",
     "CREATE TABLE VDNatDevInfo ([Id] INTEGER PRIMARY KEY,[DevName] VARCHAR (50),[suser] VARCHAR (50),[spass] "
     "VARCHAR (50),[sip] VARCHAR (50),[guid] VARCHAR (38),[port] INTEGER,[devtype] INTEGER,[Rdls] "
     "INTEGER,[nsensor] INTEGER,[noutput] INTEGER,[fidx] INTEGER,[fstate] INTEGER,[cammers] INTEGER,[Nvsguid] "
     "VARCHAR (38));"},
    {"VDNvsInfo",
     "CREATE TABLE VDNvsInfo ([Id] INTEGER PRIMARY KEY,[fname] VARCHAR (50),[fguid] VARCHAR (38),[fnodetype] "
     "INTEGER,[fServerport] INTEGER,[frecordpath] VARCHAR (20),[falarmrecord] INTEGER,[falarmout] "
     "INTEGER,[falarmlive] INTEGER,[ncam] INTEGER,[ninput] INTEGER,[noutput] INTEGER,[fjusttimeonlogin] "
     "INTEGER,[fjusttimeonhour] INTEGER,[fwebenable] INTEGER,[fhascell] INTEGER,[fhasNatDecode] "
     "INTEGER,[fnMaxCapcam] INTEGER,[fnMaxRealcam] INTEGER,[fwebport] INTEGER,[fonvifEventIP] VARCHAR "
     "(15),[frtspenable] INTEGER,[frtspport] INTEGER);"},
    {"VDRDNatDevPort",
     "CREATE TABLE VDRDNatDevPort ([Id] INTEGER PRIMARY KEY,[DevName] VARCHAR (50),[fcapture] INTEGER,[fmotion] "
     "INTEGER,[fBlind] INTEGER,[flost] INTEGER,[fport] INTEGER,[fSipID] VARCHAR (38),[fparentguid] VARCHAR "
     "(38));"},
};
constexpr tTableDef kGroup10[] = {
    {"VDRDDevSensor",
     "CREATE TABLE VDRDDevSensor ([Id] INTEGER PRIMARY KEY,[DevName] VARCHAR (50),[ftypeid] INTEGER,[fport] "
     "INTEGER,[frate] INTEGER,[finput] INTEGER,[foutput] INTEGER,[fisudp] INTEGER,[fcomthread] INTEGER,[fip] "
     "VARCHAR (38),[Nvsguid] VARCHAR (38));"},
    {"RIZurUp",
     "CREATE TABLE RIZurUp ([Id] INTEGER PRIMARY KEY,[ip] VARCHAR (15),[port] INTEGER,[localport] "
     "INTEGER,[UpSipID] VARCHAR (38),[user] VARCHAR (20),[pass] VARCHAR (20),[name] VARCHAR (50));"},
};
constexpr tTableDef kTVWall{"TVWall", "CREATE TABLE TVWall  ([frow] INTEGER ,[frol] INTEGER );"};
constexpr tTableDef kTVWallScreen{"TVWallScreen",
                                  "CREATE TABLE TVWallScreen  ([fId] INTEGER PRIMARY KEY,[fout] INTEGER );"};
constexpr tTableDef kTVWallOutputLinkSur{
    "TVWallOutputLinkSur",
    "CREATE TABLE TVWallOutputLinkSur  ([fId] INTEGER PRIMARY KEY,[fout] INTEGER,[fsur] "
    "VARCHAR (38) );"};
constexpr tTableDef kGroup14[] = {
    {"VDScencs",
     "CREATE TABLE VDScencs  ([fId] INTEGER PRIMARY KEY,[fname] VARCHAR (50),[fdiv] INTEGER,[fport] INTEGER );"},
    {"VDScencsDetil",
     "CREATE TABLE VDScencsDetil  ([fId] INTEGER PRIMARY KEY,[fScenceid] INTEGER ,[fdivId] INTEGER,[fguid] "
     "VARCHAR (38) ,[fport] INTEGER);"},
    {"VDTVScencs",
     "CREATE TABLE VDTVScencs  ([fId] INTEGER PRIMARY KEY,[fname] VARCHAR (50),[fdiv] INTEGER,[fport] INTEGER );"},
    {"VDTVWallScencs", "CREATE TABLE VDTVWallScencs  ([fId] INTEGER PRIMARY KEY,[fname] VARCHAR (50) );"},
    {"VDTVScencsDetil",
     "CREATE TABLE VDTVScencsDetil  ([fId] INTEGER PRIMARY KEY,[fScenceid] INTEGER ,[fdivId] INTEGER,[fguid] "
     "VARCHAR (38) ,[fport] INTEGER);"},
    {"RIZurID", "CREATE TABLE RIZurID  ([fId] INTEGER PRIMARY KEY,[fGuid] VARCHAR (38),[fSipID] VARCHAR (20) );"},
};
// Read by the log query and the big-screen lookups; the original program
// never created them, so a fresh file would make those queries fail.
constexpr tTableDef kLate[] = {
    {"VDSystemLog",
     "CREATE TABLE VDSystemLog ([Id] INTEGER PRIMARY KEY,[fguid] VARCHAR (38),[ftime] VARCHAR (19),[fdevtype] "
     "INTEGER,[fport] INTEGER,[fctrltype] INTEGER,[flogtype] INTEGER,[fdata] INTEGER);"},
    {"TVWallScreen_SP", "CREATE TABLE TVWallScreen_SP ([fId] INTEGER PRIMARY KEY,[fFlag] INTEGER,[fSource] INTEGER);"},
};

// Builds a random version-4 GUID from 16 random bytes. If the random source fails, it throws,
// which aborts schema creation and with it the constructor.
tGUID randomGuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw tDbError(SQLITE_ERROR, "no random source for a GUID");
  // Keeps the low nibble and sets the version, so a random 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  tGUID g;
  // Bytes 0 to 3 go most-significant first, so the braced text shows the random bytes in their
  // drawn order.
  g.D1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.D3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

}  // namespace

tClientDb::tClientDb(const std::string& file, std::string_view localIpGbk) : ffile(file) {
  // Device and platform passwords stay recoverable in the file, so nobody but
  // the server's user may read it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw tDbError(SQLITE_CANTOPEN, "cannot open " + file + ": " + std::strerror(errno));
  ::close(fd);
  // No create flag: the file was made above. FULLMUTEX serializes use of the handle across
  // threads.
  const int rc = sqlite3_open_v2(file.c_str(), &sldb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before the failed handle is closed.
    std::string msg = sldb ? sqlite3_errmsg(sldb) : sqlite3_errstr(rc);
    sqlite3_close(sldb);
    sldb = nullptr;
    throw tDbError(rc, msg);
  }
  sqlite3_busy_timeout(sldb, kBusyTimeoutMs);
  try {
    createSchema(localIpGbk);
  } catch (...) {
    sqlite3_close(sldb);
    sldb = nullptr;
    throw;
  }
}

tClientDb::~tClientDb() {
  if (sldb) sqlite3_close(sldb);
}

void tClientDb::createSchema(std::string_view localIpGbk) {
  // The whole upgrade runs in one transaction, so a failure anywhere leaves the file as it was.
  std::lock_guard lk(flock);
  tDbTransaction tr(*this);
  // ensure returns true only when it has just created the table. That result gates the seeding of
  // first rows, so rerunning on an existing file adds nothing.
  auto ensure = [this](const tTableDef& t) {
    if (tableExists(t.name)) return false;
    exec(t.create);
    return true;
  };
  auto addColumn = [this](const char* table, const char* column, const char* sql) {
    if (!columnExists(table, column)) exec(sql);
  };

  // A fresh settings table gets its single row: a random server GUID, a name made of the GBK
  // station name followed by the local IP, and fixed defaults for the other columns.
  if (ensure(kSysTb)) {
    tDbStmt st(*this,
               "INSERT INTO SysTb(fguid,fcapdir,fNatBufSize,fRealNum,fPlayNum,fTrunInterval,fTrunnum,fserverport,"
               "frtspenable,frtspport,falarmSound) VALUES (?,?,30,1,16689,60,4,16687,1,554,0);");
    // Texts are kept as GBK bytes in the file, so the UTF-8 literal is converted before it is
    // joined to the GBK address.
    std::string name = utf8ToGbk("分中心服务器");
    name += localIpGbk;
    st.guid(1, randomGuid()).text(2, name).run();
  }

  ensure(kVDDev);
  // Files made before the TV-wall columns existed gain them here. A freshly created table already
  // has them, so the check skips the ALTER.
  addColumn("VDDev", "vdWallID", "Alter Table MAIN.[VDDev] add [vdWallID] INTEGER");
  addColumn("VDDev", "vdwndID", "Alter Table MAIN.[VDDev] add [vdwndID] INTEGER");
  addColumn("VDDev", "vdsubwndID", "Alter Table MAIN.[VDDev] add [vdsubwndID] INTEGER");

  ensure(kVDIDTOSIPID);
  addColumn("VDIDTOSIPID", "Stake", "Alter Table MAIN.[VDIDTOSIPID] add [Stake] VARCHAR (20)");
  addColumn("VDIDTOSIPID", "pointx", "Alter Table MAIN.[VDIDTOSIPID] add [pointx] VARCHAR (20)");
  addColumn("VDIDTOSIPID", "pointy", "Alter Table MAIN.[VDIDTOSIPID] add [pointy] VARCHAR (20)");

  for (const auto& t : kGroup6) ensure(t);

  // An existing VDCell without fIndex is rebuilt through a copy, because SQLite's ADD COLUMN
  // cannot add a UNIQUE column. Nested in the schema transaction, this runs as savepoint dz_sp1.
  if (!ensure(kVDCell) && !columnExists("VDCell", "fIndex")) {
    // Every existing cell keeps its own id as display order.
    tDbTransaction rebuild(*this);
    exec(
        "Create  TABLE MAIN.[Temp_181489449]([fId] INTEGER PRIMARY KEY,[fCellID] char(38),[fparentid] "
        "INTEGER,[fIndex] INTEGER UNIQUE);");
    // fIndex copies fId, so existing cells keep their order and the UNIQUE values cannot collide.
    exec(
        "Insert Into MAIN.[Temp_181489449] ([fId],[fCellID],[fparentid],[fIndex])Select "
        "[fId],[fCellID],[fparentid],[fId] From MAIN.[VDCell];");
    exec("Drop Table MAIN.[VDCell];");
    exec("Alter Table MAIN.[Temp_181489449] Rename To [VDCell];");
    rebuild.Commite();
  }

  ensure(kVDCellCam);

  for (const auto& t : kGroup9) ensure(t);
  addColumn("VDRDNatDevPort", "fNvsguid", "Alter Table MAIN.[VDRDNatDevPort] add [fNvsguid] VARCHAR (38)");

  for (const auto& t : kGroup10) ensure(t);

  // The wall's single row gets frol 0 and a NULL frow, which getTVWall reads back as 0.
  if (ensure(kTVWall)) exec("INSERT INTO TVWall(frol) values(0)");
  if (ensure(kTVWallScreen)) {
    // 128 screens start with no output (-1). In the new table they get fId 1 to 128, the
    // screen-plus-one keys that updateTVOut and getTVWallSource look up.
    for (int i = 0; i < 128; ++i) exec("INSERT INTO TVWallScreen(fout) values(-1)");
  }
  if (ensure(kTVWallOutputLinkSur)) {
    tDbStmt st(*this, "INSERT INTO TVWallOutputLinkSur(fout) values(?)");
    // Outputs 0 to 127 each get a row with a NULL source, which getoutlinksur reports as empty.
    // The one statement is reset and rebound on each pass.
    for (int n = 0; n < 128; ++n) st.reset().bind(1, n).run();
  }

  for (const auto& t : kGroup14) ensure(t);

  for (const auto& t : kLate) ensure(t);
  // The index is made only when the table has the time column. A table kept from an older file
  // under the same name might lack it.
  if (columnExists("VDSystemLog", "ftime")) exec("CREATE INDEX IF NOT EXISTS VDSystemLog_ftime ON VDSystemLog(ftime)");
  tr.Commite();
}

// --- settings, devices, platforms ----------------------------------------------

bool tClientDb::getsystem(tclientinfo& info) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "select fguid,fcapdir,fNatBufSize,fRealNum,fPlayNum,fTrunInterval,fTrunnum,fserverport,frtspenable,"
             "frtspport,falarmsound FROM SysTb");
  // With no settings row, the result is false and info is left untouched.
  if (!st.step()) return false;
  info.fguid = guidFrom(st.str(0));
  info.fcapdir = std::string(st.str(1));
  // f[i] receives result column 2+i in the select's order; each value is cut to 16 bits.
  uint16_t* const f[] = {&info.fNatBufSize, &info.fRealNum,    &info.fPlayNum,  &info.fTrunInterval, &info.fTrunnum,
                         &info.fserverport, &info.frtspenable, &info.frtspport, &info.falarmsound};
  for (int i = 0; i < 9; ++i) *f[i] = static_cast<uint16_t>(st.i64(2 + i));
  return true;
}

bool tClientDb::UPdatesystem(const tclientinfo& info) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "update SysTb set fcapdir=?,fNatBufSize=?,fRealNum=?,fPlayNum=?,fTrunInterval=?,fTrunnum=?,"
             "fserverport=?,frtspenable=?,frtspport=?,falarmSound=?");
  st.text(1, info.fcapdir);
  const uint16_t f[] = {info.fNatBufSize, info.fRealNum,    info.fPlayNum,  info.fTrunInterval, info.fTrunnum,
                        info.fserverport, info.frtspenable, info.frtspport, info.falarmsound};
  for (int i = 0; i < 9; ++i) st.bind(2 + i, f[i]);
  st.run();
  return true;
}

std::vector<tNatLogin> tClientDb::GetDev() {
  std::lock_guard lk(flock);
  // Columns are read by name, so the table's column order does not matter. Columns an older file
  // lacks read as zero.
  tDbStmt st(*this, "select * FROM VDDev order by id");
  std::vector<tNatLogin> out;
  while (st.step()) {
    tNatLogin l{};
    putField(l.DevName, st.txt("name"));
    putField(l.sip, st.txt("ip"));
    putField(l.suser, st.txt("user"));
    putField(l.spass, st.txt("pass"));
    l.port = static_cast<uint32_t>(st.num("port"));
    l.devtype = static_cast<int32_t>(st.num("devtype"));
    l.guid = guidFrom(st.txt("guid"));
    l.Rdls = static_cast<uint32_t>(st.num("RDls"));
    l.fid = static_cast<int32_t>(st.num("Id"));
    l.ftvwallID = static_cast<int32_t>(st.num("vdWallID"));
    l.fwndID = static_cast<int32_t>(st.num("vdwndID"));
    l.fsubwnd = static_cast<int32_t>(st.num("vdsubwndID"));
    out.push_back(l);
  }
  return out;
}

bool tClientDb::addDev(tNatLogin& l) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "INSERT INTO VDDev(ip,port,guid,user,pass,name,devtype,vdWallID,vdwndID,vdsubwndID) VALUES "
             "(?,?,?,?,?,?,?,?,?,?);");
  st.field(1, l.sip).bind(2, l.port).guid(3, l.guid).field(4, l.suser).field(5, l.spass).field(6, l.DevName);
  st.bind(7, l.devtype).bind(8, l.ftvwallID).bind(9, l.fwndID).bind(10, l.fsubwnd).run();
  // The caller's record learns the new row id.
  l.fid = static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
  return true;
}

bool tClientDb::UpdateDev(const tNatLogin& l) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "update VDDev set ip=?,port=?,user=?,pass=?,name=?,devtype=?,vdWallID=?,vdwndID=?,vdsubwndID=? "
             "where guid=?");
  st.field(1, l.sip).bind(2, l.port).field(3, l.suser).field(4, l.spass).field(5, l.DevName).bind(6, l.devtype);
  st.bind(7, l.ftvwallID).bind(8, l.fwndID).bind(9, l.fsubwnd).guid(10, l.guid).run();
  return true;
}

bool tClientDb::DelDev(const tNatLogin& l) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from VDDev     where guid=?").guid(1, l.guid).run();
  return true;
}

bool tClientDb::GetTVWallOutputLinkdev() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select * FROM TVWallOutputLinkdev order by id");
  bool any = false;
  while (st.step()) any = true;
  return any;
}

std::vector<tSipInfo> tClientDb::GetSipServer() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select id, ip,port,localport,UpSipID,user,pass,name FROM RIZurUp order by id");
  std::vector<tSipInfo> out;
  while (st.step()) {
    tSipInfo s{};
    // index is the row id, the key DeleteUpSip removes by.
    s.index = st.i32(0);
    putField(s.sip, st.str(1));
    s.port = static_cast<uint32_t>(st.i64(2));
    s.localport = static_cast<uint32_t>(st.i64(3));
    putField(s.sSipId, st.str(4));
    putField(s.suser, st.str(5));
    putField(s.spass, st.str(6));
    putField(s.Name, st.str(7));
    out.push_back(s);
  }
  return out;
}

bool tClientDb::addUpSip(tSipInfo& s) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "INSERT INTO RIZurUp(ip,port,localport,UpSipID,user,pass,name) VALUES (?,?,?,?,?,?,?);");
  st.field(1, s.sip).bind(2, s.port).bind(3, s.localport).field(4, s.sSipId).field(5, s.suser).field(6, s.spass);
  st.field(7, s.Name).run();
  // The caller's record learns the new row id.
  s.index = static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
  return true;
}

bool tClientDb::DeleteUpSip(int32_t index) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from RIZurUp  where id=?").bind(1, index).run();
  return true;
}

// --- users, groups, maps -------------------------------------------------------------

std::vector<tVDUserGroup> tClientDb::getgroup() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select Id,fname,fNote,fright FROM VDUserGroup");
  std::vector<tVDUserGroup> out;
  while (st.step()) {
    tVDUserGroup g{};
    g.fid = st.i32(0);
    g.fstate = 0;
    putField(g.fname, st.str(1));
    putField(g.fNote, st.str(2));
    putField(g.fright, st.str(3));
    out.push_back(g);
  }
  return out;
}

void tClientDb::insertgroup(tVDUserGroup& g) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into VDUserGroup(fname,fNote,fright) values(?,?,?)")
      .field(1, g.fname)
      .field(2, g.fNote)
      .field(3, g.fright)
      .run();
  g.fid = static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
}

void tClientDb::updategroup(const tVDUserGroup& g) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update VDUserGroup set fname=?,fNote=?,fright=? where ID=?")
      .field(1, g.fname)
      .field(2, g.fNote)
      .field(3, g.fright)
      .bind(4, g.fid)
      .run();
}

bool tClientDb::deletegroup(int32_t fid) {
  // A negative id is refused before any lock or SQL.
  if (fid < 0) return false;
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from VDUserGroup where ID=?").bind(1, fid).run();
  // The result is whether a row was removed. The change count belongs to the delete above, since
  // the lock is still held.
  return sqlite3_changes(sldb) > 0;
}

std::vector<tDbUser> tClientDb::getuser() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select Id,fname,fpass,fNote,fGroupID FROM VDUser");
  std::vector<tDbUser> out;
  while (st.step()) {
    tDbUser u{};
    u.rec.fid = st.i32(0);
    u.rec.fstate = 0;
    putField(u.rec.fname, st.str(1));
    // The stored password text is kept whole as a string, not cut into a fixed field.
    u.fpassStored = std::string(st.str(2));
    putField(u.rec.fNote, st.str(3));
    u.rec.fGroupID = st.i32(4);
    out.push_back(std::move(u));
  }
  return out;
}

void tClientDb::insertuser(tVDUser& u, std::string_view passStored) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)")
      .field(1, u.fname)
      .text(2, passStored)
      .field(3, u.fNote)
      .bind(4, u.fGroupID)
      .run();
  u.fid = static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
}

void tClientDb::updateuser(const tVDUser& u, std::string_view passStored) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update VDUser set fname=?,fpass=?,fNote=?,fGroupID=? where ID=?")
      .field(1, u.fname)
      .text(2, passStored)
      .field(3, u.fNote)
      .bind(4, u.fGroupID)
      .bind(5, u.fid)
      .run();
}

void tClientDb::updateuserpass(int32_t fid, std::string_view passStored) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update VDUser set fpass=? where ID=?").text(1, passStored).bind(2, fid).run();
}

bool tClientDb::deleteuser(int32_t fid) {
  if (fid < 0) return false;
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from VDUser where ID=?").bind(1, fid).run();
  // True only when the delete removed a row; the change count is read under the same lock.
  return sqlite3_changes(sldb) > 0;
}

void tClientDb::getmaps(std::vector<std::string>& list) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select Id,fname FROM VDMaps order by id");
  while (st.step()) list.emplace_back(st.str(1));
}

void tClientDb::insertmap(std::string_view name) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into VDMaps(fname) values(?)").text(1, name).run();
}

void tClientDb::renamemap(std::string_view oldName, std::string_view newName) {
  std::lock_guard lk(flock);
  // Matches by name, so every map with the old name is renamed.
  tDbStmt(*this, "update  VDMaps set fname=? where fname=?").text(1, newName).text(2, oldName).run();
}

void tClientDb::deletemap(std::string_view name) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from  VDMaps  where fname=?").text(1, name).run();
}

// --- catalog cells and channel names ---------------------------------------------

std::vector<tDbCell> tClientDb::getcall(int32_t parentId) {
  std::lock_guard lk(flock);
  // Cells added by insertcall have a NULL fIndex. SQLite sorts NULL before any number, and UNIQUE
  // allows it more than once. Ties among them fall back to fId.
  tDbStmt st(*this, "select fId,fCellID,fparentid FROM VDCell where fparentid=? order by fIndex,fId");
  st.bind(1, parentId);
  std::vector<tDbCell> out;
  while (st.step()) out.push_back(tDbCell{st.i32(0), std::string(st.str(1)), st.i32(2)});
  return out;
}

int32_t tClientDb::insertcall(std::string_view name, int32_t parentId) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into VDCell(fCellID,fparentid) values(?,?)").text(1, name).bind(2, parentId).run();
  return static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
}

void tClientDb::updatecall(int32_t id, std::string_view name) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update  VDCell set fCellID=? where fId=?").text(1, name).bind(2, id).run();
}

void tClientDb::delcall(int32_t id) {
  // One transaction, so a cell and its camera links go together or not at all. The links are
  // deleted first.
  tDbTransaction tr(*this);
  tDbStmt(*this, "delete from  VDCellCam where fCellID=?").bind(1, id).run();
  tDbStmt(*this, "delete from  VDCell where fId=?").bind(1, id).run();
  tr.Commite();
}

int32_t tClientDb::maxIdPlusOne(const char* sql) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, sql);
  // On an empty table max() still returns one row, holding NULL, and the result is 1. A largest id
  // of 7 gives 8.
  if (!st.step() || st.isNull(0)) return 1;
  return static_cast<int32_t>(st.i64(0) + 1);
}

int32_t tClientDb::getcallMaxID() {
  return maxIdPlusOne("select max(fId) as id FROM VDCell");
}

std::vector<tDbCellCam> tClientDb::getcallcam(int32_t cellId) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fId,fguid,fport FROM VDCellCam where fCellID=?");
  st.bind(1, cellId);
  std::vector<tDbCellCam> out;
  while (st.step()) out.push_back(tDbCellCam{st.i32(0), guidFrom(st.str(1)), st.i32(2)});
  return out;
}

void tClientDb::insertcallcam(int32_t cellId, const tGUID& dev, int32_t port) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into VDCellCam(fCellID,fguid,fport) values(?,?,?)")
      .bind(1, cellId)
      .guid(2, dev)
      .bind(3, port)
      .run();
}

void tClientDb::delcallcam(int32_t cellId, const tGUID& dev, int32_t port) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from  VDCellCam where fCellID=? and fguid=? and fport=?")
      .bind(1, cellId)
      .guid(2, dev)
      .bind(3, port)
      .run();
}

std::vector<tdevportInfo> tClientDb::getdevPortinfo(const tGUID& dev, size_t capacity) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select id,fname,port FROM VDDevPort where guid =? order by port");
  st.guid(1, dev);
  std::vector<tdevportInfo> out;
  // The size is checked before each step, so at most capacity rows are read, and a capacity of 0
  // returns empty without stepping.
  while (out.size() < capacity && st.step()) {
    tdevportInfo d{};
    putField(d.fname, st.str(1));
    d.fport = st.i32(2);
    out.push_back(d);
  }
  return out;
}

void tClientDb::setdevPortinfo(const tGUID& dev, std::string_view name, int32_t port) {
  tDbTransaction tr(*this);
  // An update-or-insert keyed on the GUID and port, inside a transaction, so the check and the
  // write happen as one unit.
  tDbStmt sel(*this, "select id FROM VDDevPort where port=? and guid =? order by port");
  sel.bind(1, port).guid(2, dev);
  if (!sel.step()) {
    tDbStmt(*this, "insert into VDDevPort(guid,fname,port) values(?,?,?)")
        .guid(1, dev)
        .text(2, name)
        .bind(3, port)
        .run();
  } else {
    // The id is read while sel still stands on its row. When several rows match, only the first
    // one found is renamed.
    tDbStmt(*this, "update  VDDevPort set fname=? where   id=?").text(1, name).bind(2, sel.i64(0)).run();
  }
  tr.Commite();
}

// --- SIP-ID assignments --------------------------------------------------------------

std::vector<tVDIDtoSipID1> tClientDb::getvdtoSipodinfo() {
  std::lock_guard lk(flock);
  // Read by column name, so an older file without Stake, pointx or pointy gives empty fields.
  tDbStmt st(*this, "select * FROM VDIDTOSIPID ");
  std::vector<tVDIDtoSipID1> out;
  while (st.step()) {
    tVDIDtoSipID1 r{};
    putField(r.fsipID, st.txt("SIPID"));
    putField(r.fvdid, st.txt("VDID"));
    putField(r.fStake, st.txt("Stake"));
    putField(r.fpointx, st.txt("pointx"));
    putField(r.fpointy, st.txt("pointy"));
    out.push_back(r);
  }
  return out;
}

void tClientDb::setVdtosipIDinfo(std::string_view vdid, std::string_view name, std::string_view sipId) {
  std::lock_guard lk(flock);
  // Always inserts; the same VDID may be stored several times until clearVdtosipIDinfo empties the
  // table.
  tDbStmt(*this, "insert into VDIDTOSIPID(name,VDID,SIPID) values(?,?,?)")
      .text(1, name)
      .text(2, vdid)
      .text(3, sipId)
      .run();
}

void tClientDb::checkvdtosipidinfo(std::string_view vdid, std::string_view name, std::string_view sipId) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into CHECKVDIDTOSIPID(name,VDID,SIPID) values(?,?,?)")
      .text(1, name)
      .text(2, vdid)
      .text(3, sipId)
      .run();
}

void tClientDb::clearVdtosipIDinfo() {
  std::lock_guard lk(flock);
  exec("delete from VDIDTOSIPID");
}

void tClientDb::clearCheckvdtosipidinfo() {
  std::lock_guard lk(flock);
  exec("delete from CHECKVDIDTOSIPID");
}

// --- TV wall and scenes --------------------------------------------------------------

bool tClientDb::getTVWall(tTVWall& wall) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select frow,frol FROM TVWall");
  // With no wall row, the result is false and wall is left untouched.
  if (!st.step()) return false;
  wall.frow = st.i32(0);
  wall.frol = st.i32(1);
  // Every screen starts at -1, so screens beyond the stored rows read as having no output.
  for (auto& o : wall.fScreenlinkOut) o = -1;
  tDbStmt sc(*this, "select fout FROM TVWallScreen order by fId");
  size_t i = 0;
  constexpr size_t n = sizeof(wall.fScreenlinkOut) / sizeof(wall.fScreenlinkOut[0]);
  while (i < n && sc.step()) wall.fScreenlinkOut[i++] = sc.i32(0);
  return true;
}

bool tClientDb::updateTVWall(const tTVWall& wall) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update TVWall set frow=?, frol=?").bind(1, wall.frow).bind(2, wall.frol).run();
  return true;
}

bool tClientDb::updateTVOut(int32_t screen, int32_t output) {
  std::lock_guard lk(flock);
  // Screen numbers start at 0 and row ids at 1. The widening to int64 keeps screen+1 from
  // overflowing at INT32_MAX.
  tDbStmt(*this, "update TVWallScreen set fout=? where fid=?").bind(1, output).bind(2, int64_t{screen} + 1).run();
  return true;
}

int32_t tClientDb::getTVWallSource(int32_t screen) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fId,fout FROM TVWallScreen where fId = ?");
  st.bind(1, int64_t{screen} + 1);
  // A screen with no row reports itself as its own source; screen 5 reads row 6's fout, and with
  // no such row returns 5.
  return st.step() ? st.i32(1) : screen;
}

int32_t tClientDb::getTVWallSource_SP(int32_t screen) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fId,fFlag,fSource FROM TVWallScreen_SP where fId = ?");
  st.bind(1, int64_t{screen} + 1);
  // The schema seeds no rows in TVWallScreen_SP, so an unset screen gives -1, as does its flag
  // below.
  return st.step() ? st.i32(2) : -1;
}

int32_t tClientDb::getTVWallSource_SP_Flag(int32_t screen) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fId,fFlag,fSource FROM TVWallScreen_SP where fId = ?");
  st.bind(1, int64_t{screen} + 1);
  return st.step() ? st.i32(1) : -1;
}

std::string tClientDb::getoutlinksur(int32_t output) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fout,fsur FROM TVWallOutputLinkSur where fout=?");
  st.bind(1, output);
  // A missing row or an empty stored VDID yields an empty text.
  if (!st.step() || st.str(1).empty()) return {};
  char num[16];
  // The output number is zero-padded to six digits and put before the stored VDID; output 42 gives
  // "000042" followed by the VDID.
  std::snprintf(num, sizeof num, "%.6d", output);
  return std::string(num) + std::string(st.str(1));
}

void tClientDb::setoutlinksur(int32_t output, std::string_view vdid) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update  TVWallOutputLinkSur set fsur=? where  fout=?").text(1, vdid).bind(2, output).run();
}

std::vector<tDbScene> tClientDb::initTVSences() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fId,fname,fdiv,fport FROM VDTVScencs order by fid");
  std::vector<tDbScene> out;
  while (st.step()) {
    tDbScene s{};
    s.scene.fid = st.i32(0);
    putField(s.scene.fname, st.str(1));
    s.scene.fdiv = st.i32(2);
    s.scene.fport = st.i32(3);
    out.push_back(std::move(s));
  }
  // One details statement, reset and rebound for each scene.
  tDbStmt det(*this, "select fId,fdivId,fguid,fport FROM VDTVScencsDetil where fScenceid=? order by fid");
  for (auto& s : out) {
    // fport zero-filled entries, filled from the window rows in order.
    const size_t n = s.scene.fport > 0 ? std::min<size_t>(static_cast<size_t>(s.scene.fport), 4096) : 0;
    s.details.assign(n, tRDScenseDetil{});
    det.reset().bind(1, s.scene.fid);
    size_t i = 0;
    while (i < n && det.step()) {
      auto& d = s.details[i++];
      d.fid = det.i32(0);
      d.fScenceid = s.scene.fid;
      d.fdivid = det.i32(1);
      d.fguid = guidFrom(det.str(2));
      d.fport = det.i32(3);
    }
  }
  return out;
}

std::vector<tTVWALLScense> tClientDb::initTVWallSences() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select fId,fname FROM VDTVWallScencs order by fid");
  std::vector<tTVWALLScense> out;
  while (st.step()) {
    tTVWALLScense s{};
    s.fid = st.i32(0);
    putField(s.fname, st.str(1));
    out.push_back(s);
  }
  return out;
}

// Each case reads the next free id of its own table. An enum value outside the cases gives 1.
int32_t tClientDb::getMaxID(tMaxIdTable table) {
  switch (table) {
    case tMaxIdTable::VDTVScencs:
      return maxIdPlusOne("select max(fId) as id FROM VDTVScencs");
    case tMaxIdTable::VDTVScencsDetil:
      return maxIdPlusOne("select max(fId) as id FROM VDTVScencsDetil");
    case tMaxIdTable::VDScencs:
      return maxIdPlusOne("select max(fId) as id FROM VDScencs");
    case tMaxIdTable::VDScencsDetil:
      return maxIdPlusOne("select max(fId) as id FROM VDScencsDetil");
    case tMaxIdTable::VDTVWallScencs:
      return maxIdPlusOne("select max(fId) as id FROM VDTVWallScencs");
    case tMaxIdTable::VDCell:
      return maxIdPlusOne("select max(fId) as id FROM VDCell");
    case tMaxIdTable::VDCellCam:
      return maxIdPlusOne("select max(fId) as id FROM VDCellCam");
  }
  return 1;
}

bool tClientDb::insertTVSence(tRDScense& scene, std::vector<tRDScenseDetil>& details) {
  // A scene with no windows is refused before any write.
  if (scene.fport <= 0) return false;
  tDbTransaction tr(*this);
  tDbStmt(*this, "insert into VDTVScencs(fname,fdiv,fport) values(?,?,?)")
      .field(1, scene.fname)
      .bind(2, scene.fdiv)
      .bind(3, scene.fport)
      .run();
  // Read at once, before the detail inserts replace the connection's last row id.
  const auto key = static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
  tDbStmt ins(*this, "insert into VDTVScencsDetil(fguid,fScenceid,fdivId,fport) values(?,?,?,?)");
  // At most fport details are stored; those beyond it are ignored. Each stored detail gets its new
  // row id and scene key written back into the caller's vector.
  const size_t n = std::min(details.size(), static_cast<size_t>(scene.fport));
  for (size_t i = 0; i < n; ++i) {
    auto& d = details[i];
    ins.reset().guid(1, d.fguid).bind(2, key).bind(3, d.fdivid).bind(4, d.fport).run();
    d.fid = static_cast<int32_t>(sqlite3_last_insert_rowid(sldb));
    d.fScenceid = key;
  }
  tr.Commite();
  // scene.fid is set only after the commit succeeded.
  scene.fid = key;
  return true;
}

void tClientDb::deleteTVSence(int32_t fid) {
  tDbTransaction tr(*this);
  // Details first, then the scene, in one transaction.
  tDbStmt(*this, "delete from VDTVScencsDetil where fScenceid=?").bind(1, fid).run();
  tDbStmt(*this, "delete from VDTVScencs where fid=?").bind(1, fid).run();
  tr.Commite();
}

void tClientDb::updateTVWallSenceName(int32_t fid, std::string_view name) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "update VDTVWallScencs set fname=? where fId=?").text(1, name).bind(2, fid).run();
}

// --- stored copies of downstream trees ---------------------------------------------

void tClientDb::ClearNatNvs(const tGUID& nvs) {
  std::lock_guard lk(flock);
  // Each of the three clear methods deletes by the owning NVS GUID, in its own table's column.
  tDbStmt(*this, "delete from VDNvsInfo where fguid=?;").guid(1, nvs).run();
}

void tClientDb::ClearNatNvsDev(const tGUID& nvs) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from VDNatDevInfo where Nvsguid=?;").guid(1, nvs).run();
}

void tClientDb::ClearNatNvsDevPort(const tGUID& nvs) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "delete from VDRDNatDevPort where fNvsguid=?;").guid(1, nvs).run();
}

void tClientDb::SaveNatNvs(const tNvsInfo& i) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "insert into VDNvsInfo(fname,fguid,fnodetype,fServerport,frecordpath,falarmrecord,falarmout,"
             "falarmlive,ncam,ninput,noutput,fjusttimeonlogin,fjusttimeonhour,fwebenable,fhascell,fhasNatDecode,"
             "fnMaxCapcam,fnMaxRealcam,fwebport,fonvifEventIP,frtspenable,frtspport) "
             "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
  st.field(1, i.fname).guid(2, i.fguid).bind(3, i.fnodetype).bind(4, i.fServerport).field(5, i.frecordpath);
  st.bind(6, i.falarmrecord).bind(7, i.falarmout).bind(8, i.falarmlive).bind(9, i.ncam).bind(10, i.ninput);
  st.bind(11, i.noutput).bind(12, i.fjusttimeonlogin).bind(13, i.fjusttimeonhour).bind(14, i.fwebenable);
  st.bind(15, i.fhascell).bind(16, i.fhasNatDecode).bind(17, i.fnMaxCapcam).bind(18, i.fnMaxRealcam);
  st.bind(19, i.fwebport).field(20, i.fonvifEventIP).bind(21, i.frtspenable).bind(22, i.frtspport);
  st.run();
}

void tClientDb::SaveNatNvsDev(const tNatDevInfo& d, const tGUID& nvs) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "insert into VDNatDevInfo(DevName,suser,spass,sip,guid,port,devtype,Rdls,nsensor,noutput,fidx,fstate,"
             "cammers,Nvsguid) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
  st.field(1, d.DevName).field(2, d.suser).field(3, d.spass).field(4, d.sip).guid(5, d.guid).bind(6, d.port);
  st.bind(7, d.devtype).bind(8, d.Rdls).bind(9, d.nsensor).bind(10, d.noutput).bind(11, d.fidx);
  st.bind(12, d.fstate).bind(13, d.cammers).guid(14, nvs).run();
}

void tClientDb::SaveNatNvsDevPort(const tRDNatDevPort& p, const tGUID& dev, const tGUID& nvs) {
  std::lock_guard lk(flock);
  tDbStmt st(*this,
             "insert into VDRDNatDevPort(DevName,fcapture,fmotion,fBlind,flost,fport,fSipID,fparentguid,fNvsguid) "
             "values(?,?,?,?,?,?,?,?,?);");
  st.field(1, p.fDevName).bind(2, p.fcapture).bind(3, p.fmotion).bind(4, p.fBlind).bind(5, p.flost);
  st.bind(6, p.fport).field(7, p.fSipID).guid(8, dev).guid(9, nvs).run();
}

std::vector<tNvsInfo> tClientDb::GetNatNvs() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select * FROM VDNvsInfo ");
  std::vector<tNvsInfo> out;
  while (st.step()) {
    tNvsInfo i{};
    putField(i.fname, st.txt("fname"));
    i.fguid = guidFrom(st.txt("fguid"));
    i.fnodetype = static_cast<uint8_t>(st.num("fnodetype"));
    i.fServerport = static_cast<int32_t>(st.num("fServerport"));
    putField(i.frecordpath, st.txt("frecordpath"));
    i.falarmrecord = static_cast<uint16_t>(st.num("falarmrecord"));
    i.falarmout = static_cast<uint16_t>(st.num("falarmout"));
    i.falarmlive = static_cast<uint16_t>(st.num("falarmlive"));
    i.ncam = static_cast<uint16_t>(st.num("ncam"));
    i.ninput = static_cast<uint16_t>(st.num("ninput"));
    i.noutput = static_cast<int32_t>(st.num("noutput"));
    i.fjusttimeonlogin = static_cast<uint8_t>(st.num("fjusttimeonlogin"));
    i.fjusttimeonhour = static_cast<uint8_t>(st.num("fjusttimeonhour"));
    i.fwebenable = static_cast<uint8_t>(st.num("fwebenable"));
    i.fhascell = static_cast<uint8_t>(st.num("fhascell"));
    i.fhasNatDecode = static_cast<uint8_t>(st.num("fhasNatDecode"));
    i.fnMaxCapcam = static_cast<uint16_t>(st.num("fnMaxCapcam"));
    i.fnMaxRealcam = static_cast<uint16_t>(st.num("fnMaxRealcam"));
    i.fwebport = static_cast<int32_t>(st.num("fwebport"));
    putField(i.fonvifEventIP, st.txt("fonvifEventIP"));
    i.frtspenable = static_cast<uint16_t>(st.num("frtspenable"));
    i.frtspport = static_cast<uint16_t>(st.num("frtspport"));
    out.push_back(i);
  }
  return out;
}

std::vector<std::pair<tGUID, tNatDevInfo>> tClientDb::GetNatNvsDev() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select * FROM VDNatDevInfo order by id ");
  std::vector<std::pair<tGUID, tNatDevInfo>> out;
  while (st.step()) {
    tNatDevInfo d{};
    putField(d.DevName, st.txt("DevName"));
    putField(d.sip, st.txt("sip"));
    d.guid = guidFrom(st.txt("guid"));
    putField(d.suser, st.txt("suser"));
    putField(d.spass, st.txt("spass"));
    d.devtype = static_cast<int32_t>(st.num("devtype"));
    d.Rdls = static_cast<uint32_t>(st.num("Rdls"));
    d.nsensor = static_cast<uint16_t>(st.num("nsensor"));
    d.noutput = static_cast<uint16_t>(st.num("noutput"));
    d.fidx = static_cast<uint16_t>(st.num("fidx"));
    d.fstate = static_cast<uint16_t>(st.num("fstate"));
    d.cammers = static_cast<uint32_t>(st.num("cammers"));
    out.emplace_back(guidFrom(st.txt("Nvsguid")), d);
  }
  return out;
}

std::vector<std::pair<tGUID, tRDNatDevPort>> tClientDb::GetNatNvsDevPort() {
  std::lock_guard lk(flock);
  tDbStmt st(*this, "select * FROM VDRDNatDevPort order by id ");
  std::vector<std::pair<tGUID, tRDNatDevPort>> out;
  while (st.step()) {
    tRDNatDevPort p{};
    putField(p.fDevName, st.txt("DevName"));
    putField(p.fSipID, st.txt("fSipID"));
    p.fcapture = static_cast<uint8_t>(st.num("fcapture"));
    p.fmotion = static_cast<uint8_t>(st.num("fmotion"));
    p.fBlind = static_cast<uint8_t>(st.num("fBlind"));
    p.fport = static_cast<int32_t>(st.num("fport"));
    out.emplace_back(guidFrom(st.txt("fparentguid")), p);
  }
  return out;
}

bool tClientDb::ReplaceNatNvs(const tNvsInfo& info, const std::vector<tNatDevInfo>& devs,
                              const std::vector<std::pair<tGUID, tRDNatDevPort>>& ports) noexcept {
  // Replaces the stored copy of one NVS in a single transaction. Its rows in the three tables are
  // deleted and the new ones inserted, so a failure part way leaves the previous copy intact. The
  // clear and save methods take the lock themselves, nested inside the one the transaction holds.
  return dbTry("ReplaceNatNvs", [&] {
    tDbTransaction tr(*this);
    ClearNatNvs(info.fguid);
    ClearNatNvsDev(info.fguid);
    ClearNatNvsDevPort(info.fguid);
    SaveNatNvs(info);
    for (const auto& d : devs) SaveNatNvsDev(d, info.fguid);
    // Each port stores its device's GUID as fparentguid and the NVS GUID as fNvsguid, the keys
    // LoadConfig and ClearNatNvsDevPort go by.
    for (const auto& [dev, p] : ports) SaveNatNvsDevPort(p, dev, info.fguid);
    tr.Commite();
  });
}

// --- system records and the log query ---------------------------------------------

void tClientDb::insertsysrecord(std::string_view text, double time) {
  std::lock_guard lk(flock);
  // The time is stored as "yyyy-mm-dd hh:MM:ss" text.
  tDbStmt(*this, "insert into VDSysRecord(ftime,fdata) values(?,?)").text(1, dbDateTimeText(time)).text(2, text).run();
}

void tClientDb::insertSystemLog(const tVDDevRecord& r) {
  std::lock_guard lk(flock);
  tDbStmt(*this, "insert into VDSystemLog(fguid,ftime,fdevtype,fport,fctrltype,flogtype,fdata) values(?,?,?,?,?,?,?)")
      .guid(1, r.fguid)
      .text(2, dbDateTimeText(r.ftime))
      .bind(3, r.fdevtype)
      .bind(4, r.fport)
      .bind(5, r.fctrltype)
      .bind(6, r.flogtype)
      .bind(7, r.fdata)
      .run();
}

bool tClientDb::insertSystemLogs(const std::vector<tVDDevRecord>& recs) noexcept {
  // An empty batch returns true without opening a transaction.
  if (recs.empty()) return true;
  return dbTry("insertSystemLogs", [&] {
    // All records are written in one transaction, so the batch is stored whole or not at all.
    tDbTransaction tr(*this);
    for (const auto& r : recs) insertSystemLog(r);
    tr.Commite();
  });
}

std::vector<uint8_t> tClientDb::GetVDDevRecord(const tRemoteCtrl& cmd, const tsearchlog& query) {
  std::vector<tVDDevRecord> rows;
  {
    // The lock is held only while reading. The reply is encoded after the lock is released.
    std::lock_guard lk(flock);
    // The time texts sort like the times they stand for.
    tDbStmt st(*this, "select * from VDSystemLog where   ftime>=? and ftime<=? limit ?");
    st.text(1, dbDateTimeText(query.fbt)).text(2, dbDateTimeText(query.fet)).bind(3, kMaxLogRows);
    while (st.step()) {
      tVDDevRecord r{};
      r.fguid = guidFrom(st.txt("fguid"));
      r.ftime = dbTextDateTime(st.txt("ftime"));
      r.fport = static_cast<int16_t>(st.num("fport"));
      r.fctrltype = static_cast<int16_t>(st.num("fctrltype"));
      r.fdata = static_cast<int16_t>(st.num("fdata"));
      // Device type and log type come from the query, not the row. The stored fdevtype and
      // flogtype columns are not read back.
      r.fdevtype = static_cast<int16_t>(query.fdevtype);
      r.flogtype = static_cast<int16_t>(query.flogtype);
      rows.push_back(r);
    }
  }
  tsearchlog echo = query;
  echo.flogcount = static_cast<int32_t>(rows.size());
  // An empty result reports log type 0 in the echoed query.
  if (rows.empty()) echo.flogtype = 0;
  // The reply is the command, then the echoed query with the row count, then the records back to
  // back. Three rows take three record sizes after the two headers.
  std::vector<uint8_t> out(tRemoteCtrl::kSize + tsearchlog::kSize + tVDDevRecord::kSize * rows.size());
  wireEncode(cmd, out.data());
  wireEncode(echo, out.data() + tRemoteCtrl::kSize);
  uint8_t* p = out.data() + tRemoteCtrl::kSize + tsearchlog::kSize;
  for (const auto& r : rows) {
    wireEncode(r, p);
    p += tVDDevRecord::kSize;
  }
  return out;
}

std::optional<std::vector<uint8_t>> tClientDb::tryGetVDDevRecord(const tRemoteCtrl& cmd,
                                                                 const tsearchlog& query) noexcept {
  std::optional<std::vector<uint8_t>> out;
  // out is set only when GetVDDevRecord returns. If it throws, the result stays empty.
  dbTry("GetVDDevRecord", [&] { out = GetVDDevRecord(cmd, query); });
  return out;
}

// --- start-up load -------------------------------------------------------------------

tLoadedConfig LoadConfig(tClientDb& db) {
  tLoadedConfig c;
  c.SipServerLs = db.GetSipServer();
  // The result is not used.
  db.GetTVWallOutputLinkdev();
  c.devs = db.GetDev();
  c.hasclientinfo = db.getsystem(c.fclientinfo);
  for (const auto& n : db.GetNatNvs()) {
    c.fNatNvsInfoMap[n.fguid] = n;
    // Every stored NVS gets a device list, empty until devices are added below.
    c.fNatDevInfomap[n.fguid];  // empty list for every NVS
  }
  for (const auto& [nvs, dev] : db.GetNatNvsDev()) {
    const auto it = c.fNatDevInfomap.find(nvs);
    // A device whose NVS has no stored row is dropped. Each device kept gets an empty port list
    // keyed by its own GUID.
    if (it == c.fNatDevInfomap.end()) continue;
    it->second.push_back(dev);
    c.fNatDevPortmap[dev.guid];
  }
  for (const auto& [dev, port] : db.GetNatNvsDevPort()) {
    const auto it = c.fNatDevPortmap.find(dev);
    // Ports are matched by device GUID only. Ports of a dropped device are skipped, and devices
    // with the same GUID under two NVS share one list.
    if (it != c.fNatDevPortmap.end()) it->second.push_back(port);
  }
  return c;
}

// --- date-time text --------------------------------------------------------------------

namespace {
constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 as a day count from 1899-12-30
constexpr double kMinDay = -693593.0;     // 0001-01-01
constexpr double kMaxDay = 2958465.0;     // 9999-12-31

// Days since 1970-01-01 <-> civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so each year starts in March and the leap day is the last day of
  // its year.
  z += 719468;
  // Rounds the era down for negative day counts too; 146097 days make one 400-year cycle.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the civil year after the March-based one.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  // January and February count at the end of the previous March-based year, mirroring
  // civilFromDays.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

std::string dbDateTimeText(double t) {
  // A value that is not finite becomes day 0, which prints as 1899-12-30 00:00:00. Other values
  // are held between 0001-01-01 and 9999-12-31 23:59:59.
  if (!std::isfinite(t)) t = 0;
  t = std::clamp(t, kMinDay, kMaxDay + 86399.0 / 86400.0);
  // The whole part is the day, the fraction (of its absolute value) the time.
  int64_t day;
  int64_t secs;
  if (t >= 0) {
    // Rounds to the nearest second. For example, 25569.5 gives total 2209204800: day 25569, second
    // 43200, printed as 1970-01-01 12:00:00.
    const auto total = static_cast<int64_t>(std::floor(t * 86400.0 + 0.5));
    day = total / 86400;
    secs = total % 86400;
  } else {
    // For a negative value, the whole part truncated toward zero is the day, and the fraction of
    // the absolute value is the time. So -1.25 prints as 1899-12-29 06:00:00. The cap at 86399
    // keeps rounding from printing 24:00:00.
    const double whole = std::trunc(t);
    day = static_cast<int64_t>(whole);
    secs = std::min<int64_t>(static_cast<int64_t>(std::floor(std::fabs(t - whole) * 86400.0 + 0.5)), 86399);
  }
  int y;
  unsigned m, d;
  civilFromDays(day - kUnixEpochDay, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

double dbTextDateTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // At most 32 bytes are copied into a NUL-terminated string for sscanf.
  const std::string txt(s.substr(0, 32));
  const int n = std::sscanf(txt.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se);
  // A date alone (three fields read) is taken as midnight. A text with no readable date, or a
  // field out of range, gives 0.
  if (n < 3 || y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) return 0;
  if (n < 6) h = mi = se = 0;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return 0;
  const double day =
      static_cast<double>(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kUnixEpochDay);
  const double frac = (h * 3600 + mi * 60 + se) / 86400.0;
  // The inverse of dbDateTimeText: "1970-01-01 12:00:00" gives 25569.5. Before day 0, the time is
  // subtracted, so the time stays the fraction of the absolute value.
  return day >= 0 ? day + frac : day - frac;
}

void dbLogError(std::string_view what, const char* message) noexcept {
  // Any exception from building or logging the line is swallowed, keeping the function noexcept.
  try {
    std::string line(what);
    line += ": ";
    line += message ? message : "";
    AddLogText(line, false);
  } catch (...) {
  }
}
