/*
 * Builds the framed replies for recordings a node serves itself. A search answer is the query's
 * own command record, a 32-bit count in native byte order, the encoded records and one trailing
 * zero byte. A replay-start reply is the command record followed by one full file record.
 */
#include "devices/OwnReplay.h"

#include <algorithm>
#include <cstring>

std::vector<uint8_t> ownSearchAnswer(const tRemoteCtrl& query, const std::vector<tOwnRecording>& found) {
  // fdevtype 0 selects full tVDPlayFileinfo records; any other value gives the found-file form.
  const bool full = query.fdevtype == 0;
  const size_t count = std::min(found.size(), kMaxOwnRecordings);
  // Example: three found recordings in the full form need tRemoteCtrl::kSize + 4 + 3 ×
  // tVDPlayFileinfo::kSize + 1 bytes.
  const size_t rec = full ? tVDPlayFileinfo::kSize : tVDPlayFileinfox::kSize;
  // Command record, count, records, and the spare byte the answers end with.
  std::vector<uint8_t> out(tRemoteCtrl::kSize + 4 + count * rec + 1);
  wireEncode(query, out.data());
  const auto n = static_cast<uint32_t>(count);
  std::memcpy(out.data() + tRemoteCtrl::kSize, &n, 4);
  uint8_t* p = out.data() + tRemoteCtrl::kSize + 4;
  for (size_t i = 0; i < count; ++i, p += rec) {
    const tOwnRecording& f = found[i];
    if (full) {
      tVDPlayFileinfo r{};
      r.fVDFileFlag.fguid = query.fguid;
      r.fVDFileFlag.fport = static_cast<uint16_t>(query.fport);
      r.fVDFileFlag.fbegintime = f.begin;
      r.fVDFileFlag.fendtime = f.end;
      // Sizes are clamped to the field's range instead of wrapping when cast.
      r.fVDFileFlag.fsize = static_cast<int64_t>(std::min<uint64_t>(f.bytes, INT64_MAX));
      r.ffileindx = static_cast<uint32_t>(i);
      r.fother = 255;
      // At most one byte less than the field is copied into a zero-initialised record, so the name
      // always keeps a terminating zero.
      std::memcpy(reinterpret_cast<char*>(r.fVDFileFlag.fRcdPoint), f.name.data(),
                  std::min(f.name.size(), sizeof r.fVDFileFlag.fRcdPoint - 1));
      wireEncode(r, p);
    } else {
      tVDPlayFileinfox r{};
      r.fguid = query.fguid;
      r.fport = static_cast<uint16_t>(query.fport);
      r.struStartTime = f.begin;
      r.struStopTime = f.end;
      r.dwFileSize = static_cast<uint32_t>(std::min<uint64_t>(f.bytes, UINT32_MAX));
      r.dwFileIndex = static_cast<uint32_t>(i);
      std::memcpy(r.sFileName, f.name.data(), std::min(f.name.size(), sizeof r.sFileName - 1));
      wireEncode(r, p);
    }
  }
  return out;
}

std::vector<uint8_t> ownPlaypointReply(const tRemoteCtrl& cmd, const tVDPlayFileinfo& file) {
  std::vector<uint8_t> out(tRemoteCtrl::kSize + tVDPlayFileinfo::kSize);
  wireEncode(cmd, out.data());
  wireEncode(file, out.data() + tRemoteCtrl::kSize);
  return out;
}
