// The two walks of the catalog that fill the SIP-id tables, behind the
// console's "更新SIPID" and "检查SIPID".
//
// Both walk the tree depth-first with a path text: a region with
// sub-regions passes "path~name" to each of them and lists none of its own
// cameras; a region without sub-regions lists each camera whose device and
// channel exist, as "path-channel name" with its VDID. Rows are written
// with bound statements inside one transaction, so a failing write leaves
// the table as it was.
//
// Threads: any thread but an I/O worker (they write the database); throw
// tDbError.
#pragma once

#include <cstddef>

#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogTree.h"

class tClientDb;

namespace catalog {

// Empties VDIDTOSIPID, then stores (name, VDID, SIP id) for every camera:
// the SIP id of the text file, else the one in force (lookup.sipRow). Returns the number of rows written.
size_t iniVidSipID(tClientDb& db, const tCell& root, const tCatalogLookup& lookup);

// Empties CHECKVDIDTOSIPID, then stores (name, VDID, SIP id from the
// database mapping) for every camera. Returns the number of cameras that
// have no SIP id.
size_t checkVidSipID(tClientDb& db, const tCell& root, const tCatalogLookup& lookup);

}  // namespace catalog
