/*
 * Fills the two SIP-id tables by walking a catalog tree and writing one row per resolved camera
 * inside a single transaction. walk builds the path text and calls the visitor only for cameras of
 * leaf regions that the lookup resolves. iniVidSipID and checkVidSipID differ only in the table
 * they rewrite, in where the SIP id comes from and in what they count.
 */
#include "sip/catalog/CatalogWalk.h"

#include <functional>

#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "devices/CellStore.h"

namespace catalog {

namespace {

using tVisit = std::function<void(const std::string& name, const std::string& vdid)>;

void walk(const tCell& cell, const std::string& path, const tCatalogLookup& lookup, const tVisit& visit) {
  if (!cell.fSubCells.empty()) {
    // The root's own name never enters the path. For a root with region A holding leaf B, B's
    // cameras get names like "~A~B-cam".
    for (const auto& s : cell.fSubCells) walk(*s, path + "~" + s->fname, lookup, visit);
    return;
  }
  for (const auto& p : cell.fcams) {
    auto ch = lookup.channel(p.fguid, p.fport);
    // An unresolved camera produces no row and is not counted by either walk.
    if (!ch) continue;
    visit(path + "-" + ch->name, makeVDID(ch->devguid, ch->fport));
  }
}

}  // namespace

size_t iniVidSipID(tClientDb& db, const tCell& root, const tCatalogLookup& lookup) {
  size_t rows = 0;
  tSipIdStore ids(db.conn());
  tDbTransaction tr(db.conn());
  ids.clearVdtosipIDinfo();
  walk(root, {}, lookup, [&](const std::string& name, const std::string& vdid) {
    // The file's SIP id first; without one the channel keeps the id in
    // force (the table is being rewritten, not the assignments).
    std::string sip = lookup.sipIdFromFile(vdid);
    if (sip.empty())
      if (auto row = lookup.sipRow(vdid)) sip = row->sipId;
    ids.setVdtosipIDinfo(vdid, name, sip);
    ++rows;
  });
  // The commit is reached only after every row has been written. A tDbError thrown by the clear or
  // by any row write skips it.
  tr.Commite();
  return rows;
}

size_t checkVidSipID(tClientDb& db, const tCell& root, const tCatalogLookup& lookup) {
  size_t missing = 0;
  tSipIdStore ids(db.conn());
  tDbTransaction tr(db.conn());
  ids.clearCheckvdtosipidinfo();
  walk(root, {}, lookup, [&](const std::string& name, const std::string& vdid) {
    auto row = lookup.sipRow(vdid);
    const std::string sip = row ? row->sipId : std::string();
    if (sip.empty()) ++missing;
    ids.checkvdtosipidinfo(vdid, name, sip);
  });
  tr.Commite();
  return missing;
}

}  // namespace catalog
