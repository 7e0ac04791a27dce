// API tokens: what a script sends as "Authorization: Bearer <token>" to
// the /api/v1 routes, acting as the console user who made it, with the
// rights that user holds at each call.
//
// A token is "dzv_" and 64 hex digits (256 random bits). It is shown once,
// when made; the database (table ApiToken) keeps its SHA-256 and its first
// characters (the prefix the list shows, to tell tokens apart). Revoking
// deletes the row. The last use is kept in memory and written at most once
// a minute per token (flushUsed), so a busy script does not write the
// database at every call.
//
// Threads: check() and list() on any thread (the table in memory, under its
// lock); load(), create(), revoke() and flushUsed() touch the database:
// the web worker only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class tDbConn;

namespace dozivo::web {

struct tApiToken {
  int64_t id = 0;
  std::string user;  // console user name, UTF-8
  std::string name;  // what the user called it
  std::string prefix;
  std::string created, lastUsed;  // "yyyy-mm-dd hh:MM:ss", lastUsed "" when never
};

inline constexpr std::string_view kApiTokenMark = "dzv_";
inline constexpr size_t kApiTokenLen = 4 + 64;
inline constexpr size_t kMaxApiTokensPerUser = 20;
inline constexpr size_t kApiTokenNameMax = 50;

// SHA-256 of the token text, as lower-case hex.
std::string apiTokenHash(std::string_view token);
// Whether text has the form of a token ("dzv_" and 64 lower-case hex).
bool apiTokenForm(std::string_view text);

class tApiTokens {
 public:
  // db null: nothing is stored and every token check fails.
  explicit tApiTokens(tDbConn* db) : fdb(db) {}

  // Worker: reads the table; false (logged) when the database failed.
  bool load();
  // Worker: a new token of user named name. The text is in `token` (shown
  // once); "" when made, else the page's message.
  std::string create(const std::string& user, const std::string& name, std::string* token, tApiToken* made);
  // Worker: deletes token id of user (any user's when anyUser); false when
  // there is no such token.
  bool revoke(const std::string& user, int64_t id, bool anyUser, tApiToken* gone);
  // Any thread: the user a token acts for; its last use counts now.
  std::optional<std::string> check(std::string_view token);
  // Any thread: the tokens of user (every user's when user is empty).
  std::vector<tApiToken> list(const std::string& user) const;
  // Any thread: last uses not written yet.
  bool dirty() const;
  // Worker: writes them.
  void flushUsed();

 private:
  struct tEntry {
    tApiToken t;
    std::chrono::steady_clock::time_point written{};
    bool dirty = false;
  };
  tDbConn* fdb;
  mutable std::mutex fmu;
  std::map<std::string, tEntry> fbyHash;
};

}  // namespace dozivo::web
