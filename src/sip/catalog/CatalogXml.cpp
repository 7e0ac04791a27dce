/*
 * Builds the catalog documents pushed to a superior platform and the ItemList answer to a catalog
 * query, with pugixml and the xml helpers. getputnodecatlog starts with rootDocument, then
 * getcellxml recurses: a cell with sub-cells yields a regionDocument, and a leaf cell yields
 * cameraDocuments pages. Cameras are resolved through the lookup to a channel plus an optional
 * SIP-id row. Cameras that cannot be resolved are dropped, and the listing continues.
 */
#include "sip/catalog/CatalogXml.h"

#include "core/VDHelpers.h"
#include "sip/catalog/XmlText.h"

namespace catalog {

namespace {

using xml::add;

// A fresh document with the root `Action` and its first child `Variable`.
pugi::xml_node startDocument(pugi::xml_document& doc) {
  auto root = doc.append_child("Action");
  add(root, "Variable", "Catalog");
  return root;
}

std::string finish(const pugi::xml_document& doc) {
  return xml::readable(doc, kGb2312Decl);
}

void regionItem(pugi::xml_node list, const tCell& sub) {
  auto item = list.append_child("Item");
  add(item, "Name", sub.fname);
  // The address of a region comes from its cell id through cellRegionId, not from the SIP-id
  // table.
  add(item, "Address", cellRegionId(sub.fcellid));
  add(item, "ResType", "0");
  add(item, "ResSubType", "1");
  add(item, "OperateType", "ADD");
}

struct tResolved {
  tChannelInfo ch;
  std::optional<tSipRow> row;
  std::string vdid;
};

void cameraItem(pugi::xml_node list, const tResolved& r, std::string_view updateTime) {
  // A row field is used only when the row exists and that field is non-empty. A row with an empty
  // pointx still gives "0.00000".
  const auto orDefault = [](const std::optional<tSipRow>& row, std::string tSipRow::*f, const char* def) {
    return row && !((*row).*f).empty() ? (*row).*f : std::string(def);
  };
  auto item = list.append_child("Item");
  add(item, "Name", r.ch.name);
  // A camera without a SIP id is addressed by its VDID.
  add(item, "Address", orDefault(r.row, &tSipRow::sipId, r.vdid.c_str()));
  add(item, "Longitude", orDefault(r.row, &tSipRow::pointx, "0.00000"));
  add(item, "Latitude", orDefault(r.row, &tSipRow::pointy, "0.00000"));
  add(item, "PileNo", orDefault(r.row, &tSipRow::stake, "-1"));
  add(item, "ResType", "1");
  add(item, "ResSubType", "0");
  add(item, "Privilege", "%02");
  add(item, "Status", r.ch.lost ? "1" : "0");
  add(item, "Elevation", "523");
  add(item, "Roadway", "10");
  add(item, "AreaNo", "1");
  add(item, "OperateType", "ADD");
  add(item, "UpdateTime", updateTime);
}

}  // namespace

std::string sipTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  // localtime_r uses the process time zone. The trailing Z is only literal text in the format.
  std::strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
  return b;
}

std::string rootDocument(std::string_view parentSipId, const tCell& root) {
  pugi::xml_document doc;
  auto a = startDocument(doc);
  add(a, "Parent", parentSipId);
  // The three counts stay 1, however many Items the SubList holds.
  add(a, "TotalSubNum", "1");
  add(a, "TotalOnlineSubNum", "1");
  add(a, "SubNum", "1");
  auto list = a.append_child("SubList");
  for (const auto& s : root.fSubCells) regionItem(list, *s);
  return finish(doc);
}

std::string regionDocument(const tCell& cell) {
  const std::string n = std::to_string(cell.fSubCells.size());
  pugi::xml_document doc;
  auto a = startDocument(doc);
  add(a, "Parent", cellRegionId(cell.fcellid));
  add(a, "TotalSubNum", n);
  add(a, "TotalOnlineSubNum", n);
  add(a, "SubNum", n);
  auto list = a.append_child("SubList");
  for (const auto& s : cell.fSubCells) regionItem(list, *s);
  return finish(doc);
}

std::vector<std::string> cameraDocuments(const tCell& cell, const tCatalogLookup& lookup, std::string_view updateTime) {
  std::vector<tResolved> cams;
  cams.reserve(cell.fcams.size());
  for (const auto& p : cell.fcams) {
    auto ch = lookup.channel(p.fguid, p.fport);
    if (!ch) continue;  // device or channel missing: left out, the rest still listed
    // The VDID is built from the device GUID and port that channel() reports, which may be the
    // owning device's GUID rather than the catalog point's.
    tResolved r{std::move(*ch), std::nullopt, {}};
    r.vdid = makeVDID(r.ch.devguid, r.ch.fport);
    r.row = lookup.sipRow(r.vdid);
    cams.push_back(std::move(r));
  }
  std::vector<std::string> out;
  // TotalSubNum counts every resolved camera of the cell, while SubNum counts only those on its
  // page. For example, 23 cameras give pages of 10, 10 and 3, each with a total of 23.
  const std::string total = std::to_string(cams.size());
  for (size_t i = 0; i < cams.size(); i += kCamerasPerPage) {
    const size_t n = std::min(kCamerasPerPage, cams.size() - i);
    pugi::xml_document doc;
    auto a = startDocument(doc);
    add(a, "Parent", cellRegionId(cell.fcellid));
    add(a, "TotalSubNum", total);
    add(a, "TotalOnlineSubNum", total);
    add(a, "SubNum", std::to_string(n));
    auto list = a.append_child("SubList");
    for (size_t k = i; k < i + n; ++k) cameraItem(list, cams[k], updateTime);
    out.push_back(finish(doc));
  }
  return out;
}

void getcellxml(const tCell& cell, const tCatalogLookup& lookup, std::string_view updateTime,
                std::vector<std::string>& out) {
  if (cell.fSubCells.empty()) {
    for (auto& d : cameraDocuments(cell, lookup, updateTime)) out.push_back(std::move(d));
    return;
  }
  out.push_back(regionDocument(cell));
  for (const auto& s : cell.fSubCells) getcellxml(*s, lookup, updateTime, out);
}

std::vector<std::string> getputnodecatlog(const tSnapshot& snap, std::string_view parentSipId,
                                          const tCatalogLookup& lookup, std::string_view updateTime) {
  // Used when the snapshot has no root. The root document then has an empty SubList, and mode 8
  // adds nothing.
  static const tCell kEmpty{0};
  const tCell& root = snap.root ? *snap.root : kEmpty;
  std::vector<std::string> out{rootDocument(parentSipId, root)};
  // Mode 8 expands the local root's regions. Any other mode expands the node catalogs and skips
  // null entries, so local regions appear only as items of the root document.
  if (snap.mode == 8) {
    for (const auto& s : root.fSubCells) getcellxml(*s, lookup, updateTime, out);
  } else {
    for (const auto& c : snap.nodeCells)
      if (c) getcellxml(*c, lookup, updateTime, out);
  }
  return out;
}

std::optional<std::string> itemListBody(const tCell& root, std::string_view address, std::string_view ownSipId,
                                        const tCatalogLookup& lookup, std::string_view updateTime) {
  if (address.empty()) return std::nullopt;
  const tCell* cell = nullptr;
  // The own SIP id is compared first, so it selects the root even when it ends in six digits.
  if (address == ownSipId) {
    cell = &root;
  } else {
    if (address.size() < 6) return std::nullopt;
    // Only the last six characters count: any address ending in 000042 finds cell 42, and getcell
    // returns the first depth-first match.
    const std::string_view tail = address.substr(address.size() - 6);
    int32_t id = 0;
    for (char ch : tail) {
      if (ch < '0' || ch > '9') return std::nullopt;
      id = id * 10 + (ch - '0');
    }
    cell = root.getcell(id);
  }
  if (!cell) return std::nullopt;

  pugi::xml_document doc;
  auto q = doc.append_child("Response").append_child("QueryResponse");
  add(q, "Variable", "ItemList");
  add(q, "Parent", address);
  // These count elements are created empty and filled in after the list, because n is known only
  // then.
  auto total = q.append_child("TotalSubNumber");
  auto online = q.append_child("TotalOnlineSubNumber");
  add(q, "FromIndex", "1");
  auto to = q.append_child("ToIndex");
  auto sub = q.append_child("SubNum");
  auto list = q.append_child("SubList");
  size_t n = 0;
  // A cell with cameras lists only its cameras, even if it also has sub-cells. A cell with neither
  // goes to the else branch and gets an empty list with counts of 0.
  if (!cell->fcams.empty()) {
    for (const auto& p : cell->fcams) {
      auto ch = lookup.channel(p.fguid, p.fport);
      if (!ch) continue;  // device or channel missing: left out
      auto row = lookup.sipRow(makeVDID(ch->devguid, ch->fport));
      auto item = list.append_child("Item");
      add(item, "Name", ch->name);
      // Unlike the pushed pages, there is no VDID fallback here: a camera without a row gets an
      // empty Address.
      add(item, "Address", row ? row->sipId : std::string());
      add(item, "ResType", "1");
      add(item, "ResSubType", "1");
      add(item, "Privilege", "%02");
      add(item, "Status", ch->lost ? "1" : "0");
      add(item, "Longitude", "24");
      add(item, "Latitude", "78");
      add(item, "Elevation", "523");
      add(item, "Roadway", "10");
      add(item, "PileNo", "5224");
      add(item, "AreaNo", "1");
      add(item, "UpdateTime", updateTime);
      ++n;
    }
  } else {
    for (const auto& s : cell->fSubCells) regionItem(list, *s);
    n = cell->fSubCells.size();
  }
  const std::string ns = std::to_string(n);
  for (auto node : {total, online, to, sub}) node.text().set(ns.c_str());
  return xml::readable(doc, "<?xml version=\"1.0\"?>\r\n");
}

}  // namespace catalog
