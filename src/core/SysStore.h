// The settings row (SysTb), the system records (VDSysRecord) and the system
// log with its query (VDSystemLog), over the one database connection.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"

class tSysStore {
 public:
  // Over this many rows the log query stops: the whole reply (command record,
  // query, records) fits one frame of a receiver that takes 1 MiB with its
  // 24 bytes of framing, and so also the send bound. (The 16-bit count alone
  // would allow 65535 rows, 3 MiB, which such receivers drop.)
  static constexpr int kMaxLogRows = int((cnMB - 24 - tRemoteCtrl::kSize - tsearchlog::kSize) / tVDDevRecord::kSize);
  static_assert(kMaxLogRows == 21842);

  explicit tSysStore(tDbConn& db) : fdb(db) {}

  bool getsystem(tclientinfo& info);
  bool UPdatesystem(const tclientinfo& info);

  void insertsysrecord(std::string_view text, double time);
  void insertSystemLog(const tVDDevRecord& rec);
  // Stores a batch in one transaction (the log writer's sink). Never throws.
  bool insertSystemLogs(const std::vector<tVDDevRecord>& recs) noexcept;
  // Reply to a log query: the command record, the query with flogcount = n,
  // then n records (at most kMaxLogRows) whose time lies in [fbt, fet].
  std::vector<uint8_t> GetVDDevRecord(const tRemoteCtrl& cmd, const tsearchlog& query);
  // Same, logging the error and returning nothing instead of throwing.
  std::optional<std::vector<uint8_t>> tryGetVDDevRecord(const tRemoteCtrl& cmd, const tsearchlog& query) noexcept;

 private:
  tDbConn& fdb;
};
