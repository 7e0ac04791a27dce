/*
 * Stores the SysTb settings, appends system records and system log rows, and answers a log search
 * with a wire buffer. The buffer holds the command, then the query echoed with its row count, then
 * one encoded record per row. Each statement runs with the connection's lock held.
 */
#include "core/SysStore.h"

bool tSysStore::getsystem(tclientinfo& info) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "select fguid,fcapdir,fNatBufSize,fRealNum,fPlayNum,fTrunInterval,fTrunnum,fserverport,frtspenable,"
             "frtspport,falarmsound FROM SysTb");
  // No row: false, and info is left unchanged.
  if (!st.step()) return false;
  info.fguid = dbGuidFrom(st.str(0));
  info.fcapdir = std::string(st.str(1));
  uint16_t* const f[] = {&info.fNatBufSize, &info.fRealNum,    &info.fPlayNum,  &info.fTrunInterval, &info.fTrunnum,
                         &info.fserverport, &info.frtspenable, &info.frtspport, &info.falarmsound};
  // Columns 2..10 fill the nine fields in array order; each value is cut to 16 bits, so 70000
  // would read as 4464.
  for (int i = 0; i < 9; ++i) *f[i] = static_cast<uint16_t>(st.i64(2 + i));
  return true;
}

bool tSysStore::UPdatesystem(const tclientinfo& info) {
  auto lk = fdb.lock();
  // No where clause: every row of SysTb is updated.
  tDbStmt st(fdb,
             "update SysTb set fcapdir=?,fNatBufSize=?,fRealNum=?,fPlayNum=?,fTrunInterval=?,fTrunnum=?,"
             "fserverport=?,frtspenable=?,frtspport=?,falarmSound=?");
  st.text(1, info.fcapdir);
  const uint16_t f[] = {info.fNatBufSize, info.fRealNum,    info.fPlayNum,  info.fTrunInterval, info.fTrunnum,
                        info.fserverport, info.frtspenable, info.frtspport, info.falarmsound};
  // Parameters 2..11 take the fields in the same order as the columns above.
  for (int i = 0; i < 9; ++i) st.bind(2 + i, f[i]);
  st.run();
  return true;
}

void tSysStore::insertsysrecord(std::string_view text, double time) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "insert into VDSysRecord(ftime,fdata) values(?,?)").text(1, dbDateTimeText(time)).text(2, text).run();
}

void tSysStore::insertSystemLog(const tVDDevRecord& r) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "insert into VDSystemLog(fguid,ftime,fdevtype,fport,fctrltype,flogtype,fdata) values(?,?,?,?,?,?,?)")
      .guid(1, r.fguid)
      .text(2, dbDateTimeText(r.ftime))
      .bind(3, r.fdevtype)
      .bind(4, r.fport)
      .bind(5, r.fctrltype)
      .bind(6, r.flogtype)
      .bind(7, r.fdata)
      .run();
}

bool tSysStore::insertSystemLogs(const std::vector<tVDDevRecord>& recs) noexcept {
  if (recs.empty()) return true;
  // All rows go in one transaction, committed only after every insert; the result is what dbTry
  // returns.
  return dbTry("insertSystemLogs", [&] {
    tDbTransaction tr(fdb);
    for (const auto& r : recs) insertSystemLog(r);
    tr.Commite();
  });
}

std::vector<uint8_t> tSysStore::GetVDDevRecord(const tRemoteCtrl& cmd, const tsearchlog& query) {
  std::vector<tVDDevRecord> rows;
  {
    // Lock held only while rows are read; encoding below runs without it.
    auto lk = fdb.lock();
    // The time texts sort like the times they stand for.
    tDbStmt st(fdb, "select * from VDSystemLog where   ftime>=? and ftime<=? limit ?");
    // Both ends inclusive, at most kMaxLogRows rows.
    st.text(1, dbDateTimeText(query.fbt)).text(2, dbDateTimeText(query.fet)).bind(3, kMaxLogRows);
    while (st.step()) {
      tVDDevRecord r{};
      r.fguid = dbGuidFrom(st.txt("fguid"));
      r.ftime = dbTextDateTime(st.txt("ftime"));
      r.fport = static_cast<int16_t>(st.num("fport"));
      r.fctrltype = static_cast<int16_t>(st.num("fctrltype"));
      r.fdata = static_cast<int16_t>(st.num("fdata"));
      // Device and log type come from the query, not from the row.
      r.fdevtype = static_cast<int16_t>(query.fdevtype);
      r.flogtype = static_cast<int16_t>(query.flogtype);
      rows.push_back(r);
    }
  }
  tsearchlog echo = query;
  echo.flogcount = static_cast<int32_t>(rows.size());
  // An empty answer carries log type 0.
  if (rows.empty()) echo.flogtype = 0;
  // Example: 3 rows need tRemoteCtrl::kSize + tsearchlog::kSize + 3 * tVDDevRecord::kSize bytes.
  std::vector<uint8_t> out(tRemoteCtrl::kSize + tsearchlog::kSize + tVDDevRecord::kSize * rows.size());
  wireEncode(cmd, out.data());
  wireEncode(echo, out.data() + tRemoteCtrl::kSize);
  uint8_t* p = out.data() + tRemoteCtrl::kSize + tsearchlog::kSize;
  for (const auto& r : rows) {
    wireEncode(r, p);
    p += tVDDevRecord::kSize;
  }
  return out;
}

std::optional<std::vector<uint8_t>> tSysStore::tryGetVDDevRecord(const tRemoteCtrl& cmd,
                                                                 const tsearchlog& query) noexcept {
  std::optional<std::vector<uint8_t>> out;
  // out stays empty unless GetVDDevRecord returns.
  dbTry("GetVDDevRecord", [&] { out = GetVDDevRecord(cmd, query); });
  return out;
}
