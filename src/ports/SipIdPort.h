// The catalog's SIP ids as the console sees them, offered by the SIP
// catalog: the system page's "更新SIPID" and "检查SIPID", the catalog mode,
// the SIP-id page (every channel with its SIP id and where it came from,
// and the last check's table), one channel's assignment, and the news that
// the cells or a channel's name changed. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozivo::ports {

// One channel of the device tree.
struct tSipIdRow {
  std::string vdid, name, sipId;
  // "database", "file" (VDIDTOSIPID.txt), "file-over-database" (both: the
  // file's is used), "device" (the channel's own id, a national-standard
  // device's) or "missing".
  std::string source;
};
// One row of the last "检查SIPID" (CHECKVDIDTOSIPID).
struct tSipIdCheckRow {
  std::string name, vdid, sipId;
};
// A bounded page of both lists.
struct tSipIdPage {
  size_t total = 0, offset = 0;  // channels in the tree; the first one listed
  std::vector<tSipIdRow> rows;
  size_t withSipId = 0;  // channels of the whole tree that have one
  size_t checkTotal = 0, checkMissing = 0;
  std::vector<tSipIdCheckRow> check;  // the same page of the check's rows
};

// The catalog mode: the local catalog of 区域/群组 (8) or the devices'
// catalogs (anything else, 1 by default).
struct tCatalogMode {
  uint8_t configured = 1;  // Dozivo.ini hascell
  uint8_t inUse = 1;       // what the platforms get now (1 when no local cell exists)
  size_t cameras = 0;      // cameras in the published catalog
  size_t withSipId = 0;    // ... of which have a SIP id
};

class tSipIdPort {
 public:
  virtual ~tSipIdPort() = default;
  // Worker thread: rebuilds the table from the local catalog as the
  // database holds it now (each channel keeps the SIP id in force, the
  // file's first); true when done. The assignments and the published
  // catalog follow at once.
  virtual bool update() = 0;
  // Worker thread: the number of channels without a SIP id; nullopt when
  // the check failed.
  virtual std::optional<int> check() = 0;
  // Worker thread: the cells or a channel's name changed in the database;
  // the assignments and the published catalog are rebuilt (not pushed).
  virtual void catalogChanged() = 0;
  // Worker thread: a page of the SIP-id lists (limit bounded by the
  // implementation); nullopt when the database failed.
  virtual std::optional<tSipIdPage> page(size_t offset, size_t limit) = 0;
  // Worker thread: assigns a SIP id to a channel in the database (empty:
  // removes its assignment); "" when done, else the page's message.
  virtual std::string assign(const std::string& vdid, const std::string& sipId) = 0;
  // Worker thread: the mode and its counts; setting stores it in
  // Dozivo.ini and applies it ("" when done, else the page's message).
  virtual tCatalogMode catalogMode() = 0;
  virtual std::string setCatalogMode(uint8_t mode) = 0;
};

}  // namespace dozivo::ports
