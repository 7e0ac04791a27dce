/*
 * Keeps the TV-wall scenes (channels per screen) and the big-screen scenes, loaded from the client
 * database when one is given, and answers the clients' scene sub-codes. Saving stores a scene and
 * broadcasts it as stored. Doing a scene walks its entries one by one through the decoder manager:
 * each window is cleared, then shown after a pause scheduled through the later callback, and only
 * then does the next entry start. Big-screen scenes are only renamed here and loaded through the
 * big-screen controller, after which the wall description is pushed again.
 */
#include "tvwall/TVSences.h"

#include <algorithm>
#include <cstring>

#include "core/AppBase.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"

namespace {

// Returns a zero-filled buffer: the encoded command record followed by extra bytes for the caller
// to fill.
std::vector<uint8_t> withRecord(const tRemoteCtrl& cmd, size_t extra) {
  std::vector<uint8_t> b(tRemoteCtrl::kSize + extra, 0);
  wireEncode(cmd, b.data());
  return b;
}

}  // namespace

tTVSences::tTVSences(tClientDb* db, tLater later) : flater(std::move(later)) {
  if (db) fdb.emplace(db->conn());
}

// Does nothing without a database; otherwise replaces both lists with what the database holds.
void tTVSences::initdb() {
  if (!fdb) return;
  fRDScenses = fdb->initTVSences();
  fTVWallScenses = fdb->initTVWallSences();
}

// fport bounds the entries: details beyond it are dropped and fport becomes the count kept, e.g.
// fport 4 with 6 details keeps 4. A scene with fport 0 or less is refused, and a failed database
// insert leaves the in-memory list unchanged.
bool tTVSences::insertsencse(tRDScense scene, std::vector<tRDScenseDetil> details) {
  if (scene.fport <= 0) return false;
  if (details.size() > static_cast<size_t>(scene.fport)) details.resize(static_cast<size_t>(scene.fport));
  scene.fport = static_cast<int32_t>(details.size());
  if (fdb && !fdb->insertTVSence(scene, details)) return false;
  fRDScenses.push_back({scene, std::move(details)});
  return true;
}

bool tTVSences::Delsencse(int32_t fid) {
  auto it = std::find_if(fRDScenses.begin(), fRDScenses.end(), [&](const tDbScene& s) { return s.scene.fid == fid; });
  if (it == fRDScenses.end()) return false;
  if (fdb) fdb->deleteTVSence(fid);
  fRDScenses.erase(it);  // the later scenes keep their order
  return true;
}

// fid is an index into the loaded big-screen scenes, not a looked-up key. The database gets the
// name cut at its first zero, while the in-memory copy takes all the field's bytes.
bool tTVSences::UpdateTVWallsencse(const tTVWALLScense& s) {
  if (s.fid < 0 || static_cast<size_t>(s.fid) >= fTVWallScenses.size()) return false;
  const std::string name(s.fname, strnlen(s.fname, sizeof s.fname));
  if (fdb) fdb->updateTVWallSenceName(s.fid, name);
  std::memcpy(fTVWallScenses[static_cast<size_t>(s.fid)].fname, s.fname, sizeof s.fname);
  return true;
}

const tDbScene* tTVSences::getRDScenseById(int32_t fid) const {
  for (const tDbScene& s : fRDScenses)
    if (s.scene.fid == fid) return &s;
  return nullptr;
}

// Shows entries from index i on, with n capped by fdiv, the detail count and kMaxWindows. Entries
// whose channel no longer resolves, whose screen is out of range or whose screen links to no
// window are skipped. The scene moves into each deferred step, and decode and host are captured by
// pointer and reference, so both must outlive the pending steps.
void tTVSences::apply(tDbScene scene, size_t i, tNatDecode* decode, const tWallHost& host) {
  const size_t n = std::min({static_cast<size_t>(std::max(scene.scene.fdiv, 0)), scene.details.size(), kMaxWindows});
  for (; i < n; ++i) {
    const tRDScenseDetil& e = scene.details[i];
    // Re-resolved by (device, channel) each time: a stored channel reference
    // could outlive its device tree.
    const auto ch = host.channel ? host.channel(e.fguid, e.fport) : std::nullopt;
    if (!ch || e.fdivid < 0 || e.fdivid >= cnTVWallScreens) continue;
    // The screen's linked output number is mapped to a window id; a negative id means no window.
    const int32_t win = decode->getWinidBynout(decode->wall().fScreenlinkOut[e.fdivid]);
    if (win < 0) continue;
    decode->DVOutPutStream(win, std::nullopt);
    // Show after the pause; the rest of the scene follows that.
    flater(kApplyPauseMs, [this, scene = std::move(scene), i, decode, &host, win, c = *ch]() mutable {
      decode->DVOutPutStream(win, c);
      apply(std::move(scene), i + 1, decode, host);
    });
    return;
  }
}

void tTVSences::DealTVSences(const tRemoteCtrl& cmd, std::span<const uint8_t> payload, uint32_t conn,
                             tNatDecode* decode, tDLPControl* dlp, const tWallHost& host) {
  switch (cmd.fsubtype) {
    case DVM_TVSencesLoad: {
      if (fRDScenses.empty() || !host.sendTo) return;
      // The count is capped at what the uint16 field holds, so scenes beyond 65535 are not sent.
      const size_t count = std::min<size_t>(fRDScenses.size(), UINT16_MAX);
      auto b = withRecord(cmd, 2 + count * tRDScense::kSize);
      const uint16_t c16 = static_cast<uint16_t>(count);
      std::memcpy(b.data() + tRemoteCtrl::kSize, &c16, 2);
      for (size_t i = 0; i < count; ++i) {
        tRDScense s = fRDScenses[i].scene;
        // fRDScenseDetil is always sent as 0.
        s.fRDScenseDetil = 0;
        std::memcpy(b.data() + tRemoteCtrl::kSize + 2 + i * tRDScense::kSize, &s, tRDScense::kSize);
      }
      host.sendTo(conn, b);
      return;
    }
    case DVM_TVSencesSave: {
      if (payload.size() < tRDScense::kSize) return;
      tRDScense s;
      std::memcpy(&s, payload.data(), tRDScense::kSize);
      // n = min(fdiv, fport, what the payload holds): a client cannot make
      // the server read past its message.
      const size_t held = (payload.size() - tRDScense::kSize) / tRDScenseDetil::kSize;
      const size_t n = std::min(
          {static_cast<size_t>(std::max(s.fdiv, 0)), static_cast<size_t>(std::max(s.fport, 0)), held, kMaxWindows});
      std::vector<tRDScenseDetil> d(n);
      for (size_t i = 0; i < n; ++i)
        std::memcpy(&d[i], payload.data() + tRDScense::kSize + i * tRDScenseDetil::kSize, tRDScenseDetil::kSize);
      // Forces a terminating zero, so a client name fills at most the field minus one byte.
      s.fname[sizeof s.fname - 1] = 0;
      // A scene that is not stored is told back as received; a stored one
      // as stored (its key, and the entries it really has).
      if (n > 0) {
        tRDScense stored = s;
        stored.fdiv = static_cast<int32_t>(n);
        stored.fport = static_cast<int32_t>(n);
        stored.fRDScenseDetil = 0;
        // If the insert fails, the received scene is broadcast instead.
        if (insertsencse(stored, std::move(d))) s = fRDScenses.back().scene;
      }
      tRemoteCtrl notice = cmd;
      notice.fsubtype = DVM_TVSencesUpdate;
      auto b = withRecord(notice, tRDScense::kSize);
      s.fRDScenseDetil = 0;
      std::memcpy(b.data() + tRemoteCtrl::kSize, &s, tRDScense::kSize);
      if (host.broadcast) host.broadcast(b);
      return;
    }
    case DVM_TVSencesDo: {
      const tDbScene* s = getRDScenseById(cmd.fport);
      if (!s || !decode) return;
      apply(*s, 0, decode, host);  // a copy: a delete meanwhile does not pull it away
      return;
    }
    case DVM_TVSencesDel:
      // Only a scene that existed is announced, with the command record alone as its message.
      if (Delsencse(cmd.fport) && host.broadcast) host.broadcast(withRecord(cmd, 0));
      return;
    case DVM_TVWALLSencesLoad: {
      if (fTVWallScenses.empty() || !host.sendTo) return;
      const size_t count = std::min<size_t>(fTVWallScenses.size(), UINT16_MAX);
      auto b = withRecord(cmd, 2 + count * tTVWALLScense::kSize);
      const uint16_t c16 = static_cast<uint16_t>(count);
      std::memcpy(b.data() + tRemoteCtrl::kSize, &c16, 2);
      for (size_t i = 0; i < count; ++i)
        std::memcpy(b.data() + tRemoteCtrl::kSize + 2 + i * tTVWALLScense::kSize, &fTVWallScenses[i],
                    tTVWALLScense::kSize);
      host.sendTo(conn, b);
      return;
    }
    case DVM_TVWALLSencesSave: {
      if (payload.size() < tTVWALLScense::kSize || !dlp) return;
      tTVWALLScense s;
      std::memcpy(&s, payload.data(), tTVWALLScense::kSize);
      // Only the loaded big-screen scenes are renamed; the server adds none.
      if (s.fid < 0 || static_cast<size_t>(s.fid) >= fTVWallScenses.size()) return;
      // The controller save must succeed before the name is changed here.
      if (!dlp->SaveTVWallScense(s.fid) || !UpdateTVWallsencse(s)) return;
      tRemoteCtrl notice = cmd;
      notice.fsubtype = DVM_TVWALLSencesUpdate;
      auto b = withRecord(notice, tTVWALLScense::kSize);
      std::memcpy(b.data() + tRemoteCtrl::kSize, &s, tTVWALLScense::kSize);
      if (host.broadcast) host.broadcast(b);
      return;
    }
    case DVM_TVWALLSencesDo: {
      if (!decode) return;
      if (dlp) dlp->LoadTVWallScense(cmd.fport);
      // Clients get a fresh wall description under the screen-links sub-code, from this server's
      // GUID, once the controller has loaded the scene.
      tRemoteCtrl n;
      n.ftype = DVM_NatCode;
      n.fsubtype = DVM_NatCodeScreenLinks;
      n.fguid = host.localGuid;
      n.fdevtype = 8;
      decode->updateTvWallinfo(n);
      return;
    }
    default:
      return;
  }
}
