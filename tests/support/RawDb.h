// Test support: a raw SQLite handle on a database file, for building old
// files and inspecting what the server's database layer stored.
//
// DbDir: a temporary folder with its database file.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/Process.h"

namespace dztest {

// A temporary folder whose file() is, unless named, the database file.
struct DbDir : TempDir {
  DbDir() : TempDir("dzdb") {}
  using TempDir::file;
  std::string file() const { return TempDir::file("DozivoDb.dat"); }
};

// A second connection on the same file, for fixtures and checks.
class tRawDb {
 public:
  explicit tRawDb(const std::string& file) {
    if (sqlite3_open(file.c_str(), &fdb) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(fdb, 2000);
  }
  ~tRawDb() { sqlite3_close(fdb); }
  tRawDb(const tRawDb&) = delete;
  tRawDb& operator=(const tRawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(fdb, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql);
    }
  }
  // Every row, every column as raw bytes ("<null>" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(fdb, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(fdb)) + " in " + sql);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          r.emplace_back("<null>");
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          r.emplace_back(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
        }
      }
      out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }
  int count(const std::string& table) { return std::stoi(one("select count(*) from " + table)); }

 private:
  sqlite3* fdb = nullptr;
};

}  // namespace dztest
