/*
 * Builds immutable catalog trees from the database or from device-layer cell trees, under the
 * shared depth and cell-count limits, and keeps the published snapshot behind a mutex. Both
 * builders fill mutable tCell nodes, which become const through tCellPtr once returned. The store
 * swaps in a whole snapshot, and readers copy the shared_ptr under the same lock, then walk the
 * tree without it.
 */
#include "sip/catalog/CatalogTree.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "core/ClientDb.h"
#include "devices/CellStore.h"
#include "devices/PlatCell.h"

namespace catalog {

const tCell* tCell::getcell(int32_t id) const {
  if (fcellid == id) return this;
  for (const auto& s : fSubCells)
    if (const tCell* f = s->getcell(id)) return f;
  return nullptr;
}

size_t tCell::count() const {
  size_t n = 1;
  for (const auto& s : fSubCells) n += s->count();
  return n;
}

std::string cellRegionId(int32_t cellid) {
  char b[32];
  // %.6d pads to at least six digits, so id 42 ends in 000042. An id of seven or more digits makes
  // the text longer, and a negative id adds a minus sign.
  std::snprintf(b, sizeof b, "252000001199%.6d", cellid);
  return b;
}

std::string cellName(std::string_view gbk) {
  // The text is cut to 32 bytes first, then at the first zero byte. Without a zero byte, find
  // returns npos and the second substr keeps all 32 bytes.
  gbk = gbk.substr(0, 32);
  return std::string(gbk.substr(0, gbk.find('\0')));
}

namespace {

struct tDbLoad {
  tCellStore db;
  std::unordered_set<int32_t> seen;  // ids already placed: a parent-id cycle ends there
  size_t cells = 1;                  // the root
  bool truncated = false;

  std::shared_ptr<tCell> load(int32_t id, int32_t parentid, const std::string& name, int depth) {
    auto c = std::make_shared<tCell>();
    c->fcellid = id;
    c->fparentid = parentid;
    c->fname = cellName(name);
    for (const auto& cam : db.getcallcam(id)) c->fcams.push_back(tPoint{cam.fguid, cam.fport});
    for (const auto& row : db.getcall(id)) {
      // A row that breaks a limit is skipped, not the whole loop, so later siblings still load
      // while room remains. Because of short-circuit order, an id is marked seen only when the
      // depth and count limits allow it.
      if (depth + 1 > kMaxDepth || cells >= kMaxCells || !seen.insert(row.fid).second) {
        truncated = true;
        continue;
      }
      ++cells;
      c->fSubCells.push_back(load(row.fid, row.fparentid, row.fname, depth + 1));
    }
    return c;
  }
};

std::shared_ptr<tCell> copyPlat(const tPlatCell& p, int depth, size_t& cells) {
  auto c = std::make_shared<tCell>();
  c->fcellid = p.fcellid;
  c->fparentid = p.fparentid;
  c->fname = cellName(std::string_view(p.fname, sizeof p.fname));
  for (const auto& pt : p.fcams) c->fcams.push_back(tPoint{pt.fguid, pt.fport});
  for (const auto& pt : p.fIOin) c->fIOin.push_back(tPoint{pt.fguid, pt.fport});
  for (const auto& pt : p.fIOOut) c->fIOOut.push_back(tPoint{pt.fguid, pt.fport});
  for (size_t i = 0; i < p.fSubCells.size(); ++i) {
    const tPlatCell* s = p.subcell(i);
    // Unlike the database load, this keeps no seen set. A null sub-cell or a reached limit drops
    // only that branch, and the loop goes on with the next sub-cell.
    if (!s || depth + 1 > kMaxDepth || cells >= kMaxCells) continue;
    ++cells;
    c->fSubCells.push_back(copyPlat(*s, depth + 1, cells));
  }
  return c;
}

}  // namespace

tCellPtr loadFromDb(tClientDb& db, bool* truncated) {
  // seen starts with 0, so a row that names the root's id as its own is treated as a cycle and
  // never loaded again.
  tDbLoad l{tCellStore(db.conn()), {0}};
  auto root = l.load(0, 0, {}, 0);
  if (truncated) *truncated = l.truncated;
  return root;
}

tCellPtr fromPlatCell(const tPlatCell* cell) {
  if (!cell) return nullptr;
  size_t cells = 1;
  return copyPlat(*cell, 0, cells);
}

tSnapshotPtr tCatalogStore::current() const {
  std::lock_guard g(fmu);
  return fcur;
}

void tCatalogStore::publish(tSnapshotPtr s) {
  // A null argument is replaced by an empty snapshot. Since fcur also starts non-null, current()
  // never returns null.
  if (!s) s = std::make_shared<const tSnapshot>();
  std::lock_guard g(fmu);
  fcur.swap(s);
  // The old snapshot is released outside the lock when s goes.
}

}  // namespace catalog
