#include "core/DbConn.h"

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
#include "core/Gbk.h"
#include "core/VDHelpers.h"

namespace {

constexpr int kBusyTimeoutMs = 2000;

}  // namespace

// --- prepared statement ------------------------------------------------------

tDbStmt::tDbStmt(tDbConn& db, const char* sql) : fdb(db) {
  const int rc = sqlite3_prepare_v2(db.sldb, sql, -1, &fst, nullptr);
  if (rc != SQLITE_OK) db.fail(rc);
}

tDbStmt::~tDbStmt() {
  sqlite3_finalize(fst);
}

tDbStmt& tDbStmt::bind(int i, int64_t v) {
  check(sqlite3_bind_int64(fst, i, v));
  return *this;
}

tDbStmt& tDbStmt::text(int i, std::string_view v) {
  check(sqlite3_bind_text(fst, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  return *this;
}

tDbStmt& tDbStmt::guid(int i, const tGUID& g) {
  return text(i, guidToBraced(g));
}

bool tDbStmt::step() {
  const int rc = sqlite3_step(fst);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fdb.fail(rc);
}

void tDbStmt::run() {
  while (step()) {
  }
}

tDbStmt& tDbStmt::reset() {
  sqlite3_reset(fst);
  sqlite3_clear_bindings(fst);
  return *this;
}

int64_t tDbStmt::i64(int c) const {
  return sqlite3_column_int64(fst, c);
}

std::string_view tDbStmt::str(int c) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(fst, c));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(fst, c)));
}

bool tDbStmt::isNull(int c) const {
  return sqlite3_column_type(fst, c) == SQLITE_NULL;
}

namespace {
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return r;
}
}  // namespace

int tDbStmt::col(std::string_view name) {
  if (fcols.empty()) {
    const int n = sqlite3_column_count(fst);
    for (int c = 0; c < n; ++c) fcols.emplace(lower(sqlite3_column_name(fst, c)), c);
  }
  const auto it = fcols.find(lower(name));
  return it == fcols.end() ? -1 : it->second;
}

int64_t tDbStmt::num(std::string_view name) {
  const int c = col(name);
  return c < 0 ? 0 : i64(c);
}

std::string_view tDbStmt::txt(std::string_view name) {
  const int c = col(name);
  return c < 0 ? std::string_view{} : str(c);
}

void tDbStmt::check(int rc) {
  if (rc != SQLITE_OK) fdb.fail(rc);
}

tGUID dbGuidFrom(std::string_view s) {
  tGUID g;
  bracedToGuid(s, g);
  return g;
}

// --- transactions -------------------------------------------------------------

tDbTransaction::tDbTransaction(tDbConn& db) : fdb(db), flk(db.flock) {
  flevel = fdb.fBeginTransaction;
  if (flevel == 0) {
    fdb.exec("BEGIN IMMEDIATE");
  } else {
    const std::string sp = "SAVEPOINT dz_sp" + std::to_string(flevel);
    fdb.exec(sp.c_str());
  }
  ++fdb.fBeginTransaction;
}

void tDbTransaction::Commite() {
  if (fdone) return;
  if (flevel == 0) {
    fdb.exec("COMMIT");
  } else {
    const std::string sp = "RELEASE dz_sp" + std::to_string(flevel);
    fdb.exec(sp.c_str());
  }
  fdone = true;
  --fdb.fBeginTransaction;
}

tDbTransaction::~tDbTransaction() {
  if (fdone) return;
  --fdb.fBeginTransaction;
  // Best effort: errors of the rollback itself cannot be reported here.
  if (flevel == 0) {
    sqlite3_exec(fdb.sldb, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    const std::string sp = "dz_sp" + std::to_string(flevel);
    const std::string sql = "ROLLBACK TO " + sp + "; RELEASE " + sp;
    sqlite3_exec(fdb.sldb, sql.c_str(), nullptr, nullptr, nullptr);
  }
}

bool tDbConn::IsCommite() {
  std::lock_guard lk(flock);
  return sqlite3_get_autocommit(sldb) == 0;
}

// --- opening and schema --------------------------------------------------------

void tDbConn::fail(int rc) {
  const char* msg = sldb ? sqlite3_errmsg(sldb) : sqlite3_errstr(rc);
  throw tDbError(rc, msg ? msg : "sqlite error");
}

void tDbConn::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(sldb, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw tDbError(rc, msg);
  }
}

bool tDbConn::tableExists(std::string_view table) {
  tDbStmt st(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.text(1, table);
  return st.step();
}

bool tDbConn::columnExists(std::string_view table, std::string_view column) {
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
    // API tokens of the console's users: only a hash of each token is kept.
    {"ApiToken",
     "CREATE TABLE ApiToken ([Id] INTEGER PRIMARY KEY,[fuser] VARCHAR (20),[fname] VARCHAR (50),[fprefix] VARCHAR "
     "(16),[fhash] VARCHAR (64) UNIQUE,[fcreated] VARCHAR (19),[flastused] VARCHAR (19));"},
    // Standard cameras (RTSP / ONVIF) that join the device tree; the
    // password is kept like VDDev's, as the camera's login needs it.
    {"VDCamSource",
     "CREATE TABLE VDCamSource ([Id] INTEGER PRIMARY KEY,[guid] VARCHAR (38) UNIQUE,[name] VARCHAR (50),[url] "
     "VARCHAR (512),[suburl] VARCHAR (512),[user] VARCHAR (64),[pass] VARCHAR (64),[transport] INTEGER,[always] "
     "INTEGER,[onvif] VARCHAR (512),[profiles] VARCHAR (200));"},
};

tGUID randomGuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw tDbError(SQLITE_ERROR, "no random source for a GUID");
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  tGUID g;
  g.D1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.D3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

}  // namespace

tDbConn::tDbConn(const std::string& file, std::string_view localIpGbk) : ffile(file) {
  // Device and platform passwords stay recoverable in the file, so nobody but
  // the server's user may read it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw tDbError(SQLITE_CANTOPEN, "cannot open " + file + ": " + std::strerror(errno));
  ::close(fd);
  const int rc = sqlite3_open_v2(file.c_str(), &sldb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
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

tDbConn::~tDbConn() {
  if (sldb) sqlite3_close(sldb);
}

void tDbConn::createSchema(std::string_view localIpGbk) {
  std::lock_guard lk(flock);
  tDbTransaction tr(*this);
  auto ensure = [this](const tTableDef& t) {
    if (tableExists(t.name)) return false;
    exec(t.create);
    return true;
  };
  auto addColumn = [this](const char* table, const char* column, const char* sql) {
    if (!columnExists(table, column)) exec(sql);
  };

  if (ensure(kSysTb)) {
    tDbStmt st(*this,
               "INSERT INTO SysTb(fguid,fcapdir,fNatBufSize,fRealNum,fPlayNum,fTrunInterval,fTrunnum,fserverport,"
               "frtspenable,frtspport,falarmSound) VALUES (?,?,30,1,16689,60,4,16687,1,554,0);");
    std::string name = utf8ToGbk("分中心服务器");
    name += localIpGbk;
    st.guid(1, randomGuid()).text(2, name).run();
  }

  ensure(kVDDev);
  addColumn("VDDev", "vdWallID", "Alter Table MAIN.[VDDev] add [vdWallID] INTEGER");
  addColumn("VDDev", "vdwndID", "Alter Table MAIN.[VDDev] add [vdwndID] INTEGER");
  addColumn("VDDev", "vdsubwndID", "Alter Table MAIN.[VDDev] add [vdsubwndID] INTEGER");

  ensure(kVDIDTOSIPID);
  addColumn("VDIDTOSIPID", "Stake", "Alter Table MAIN.[VDIDTOSIPID] add [Stake] VARCHAR (20)");
  addColumn("VDIDTOSIPID", "pointx", "Alter Table MAIN.[VDIDTOSIPID] add [pointx] VARCHAR (20)");
  addColumn("VDIDTOSIPID", "pointy", "Alter Table MAIN.[VDIDTOSIPID] add [pointy] VARCHAR (20)");

  for (const auto& t : kGroup6) ensure(t);
  // Digest (RTSP) logins: HA1 per algorithm, filled at the next password set or login.
  addColumn("VDUser", "fHa1Realm", "Alter Table MAIN.[VDUser] add [fHa1Realm] VARCHAR (64)");
  addColumn("VDUser", "fHa1Md5", "Alter Table MAIN.[VDUser] add [fHa1Md5] VARCHAR (32)");
  addColumn("VDUser", "fHa1Sha256", "Alter Table MAIN.[VDUser] add [fHa1Sha256] VARCHAR (64)");

  if (!ensure(kVDCell) && !columnExists("VDCell", "fIndex")) {
    // Every existing cell keeps its own id as display order.
    tDbTransaction rebuild(*this);
    exec(
        "Create  TABLE MAIN.[Temp_181489449]([fId] INTEGER PRIMARY KEY,[fCellID] char(38),[fparentid] "
        "INTEGER,[fIndex] INTEGER UNIQUE);");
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

  if (ensure(kTVWall)) exec("INSERT INTO TVWall(frol) values(0)");
  if (ensure(kTVWallScreen)) {
    for (int i = 0; i < 128; ++i) exec("INSERT INTO TVWallScreen(fout) values(-1)");
  }
  if (ensure(kTVWallOutputLinkSur)) {
    tDbStmt st(*this, "INSERT INTO TVWallOutputLinkSur(fout) values(?)");
    for (int n = 0; n < 128; ++n) st.reset().bind(1, n).run();
  }

  for (const auto& t : kGroup14) ensure(t);

  for (const auto& t : kLate) ensure(t);
  if (columnExists("VDSystemLog", "ftime")) exec("CREATE INDEX IF NOT EXISTS VDSystemLog_ftime ON VDSystemLog(ftime)");
  tr.Commite();
}

int32_t tDbConn::maxIdPlusOne(const char* sql) {
  std::lock_guard lk(flock);
  tDbStmt st(*this, sql);
  if (!st.step() || st.isNull(0)) return 1;
  return static_cast<int32_t>(st.i64(0) + 1);
}

int64_t tDbConn::lastInsertRowid() {
  std::lock_guard lk(flock);
  return sqlite3_last_insert_rowid(sldb);
}

int tDbConn::changes() {
  std::lock_guard lk(flock);
  return sqlite3_changes(sldb);
}

// --- date-time text --------------------------------------------------------------------

namespace {
constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 as a day count from 1899-12-30
constexpr double kMinDay = -693593.0;     // 0001-01-01
constexpr double kMaxDay = 2958465.0;     // 9999-12-31

// Days since 1970-01-01 <-> civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

std::string dbDateTimeText(double t) {
  if (!std::isfinite(t)) t = 0;
  t = std::clamp(t, kMinDay, kMaxDay + 86399.0 / 86400.0);
  // The whole part is the day, the fraction (of its absolute value) the time.
  int64_t day;
  int64_t secs;
  if (t >= 0) {
    const auto total = static_cast<int64_t>(std::floor(t * 86400.0 + 0.5));
    day = total / 86400;
    secs = total % 86400;
  } else {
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
  const std::string txt(s.substr(0, 32));
  const int n = std::sscanf(txt.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se);
  if (n < 3 || y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) return 0;
  if (n < 6) h = mi = se = 0;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return 0;
  const double day =
      static_cast<double>(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kUnixEpochDay);
  const double frac = (h * 3600 + mi * 60 + se) / 86400.0;
  return day >= 0 ? day + frac : day - frac;
}

void dbLogError(std::string_view what, const char* message) noexcept {
  try {
    std::string line(what);
    line += ": ";
    line += message ? message : "";
    logError(line, false);
  } catch (...) {
  }
}
