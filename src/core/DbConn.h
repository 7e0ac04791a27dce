// The one connection to the configuration database DozivoDb.dat (SQLite):
// opening the file, the schema and its upgrade, statements, transactions.
// The stores of the modules (core/UserStore.h, core/SysStore.h,
// core/MapStore.h, devices/NodeStore.h, devices/CellStore.h,
// sip/SipStore.h, tvwall/WallStore.h) run their queries over it; each takes
// the connection by reference and owns nothing.
//
// Threads: every operation may be called from any thread. Each store
// operation takes the connection's lock (recursive) for its whole duration; a
// tDbTransaction holds the same lock from begin to commit/rollback, so
// statements of other threads never land inside it.
//
// Values are always bound, never spliced into SQL. Texts are GBK bytes, as the
// records and files of the original program hold them: they are bound and
// read back byte for byte (no UTF-8 conversion here). Texts read into
// fixed-width record fields are cut at a GBK character boundary.
//
// Errors: operations throw tDbError (with SQLite's message) after releasing the
// lock. Callers on network, session or log threads must not let it escape:
// wrap the call in dbTry() or use the noexcept operations
// (tTreeStore::ReplaceNatNvs, tSysStore::insertSystemLogs,
// tSysStore::tryGetVDDevRecord).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/VDDefs.h"

struct sqlite3;
struct sqlite3_stmt;

class tDbError : public std::runtime_error {
 public:
  tDbError(int code, const std::string& msg) : std::runtime_error(msg), fcode(code) {}
  int code() const noexcept { return fcode; }

 private:
  int fcode;
};

class tDbConn;

// A transaction that holds the database lock from construction to Commite()
// or destruction. Destroyed without Commite() (an exception, an early return)
// it rolls back. Nested transactions on the same thread become savepoints:
// an inner rollback undoes only its own part; the outermost commit writes.
class tDbTransaction {
 public:
  explicit tDbTransaction(tDbConn& db);
  ~tDbTransaction();
  tDbTransaction(const tDbTransaction&) = delete;
  tDbTransaction& operator=(const tDbTransaction&) = delete;

  // Commits (outermost) or releases the savepoint (nested). Throws tDbError;
  // the transaction is rolled back by the destructor then.
  void Commite();

 private:
  tDbConn& fdb;
  std::unique_lock<std::recursive_mutex> flk;
  int flevel;
  bool fdone = false;
};

class tDbConn {
 public:
  // Opens (or creates with mode 0600) `file` and brings the schema up to date.
  // localIpGbk: the announced address; a new file names the server
  // "分中心服务器" + this address. Throws tDbError.
  tDbConn(const std::string& file, std::string_view localIpGbk);
  ~tDbConn();
  tDbConn(const tDbConn&) = delete;
  tDbConn& operator=(const tDbConn&) = delete;

  const std::string& fileName() const { return ffile; }

  tDbTransaction BeginTransaction() { return tDbTransaction(*this); }
  // True while the connection is inside a transaction.
  bool IsCommite();

  // --- for the stores ------------------------------------------------------
  // The lock every operation holds for its whole duration.
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(flock); }
  // Runs a statement without parameters. Throws tDbError.
  void exec(const char* sql);
  // Key of the row the last INSERT added; rows the last statement changed.
  int64_t lastInsertRowid();
  int changes();
  // The single value of `sql` (a max(fId) query) + 1; 1 when NULL or no row.
  int32_t maxIdPlusOne(const char* sql);
  // Throws tDbError with the connection's message for SQLite result rc.
  [[noreturn]] void fail(int rc);

 private:
  friend class tDbTransaction;
  friend class tDbStmt;
  void createSchema(std::string_view localIpGbk);
  bool tableExists(std::string_view table);
  bool columnExists(std::string_view table, std::string_view column);

  std::string ffile;
  sqlite3* sldb = nullptr;
  std::recursive_mutex flock;
  int fBeginTransaction = 0;  // nesting depth of open tDbTransactions
};

// A prepared statement on the connection; the caller holds the lock.
class tDbStmt {
 public:
  tDbStmt(tDbConn& db, const char* sql);
  ~tDbStmt();
  tDbStmt(const tDbStmt&) = delete;
  tDbStmt& operator=(const tDbStmt&) = delete;

  tDbStmt& bind(int i, int64_t v);
  // Texts are bound as their bytes (GBK), never converted.
  tDbStmt& text(int i, std::string_view v);
  tDbStmt& guid(int i, const tGUID& g);
  template <size_t N>
  tDbStmt& field(int i, const char (&f)[N]) {
    return text(i, std::string_view(f, strnlen(f, N)));
  }

  // Steps once; true when a row is ready.
  bool step();
  void run();
  tDbStmt& reset();

  int64_t i64(int c) const;
  int32_t i32(int c) const { return static_cast<int32_t>(i64(c)); }
  std::string_view str(int c) const;
  bool isNull(int c) const;

  // Column index by name (-1 when the row has no such column).
  int col(std::string_view name);
  int64_t num(std::string_view name);
  std::string_view txt(std::string_view name);

 private:
  void check(int rc);

  tDbConn& fdb;
  sqlite3_stmt* fst = nullptr;
  std::unordered_map<std::string, int> fcols;
};

// Column texts go into record fields cut at a GBK character boundary; an
// embedded NUL ends the text, as it would in the field.
template <size_t N>
void dbPutField(char (&dst)[N], std::string_view src) {
  src = src.substr(0, std::min(src.size(), src.find('\0')));
  if (src.empty()) {
    std::memset(dst, 0, N);  // a NULL column has no data pointer at all
    return;
  }
  setFieldText(dst, src);
}

// A text that is not a braced GUID gives the null GUID.
tGUID dbGuidFrom(std::string_view s);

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
