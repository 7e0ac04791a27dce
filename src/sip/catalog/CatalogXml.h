// The catalog documents pushed to a superior platform: the root document,
// then per region with sub-regions a region document, and per region
// without sub-regions its cameras in pages of 10, depth-first.
//
// Each document is the gb2312 declaration line followed by the XML in its
// readable form (one element per line, indented by a tab, "\n" line ends,
// empty elements written as start and end tag). Names go in as the GBK
// bytes they are stored in, so the whole text is GBK, as the declaration
// says. Values holding <, > or & are escaped; nothing else changes.
//
// Pure functions, any thread: the device tree is read through the lookup.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogTree.h"

namespace catalog {

inline constexpr std::string_view kGb2312Decl = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n";
inline constexpr size_t kCamerasPerPage = 10;

// Local time as yyyymmddThhmmssZ.
std::string sipTimeText(std::time_t t);

// The root document: Parent = parentSipId, the fixed counts 1, and one
// Item per sub-cell of the local root.
std::string rootDocument(std::string_view parentSipId, const tCell& root);

// The region document of a cell with sub-cells (its sub-cells as items).
std::string regionDocument(const tCell& cell);

// The camera documents of a cell: cameras whose device or channel is
// missing are left out and the listing goes on; the pages hold the
// resolved cameras, 10 a page, and TotalSubNum counts them. No camera, no
// document.
std::vector<std::string> cameraDocuments(const tCell& cell, const tCatalogLookup& lookup, std::string_view updateTime);

// A cell and its subtree: a cell with sub-cells gives its region document,
// then each sub-cell's documents in order; a cell without sub-cells gives
// its camera documents.
void getcellxml(const tCell& cell, const tCatalogLookup& lookup, std::string_view updateTime,
                std::vector<std::string>& out);

// Everything the catalog push sends, in order: the root document, then the
// documents of every top-level region of the local catalog (catalog mode
// 8) or of the catalog of every top-level node that delivered one.
std::vector<std::string> getputnodecatlog(const tSnapshot& snap, std::string_view parentSipId,
                                          const tCatalogLookup& lookup, std::string_view updateTime);

// The answer to a platform's catalog query (ItemList) for `address`: the
// root when it is this server's SIP id, else the region whose id is the
// last 6 digits. A region with cameras lists its cameras (those whose
// device and channel exist), otherwise its sub-regions; one with neither
// gets an empty list. No paging: FromIndex 1, ToIndex the total. Nothing
// when the address is empty, does not end in 6 digits or names no region
// (the request handling answers 400 then). The body starts with the plain
// declaration line.
std::optional<std::string> itemListBody(const tCell& root, std::string_view address, std::string_view ownSipId,
                                        const tCatalogLookup& lookup, std::string_view updateTime);

}  // namespace catalog
