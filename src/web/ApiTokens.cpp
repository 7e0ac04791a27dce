/*
 * Issues, checks, revokes and lists API tokens, held in memory keyed by SHA-256 hex and mirrored
 * in the ApiToken table. load replaces the map from the table, and create and revoke change both
 * the map and the table. check looks a token up by its hash and records its last use in memory;
 * flushUsed later writes the marked uses. fmu guards the map and is never held during a database
 * call.
 */
#include "web/ApiTokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "core/AppBase.h"
#include "core/DbConn.h"
#include "core/Gbk.h"

namespace dozivo::web {

namespace {

// check marks a token for writing only when its last write is at least this old.
constexpr auto kUsedWriteEvery = std::chrono::minutes(1);

// Two lowercase digits per byte, high nibble first, so 0xa7 gives "a7".
std::string hex(const unsigned char* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Local time as "yyyy-mm-dd hh:MM:ss". localtime_r fills a private tm, so concurrent checks do not
// share one.
std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string apiTokenHash(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Empty when the digest fails; create refuses such a hash.
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return hex(md, n);
}

// Requires length 68, the "dzv_" mark and only lowercase hex after it, so an uppercase copy is
// rejected before any hashing.
bool apiTokenForm(std::string_view text) {
  return text.size() == kApiTokenLen && text.starts_with(kApiTokenMark) &&
         text.substr(kApiTokenMark.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool tApiTokens::load() {
  if (!fdb) return false;
  std::map<std::string, tEntry> rows;
  // Rows go into a local map first, so a failed read leaves the loaded tokens as they were.
  const bool ok = dbTry("API tokens", [&] {
    auto lk = fdb->lock();
    tDbStmt st(*fdb, "select Id,fuser,fname,fprefix,fhash,fcreated,flastused FROM ApiToken");
    while (st.step()) {
      tEntry e;
      e.t.id = st.i64(0);
      e.t.user = gbkToUtf8(st.str(1));
      e.t.name = gbkToUtf8(st.str(2));
      e.t.prefix = std::string(st.str(3));
      e.t.created = std::string(st.str(5));
      e.t.lastUsed = std::string(st.str(6));
      // Keyed by fhash; a repeated hash keeps the later row.
      rows[std::string(st.str(4))] = std::move(e);
    }
  });
  if (!ok) return false;
  std::lock_guard lk(fmu);
  fbyHash = std::move(rows);
  return true;
}

std::string tApiTokens::create(const std::string& user, const std::string& name, std::string* token, tApiToken* made) {
  if (!fdb) return "数据库不可用。";
  // The limit counts the user's tokens currently in memory.
  if (list(user).size() >= kMaxApiTokensPerUser)
    return "每个用户最多" + std::to_string(kMaxApiTokensPerUser) + "个令牌。";
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return "无法生成令牌。";
  // 32 random bytes give 64 hex digits after the mark, 68 characters in all.
  std::string text = std::string(kApiTokenMark) + hex(b, sizeof b);
  tEntry e;
  e.t.user = user;
  e.t.name = name;
  // The mark and the first six hex digits, ten characters.
  e.t.prefix = text.substr(0, kApiTokenMark.size() + 6);
  e.t.created = nowText();
  const std::string h = apiTokenHash(text);
  if (h.empty()) return "无法生成令牌。";
  const bool ok = dbTry("API token", [&] {
    auto lk = fdb->lock();
    tDbStmt(*fdb, "insert into ApiToken(fuser,fname,fprefix,fhash,fcreated,flastused) values(?,?,?,?,?,'')")
        .text(1, utf8ToGbk(user))
        .text(2, utf8ToGbk(name))
        .text(3, e.t.prefix)
        .text(4, h)
        .text(5, e.t.created)
        .run();
    // Read inside the callback, under the connection's lock, right after the insert.
    e.t.id = fdb->lastInsertRowid();
  });
  if (!ok) return "保存令牌失败。";
  if (made) *made = e.t;
  {
    std::lock_guard lk(fmu);
    // Entered in memory only after the row is stored.
    fbyHash[h] = std::move(e);
  }
  *token = std::move(text);
  return {};
}

bool tApiTokens::revoke(const std::string& user, int64_t id, bool anyUser, tApiToken* gone) {
  std::string hash;
  {
    std::lock_guard lk(fmu);
    for (const auto& [h, e] : fbyHash)
      if (e.t.id == id && (anyUser || e.t.user == user)) {
        hash = h;
        if (gone) *gone = e.t;
      }
  }
  // With no match or no database, nothing is removed.
  if (hash.empty() || !fdb) return false;
  // Out of memory first: the token stops at once even if the write fails.
  {
    std::lock_guard lk(fmu);
    fbyHash.erase(hash);
  }
  // Returns the delete's outcome; the memory entry is already gone either way.
  return dbTry("API token", [&] {
    auto lk = fdb->lock();
    tDbStmt(*fdb, "delete from ApiToken where Id=?").bind(1, id).run();
  });
}

std::optional<std::string> tApiTokens::check(std::string_view token) {
  // The form check comes first, so malformed text is never hashed.
  if (!apiTokenForm(token)) return std::nullopt;
  const std::string h = apiTokenHash(token);
  std::lock_guard lk(fmu);
  auto it = fbyHash.find(h);
  if (it == fbyHash.end()) return std::nullopt;
  it->second.t.lastUsed = nowText();
  // lastUsed always moves in memory, but the entry is marked only once a minute has passed since
  // its last write.
  if (std::chrono::steady_clock::now() - it->second.written >= kUsedWriteEvery) it->second.dirty = true;
  return it->second.t.user;
}

std::vector<tApiToken> tApiTokens::list(const std::string& user) const {
  std::vector<tApiToken> out;
  std::lock_guard lk(fmu);
  for (const auto& [h, e] : fbyHash)
    if (user.empty() || e.t.user == user) out.push_back(e.t);
  // Map order is by hash, so the list is re-sorted by id.
  std::sort(out.begin(), out.end(), [](const tApiToken& a, const tApiToken& b) { return a.id < b.id; });
  return out;
}

bool tApiTokens::dirty() const {
  std::lock_guard lk(fmu);
  for (const auto& [h, e] : fbyHash)
    if (e.dirty) return true;
  return false;
}

void tApiTokens::flushUsed() {
  std::vector<std::pair<int64_t, std::string>> used;
  {
    std::lock_guard lk(fmu);
    const auto now = std::chrono::steady_clock::now();
    // Entries are marked written before the database call, so a failed write is not repeated until
    // a later check marks them again.
    for (auto& [h, e] : fbyHash)
      if (e.dirty) {
        e.dirty = false;
        e.written = now;
        used.emplace_back(e.t.id, e.t.lastUsed);
      }
  }
  if (used.empty() || !fdb) return;
  dbTry("API token", [&] {
    auto lk = fdb->lock();
    tDbStmt st(*fdb, "update ApiToken set flastused=? where Id=?");
    // One prepared update, reset for each entry.
    for (const auto& [id, at] : used) st.reset().text(1, at).bind(2, id).run();
  });
}

}  // namespace dozivo::web
