/*
 * Keeps the state of one TV wall, meaning its decoder outputs, a JT decoder's sources, the lower
 * servers' walls and the shared tTVWall record, and carries out the client commands that change
 * it. DealNatDecodeinfo dispatches each sub-code to DVOutPutStream (what an output shows),
 * DVScreenlinkOut (which output feeds a screen) or the link-group calls, and most changes end in
 * updateTvWallinfo, which broadcasts the encodeInfo image. Output numbers form a single range:
 * first the outputs in foutputs, then each lower server's outputs in fcascades order, and
 * cascadeOf, encodeInfo and snapshot all follow that order. Decoder work goes through the
 * libraries in flibs or the callbacks in fhost, chosen by each output's device type.
 */
#include "tvwall/NatDecode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/AppBase.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"

namespace {

// Group numbers from clients are checked against this bound before indexing flinks.
constexpr int32_t kLinkGroups = 60;  // groups a client may use (0..59)

void putI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

}  // namespace

tNatDecode::tNatDecode(uint8_t decoderType, tWallHost host, tLibs libs, tDLPControl* dlp)
    : fNatDecodeType(decoderType), fhost(std::move(host)), flibs(libs), fdlp(dlp) {
  // Every link group starts empty, so no output is reported "linked" by default.
  for (auto& g : fTVWall->flinks) std::fill(std::begin(g), std::end(g), -1);
  // Screens start unlinked, and a link id of -1 means the decoder has no link.
  std::fill(std::begin(fTVWall->fScreenlinkOut), std::end(fTVWall->fScreenlinkOut), -1);
  fTVWall->flinkId = -1;
  // The controller gets the same wall record, so what it writes there shows up in encodeInfo.
  if (fdlp) fdlp->setWall(fTVWall.get());
}

void tNatDecode::addOne(const tNatLogin& row) {
  // Rows past cnTVWallScreens outputs are dropped with a warning.
  if (foutputs.size() >= cnTVWallScreens) {
    logWarn("decoder rows beyond 128 outputs ignored");
    return;
  }
  tVDNatDecodeCard c;
  std::memcpy(c.fip, row.sip, sizeof row.sip);
  // At most 15 bytes are copied into the zeroed 16-byte fields, so user and password stay
  // terminated.
  std::memcpy(c.fuser, row.suser, std::min(sizeof c.fuser - 1, sizeof row.suser));
  std::memcpy(c.fpass, row.spass, std::min(sizeof c.fpass - 1, sizeof row.spass));
  // The card's position is also its output number, so card i drives output i.
  c.foutmin = static_cast<int32_t>(fcards.size());
  c.fsockport = static_cast<int32_t>(row.port);
  c.fdevType = row.devtype;
  c.ftvwallid = row.ftvwallID;
  c.fwndid = row.fwndID;
  c.fsubwndid = row.fsubwnd;
  fcards.push_back(c);
  tOutput o;
  o.fnouuput = c.foutmin;
  foutputs.push_back(o);
}

bool tNatDecode::EnStart(const tNatLogin& row) {
  // Only a JT decoder needs a session; the other types report success without doing anything.
  if (fNatDecodeType != ntdJT) return true;
  if (!flibs.jt) {
    logError("解码器未启动: JT decoder library not loaded");
    return false;
  }
  tJtReadout r;
  const bool ok = jtdecoder::start(*flibs.jt, row, r);
  // The handle is kept even when start fails after login, so EnStop can still close that session.
  fjtHandle = r.handle;
  if (!ok) return false;
  fsources.clear();
  for (const auto& s : r.sources) {
    tSource src;
    src.fid = s.fid;
    // Each decoder source is matched to a tree channel by its VDID through the host; an unknown
    // VDID leaves fvdport empty.
    if (!s.vdid.empty() && fhost.channelByVdid) src.fvdport = fhost.channelByVdid(s.vdid);
    fsources.push_back(std::move(src));
  }
  foutputs.clear();
  // The outputs are replaced by the decoder's own list. If several sources share the output's
  // fsrid, the last one found sets fdevport.
  for (const auto& o : r.outputs) {
    tOutput out{o.fnwinId, o.fsrid, o.fnouuput, std::nullopt};
    for (const tSource& s : fsources)
      if (s.fid == o.fsrid) out.fdevport = s.fvdport;
    foutputs.push_back(std::move(out));
  }
  // The decoder's link table goes into group 0 only, cut to cnTVWallLinks cells.
  std::copy_n(r.linkCells, cnTVWallLinks, fTVWall->flinks[0]);
  fTVWall->frowlink = r.linkRows;
  fTVWall->frollink = r.linkCols;
  fTVWall->flinkId = r.linkId;
  // The cameras of the tree that the decoder does not know yet become its
  // sources (fetched from this server's RTSP service).
  if (fhost.sourceChannels && fhost.sourceAddress && fjtHandle > 0) {
    // Sources added here are not in fsources until the next start reads the decoder's list again.
    const auto [addr, port] = fhost.sourceAddress();
    for (const tWallChannel& ch : fhost.sourceChannels()) {
      const bool known = std::any_of(fsources.begin(), fsources.end(),
                                     [&](const tSource& s) { return s.fvdport && s.fvdport->vdid == ch.vdid; });
      if (!known) jtdecoder::addSur(*flibs.jt, fjtHandle, addr, port, ch.vdid);
    }
  }
  return true;
}

void tNatDecode::EnStop() {
  if (flibs.jt) jtdecoder::stop(*flibs.jt, fjtHandle);
  // Resetting the handle makes every later call that goes through it do nothing.
  fjtHandle = 0;
}

void tNatDecode::DVStop() {
  for (size_t i = 0; i < foutputs.size() && i < fcards.size(); ++i) {
    const auto t = fcards[i].fdevType;
    // Only OMATE and VP4000 outputs that show a channel have a pushed stream to stop; the JT
    // session is closed after them.
    if ((t == ntdOMATE || t == ntdVP4000) && foutputs[i].fdevport && fhost.stopputoutstream)
      fhost.stopputoutstream(static_cast<int32_t>(i));
  }
  EnStop();
}

const tDecoderLib* tNatDecode::libOf(uint8_t type) const {
  switch (type) {
    case ntdJT:
      return flibs.jt;
    case ntdhik:
      return flibs.hik;
    case ntdzw:
      return flibs.zw;
    default:
      return nullptr;
  }
}

// An output with a card uses that card's device type. Any other output, such as one listed by a JT
// decoder beyond the configured rows, uses the wall's decoder type.
uint8_t tNatDecode::typeOf(int32_t n) const {
  if (n >= 0 && n < static_cast<int32_t>(fcards.size())) return static_cast<uint8_t>(fcards[n].fdevType);
  return fNatDecodeType;
}

void tNatDecode::notifyOutput(int32_t n, const tWallChannel* ch) const {
  tRemoteCtrl cmd;
  cmd.ftype = DVM_NatCode;
  cmd.fsubtype = ch ? DVM_NatCodeScreenLinkSur : DVM_NatCodeScreenLinkSurClear;
  // Only the low byte of the output number fits in fdata. A cleared output is sent with port -1.
  cmd.fdata = static_cast<uint8_t>(n & 0xFF);
  cmd.fguid = fhost.localGuid;
  if (ch) cmd.fDevguid = ch->dev;
  cmd.fport = ch ? ch->port : -1;
  updateTvWallinfo(cmd);
}

// n must index foutputs; DVOutPutStream checks it before calling.
bool tNatDecode::show(int32_t n, const tWallChannel& ch) {
  tOutput& o = foutputs[n];
  const uint8_t type = typeOf(n);
  switch (type) {
    case ntdJT: {
      if (!flibs.jt || fjtHandle <= 0) return false;
      int32_t s = -1;
      // Looks for the first source whose channel has the requested VDID; a channel the decoder
      // does not list cannot be shown.
      for (size_t i = 0; i < fsources.size() && s < 0; ++i)
        if (fsources[i].fvdport && fsources[i].fvdport->vdid == ch.vdid) s = static_cast<int32_t>(i);
      if (s < 0) return false;  // the channel is no source of this decoder
      o.fsrid = s;
      o.fdevport = ch;
      // A linked output sends the source to the whole link by its id; otherwise it goes to the
      // output's own window.
      const int32_t link = checkinLinks(o.fnouuput);
      jtdecoder::setSur(*flibs.jt, fjtHandle, link >= 0 ? link : o.fnwinId, link >= 0, fsources[s].fid);
      return true;
    }
    case ntdhik:
    case ntdzw: {
      const tDecoderLib* lib = libOf(type);
      if (!lib || n >= static_cast<int32_t>(fcards.size())) return false;
      // The host is told of the channel before the decode starts. Without rtspUrl the URL is
      // empty.
      if (fhost.setoutlinksur) fhost.setoutlinksur(n, ch.vdid);
      const std::string url = fhost.rtspUrl ? fhost.rtspUrl(ch) : std::string();
      // On failure fdevport keeps its old value and no notice is sent.
      if (!hikdecoder::show(*lib, fcards[n], url)) return false;
      o.fdevport = ch;
      notifyOutput(n, &ch);
      return true;
    }
    case ntdOMATE:
    case ntdVP4000:
      if (n >= static_cast<int32_t>(fcards.size())) return false;
      o.fdevport = ch;
      if (fhost.setoutlinksur) fhost.setoutlinksur(n, ch.vdid);
      if (fhost.putoutstream) fhost.putoutstream(n, fcards[n], ch);
      notifyOutput(n, &ch);
      return true;
    default:
      return false;
  }
}

bool tNatDecode::clear(int32_t n) {
  tOutput& o = foutputs[n];
  const uint8_t type = typeOf(n);
  switch (type) {
    case ntdJT: {
      // Only an output that has a source can be cleared this way.
      if (!flibs.jt || fjtHandle <= 0 || o.fsrid < 0) return false;
      const int32_t link = checkinLinks(o.fnouuput);
      jtdecoder::setSur(*flibs.jt, fjtHandle, link >= 0 ? link : o.fnwinId, link >= 0, -1);
      if (link < 0) {
        o.fsrid = -1, o.fdevport.reset();
        return true;
      }
      // The whole link loses its source.
      for (int32_t g = 0; g < kLinkGroups; ++g) {
        // The decoder cleared the whole link, so every output named in the cells of any group
        // loses its source. The cell count is clamped to 0..cnTVWallLinks.
        const int32_t cells = std::clamp(fTVWall->frowlink * fTVWall->frollink, 0, cnTVWallLinks);
        for (int32_t j = 0; j < cells; ++j) {
          const int32_t idx = getWinidBynout(fTVWall->flinks[g][j]);
          if (idx >= 0) foutputs[idx].fsrid = -1, foutputs[idx].fdevport.reset();
        }
      }
      return true;
    }
    case ntdhik:
    case ntdzw: {
      const tDecoderLib* lib = libOf(type);
      if (!lib || n >= static_cast<int32_t>(fcards.size())) return false;
      // If the stop fails, the output keeps its state.
      if (!hikdecoder::stop(*lib, fcards[n])) return false;
      if (fhost.setoutlinksur) fhost.setoutlinksur(n, "");
      if (fhost.stopputoutstream) fhost.stopputoutstream(n);
      o.fdevport.reset();
      notifyOutput(n, nullptr);
      return true;
    }
    case ntdOMATE:
    case ntdVP4000:
      if (fhost.setoutlinksur) fhost.setoutlinksur(n, "");
      if (fhost.stopputoutstream) fhost.stopputoutstream(n);
      o.fdevport.reset();
      o.fsrid = -1;
      notifyOutput(n, nullptr);
      return true;
    default:
      return false;
  }
}

bool tNatDecode::DVOutPutStream(int32_t n, const std::optional<tWallChannel>& ch) {
  const int32_t count = static_cast<int32_t>(foutputs.size());
  // -1 means all outputs; any lower value is refused.
  if (n < -1) return false;
  // A number past the own outputs belongs to a lower server and is relayed there.
  if (n >= count) {
    auto r = cascadeOf(n);
    return r && relay(*r, ch);
  }
  if (n >= 0) return ch ? show(n, *ch) : clear(n);
  // Clear all: a JT decoder's first link first (the output of link cell 0),
  // then every output that shows something, and every lower server's.
  bool result = false;
  // The link is cleared through its first cell, so the linked outputs are cleared in one call
  // before the loop.
  if (fNatDecodeType == ntdJT && fTVWall->flinks[0][0] >= 0) {
    const int32_t w = getWinidBynout(fTVWall->flinks[0][0]);
    if (w >= 0 && w < count) result = clear(w);
  }
  // Only outputs that show something are cleared, and the result is the last of those clears.
  for (int32_t i = 0; i < count; ++i)
    if (foutputs[i].fdevport || foutputs[i].fsrid >= 0) result = clear(i);
  for (const tCascadeWall& w : fcascades) {
    if (!fhost.cascadeSend) break;
    tRemoteCtrl c;
    c.ftype = DVM_NatCode;
    c.fsubtype = DVM_NatCodeScreenLinkSurClearAll;
    // True if any lower server got the clear. It is then asked for its description, so the mirror
    // here is refreshed.
    result = fhost.cascadeSend(w.server, c) || result;
    c.fsubtype = DVM_NatCodeInfo;
    c.fguid = w.server;
    fhost.cascadeSend(w.server, c);
  }
  return result;
}

int32_t tNatDecode::outputCount() const {
  size_t n = foutputs.size();
  for (const tCascadeWall& w : fcascades) n += w.outs.size();
  return static_cast<int32_t>(n);
}

// With 8 own outputs and a first lower server with 4, a second lower server starts at 12. An
// unknown server or one with no outputs gives -1.
int32_t tNatDecode::cascadeFirst(const tGUID& server) const {
  size_t n = foutputs.size();
  for (const tCascadeWall& w : fcascades) {
    if (w.server == server) return w.outs.empty() ? -1 : static_cast<int32_t>(n);
    n += w.outs.size();
  }
  return -1;
}

// With 8 own outputs and a first lower server with 4, number 10 is that server's index 2.
std::optional<tNatDecode::tCascadeRef> tNatDecode::cascadeOf(int32_t n) const {
  if (n < 0) return std::nullopt;
  size_t i = static_cast<size_t>(n);
  if (i < foutputs.size()) return std::nullopt;
  i -= foutputs.size();
  for (const tCascadeWall& w : fcascades) {
    if (i < w.outs.size()) return tCascadeRef{w.server, static_cast<int32_t>(i), &w.outs[i]};
    i -= w.outs.size();
  }
  return std::nullopt;
}

bool tNatDecode::relay(const tCascadeRef& r, const std::optional<tWallChannel>& ch) {
  // The lower server's own sub-codes; its output numbers are one byte there.
  if (!fhost.cascadeSend || r.index > UINT8_MAX) return false;
  tRemoteCtrl c;
  c.ftype = DVM_NatCode;
  c.fsubtype = ch ? DVM_NatCodeScreenLinkSur : DVM_NatCodeScreenLinkSurClear;
  // The lower server reads its output number from fdevtype, one byte, which is why indices above
  // 255 are refused.
  c.fdevtype = static_cast<uint8_t>(r.index);
  if (ch) {
    c.fguid = ch->dev;
    c.fport = ch->port;
  }
  const bool ok = fhost.cascadeSend(r.server, c);
  logInfo(fmt::format("TV wall: output {} of lower server {} {} ({})", r.index, selfGUIDToString(r.server),
                      ch ? "shows " + ch->vdid : std::string("cleared"), ok ? "sent" : "not sent: no link"));
  // Its answer (the description, headed by this request) updates the mirror.
  tRemoteCtrl ask;
  ask.ftype = DVM_NatCode;
  ask.fsubtype = DVM_NatCodeInfo;
  ask.fguid = r.server;
  // The description is asked for only when the request went out.
  if (ok) fhost.cascadeSend(r.server, ask);
  return ok;
}

bool tNatDecode::setCascadeWall(const tGUID& server, const tTVWall& w, std::vector<tCascadeOut> outs) {
  // The encoded image before and after the change is compared, so the result is true exactly when
  // something clients see has changed.
  const std::vector<uint8_t> before = encodeInfo(tRemoteCtrl{});
  auto it = std::find_if(fcascades.begin(), fcascades.end(), [&](const tCascadeWall& c) { return c.server == server; });
  const bool first = it == fcascades.end();
  if (first) {
    if (fcascades.size() >= kMaxCascadeWalls) {
      // Post-increment logs the 1st, the 101st and so on of the refusals, not every one.
      if (fcascadesRefused++ % 100 == 0)
        logWarn(fmt::format("TV wall of lower server {} not taken: {} lower walls already ({} refused)",
                            selfGUIDToString(server), kMaxCascadeWalls, fcascadesRefused));
      return false;
    }
    fcascades.push_back({server, {}, false});
    it = std::prev(fcascades.end());
    logInfo(fmt::format("TV wall of lower server {}: {} outputs", selfGUIDToString(server), outs.size()));
  }
  if (outs.size() > kMaxCascadeOutputs) {
    // Said once per lower server: every change it reports is the same size.
    if (!it->cutLogged)
      logWarn(fmt::format("TV wall of lower server {}: {} outputs, the first {} taken", selfGUIDToString(server),
                          outs.size(), kMaxCascadeOutputs));
    it->cutLogged = true;
    outs.resize(kMaxCascadeOutputs);
  }
  it->outs = std::move(outs);
  // Without decoders and screens of its own this server starts from the
  // first lower wall: its rows and columns (unless this server has its
  // own) and screens (the lower's output numbers become ours). Once only:
  // from then on the screens here are this server's operators'.
  const bool noScreens = std::all_of(std::begin(fTVWall->fScreenlinkOut), std::end(fTVWall->fScreenlinkOut),
                                     [](int32_t o) { return o < 0; });
  // Takes effect only for the first lower server, on its first report, while this server has no
  // outputs and no linked screens.
  if (first && foutputs.empty() && it == fcascades.begin() && noScreens) {
    const bool ownGrid = fTVWall->frow > 0 && fTVWall->frol > 0;
    if (!ownGrid && w.frow > 0 && w.frol > 0) fTVWall->frow = w.frow, fTVWall->frol = w.frol;
    for (int32_t s = 0; s < cnTVWallScreens; ++s) {
      int32_t mine = -1;
      // With no own outputs, a place in this server's list equals the combined output number. If
      // the lower screen 5 is fed by its output 7, and that output is outs[2], screen 5 here is
      // fed by output 2.
      for (size_t j = 0; j < it->outs.size() && mine < 0; ++j)
        if (w.fScreenlinkOut[s] >= 0 && it->outs[j].fnouuput == w.fScreenlinkOut[s]) mine = static_cast<int32_t>(j);
      fTVWall->fScreenlinkOut[s] = mine;
    }
  }
  return encodeInfo(tRemoteCtrl{}) != before;
}

void tNatDecode::takeStoredWall(const tTVWall& stored) {
  // Rows and columns are taken only when both are positive.
  if (stored.frow > 0 && stored.frol > 0) fTVWall->frow = stored.frow, fTVWall->frol = stored.frol;
  // A stored table with no linked screen leaves the current one as it is, for example one taken
  // from a lower wall.
  const bool storedScreens =
      std::any_of(std::begin(stored.fScreenlinkOut), std::end(stored.fScreenlinkOut), [](int32_t o) { return o >= 0; });
  if (storedScreens)
    std::copy(std::begin(stored.fScreenlinkOut), std::end(stored.fScreenlinkOut), std::begin(fTVWall->fScreenlinkOut));
}

// A negative screen clears every screen and tells the host about each one.
bool tNatDecode::DVScreenlinkOut(int32_t screen, int32_t output) {
  if (screen < 0) {
    for (int32_t s = 0; s < cnTVWallScreens; ++s) {
      fTVWall->fScreenlinkOut[s] = -1;
      if (fhost.updateTVOut) fhost.updateTVOut(s, -1);
    }
    return true;
  }
  if (screen >= cnTVWallScreens) return false;
  if (output < 0 || !fdlp || !fdlp->configured()) {
    // No controller: the screen is fed by the output directly.
    if (output >= outputCount()) return false;
    // -1 passes the bound test above and unlinks the screen.
    fTVWall->fScreenlinkOut[screen] = output < 0 ? -1 : output;
    if (fhost.updateTVOut) fhost.updateTVOut(screen, fTVWall->fScreenlinkOut[screen]);
    return true;
  }
  // With DLPDecode the operator has said which controller input each
  // output feeds (an output it does not name feeds none); without it the
  // number goes to the controller as it is. The controller records in the
  // wall what the input shows and tells the clients.
  const auto& decode = fdlp->sources().fTvDecode;
  int32_t input = output;
  // The decode table counts as configured when any entry is positive; its numbers are 1-based, so
  // output 0 is looked up as 1.
  if (std::any_of(std::begin(decode), std::end(decode), [](int32_t o) { return o > 0; })) {
    const int idx = fdlp->FindDVoutIndex(output + 1);
    if (idx < 0) return false;
    input = fdlp->sources().fTvSource[idx];
  }
  // The controller must answer 1. The host is told of the output number, not the controller input.
  if (fdlp->setwinsour(screen, input) != 1) return false;
  if (fhost.updateTVOut) fhost.updateTVOut(screen, output);
  return true;
}

int32_t tNatDecode::checkinLinks(int32_t output) const {
  const int32_t rows = fTVWall->frowlink, cols = fTVWall->frollink;
  // Invalid link sizes mean that no output is linked.
  if (rows < 1 || cols < 1 || rows > cnTVWallLinks || cols > cnTVWallLinks) return -1;
  const int32_t cells = std::min(rows * cols, cnTVWallLinks);
  for (int32_t g = 0; g < kLinkGroups; ++g)
    for (int32_t j = 0; j < cells; ++j)
      if (fTVWall->flinks[g][j] == output) return fTVWall->flinkId;
  return -1;
}

// An own output gives its index in foutputs; a lower server's output keeps its number, which is
// already its place.
int32_t tNatDecode::getWinidBynout(int32_t output) const {
  for (size_t i = 0; i < foutputs.size(); ++i)
    if (foutputs[i].fnouuput == output) return static_cast<int32_t>(i);
  // A lower server's output is numbered by its place after the own ones.
  return cascadeOf(output) ? output : -1;
}

// group is not checked here; callers keep it within 0..kLinkGroups-1.
void tNatDecode::emptyGroup(int32_t group) {
  std::fill(std::begin(fTVWall->flinks[group]), std::end(fTVWall->flinks[group]), -1);
}

bool tNatDecode::DVCreateScreenlinks(int32_t group) {
  switch (fNatDecodeType) {
    case ntdOMATE:
    case ntdVP4000:
    case ntdhik:
      // These types stitch screens through the big-screen controller, and fail when there is none.
      return fdlp && fdlp->Stitching(group);
    case ntdJT: {
      if (!flibs.jt || fjtHandle <= 0) return false;
      // The library takes a 256-cell table, so the group's 64 cells are padded with -1.
      int32_t cells[DZ_JT_LINK_CELLS];
      std::fill(std::begin(cells), std::end(cells), -1);
      std::copy_n(fTVWall->flinks[group], cnTVWallLinks, cells);
      tJtReadout back;
      // The group and flinkId change only when the decoder created the link.
      if (!jtdecoder::createLink(*flibs.jt, fjtHandle, cells, fTVWall->frowlink, fTVWall->frollink, back)) return true;
      std::copy_n(back.linkCells, cnTVWallLinks, fTVWall->flinks[group]);
      fTVWall->flinkId = back.linkId;
      return true;
    }
    default:
      return false;
  }
}

bool tNatDecode::DVcreateSrceenLinksClear(int32_t group) {
  bool ok = true;
  if (fNatDecodeType == ntdJT) {
    ok = flibs.jt && fjtHandle > 0;
    if (ok) jtdecoder::delLink(*flibs.jt, fjtHandle, fTVWall->flinkId);
  }
  // For a JT decoder the group is emptied only when a session exists; other types always empty it.
  // The link id is reset either way.
  if (ok) emptyGroup(group);
  fTVWall->flinkId = -1;
  return true;
}

std::vector<uint8_t> tNatDecode::encodeInfo(const tRemoteCtrl& cmd) const {
  // The count goes out as a uint16, so at most 65535 records are written.
  const size_t m = std::min<size_t>(static_cast<size_t>(outputCount()), UINT16_MAX);
  std::vector<uint8_t> b(tRemoteCtrl::kSize + tTVWall::kSize + 2 + 32 * m, 0);
  wireEncode(cmd, b.data());
  wireEncode(*fTVWall, b.data() + tRemoteCtrl::kSize);
  size_t at = tRemoteCtrl::kSize + tTVWall::kSize;
  const uint16_t m16 = static_cast<uint16_t>(m);
  std::memcpy(b.data() + at, &m16, 2);
  at += 2;
  // Each record is 32 bytes: window id, source id, output number, device GUID at byte 12, port at
  // byte 28. The GUID bytes stay zero when nothing is shown.
  for (size_t i = 0; i < m; ++i, at += 32) {
    if (i >= foutputs.size()) {
      // A lower server's output: as it told us, numbered by its place here.
      const tCascadeOut& o = *cascadeOf(static_cast<int32_t>(i))->out;
      // cascadeOf finds a lower server here because i is at least the own count and below
      // outputCount.
      putI32(b, at, o.fnwinId);
      putI32(b, at + 4, o.fsrid);
      putI32(b, at + 8, static_cast<int32_t>(i));
      // A lower output is written with its place here as its number.
      if (o.port >= 0) wireEncode(o.dev, b.data() + at + 12);
      putI32(b, at + 28, o.port >= 0 ? o.port : -1);
      continue;
    }
    const tOutput& o = foutputs[i];
    putI32(b, at, o.fnwinId);
    putI32(b, at + 4, o.fsrid);
    putI32(b, at + 8, o.fnouuput);
    if (o.fdevport) wireEncode(o.fdevport->dev, b.data() + at + 12);
    putI32(b, at + 28, o.fdevport ? o.fdevport->port : -1);
  }
  return b;
}

void tNatDecode::updateTvWallinfo(const tRemoteCtrl& cmd) const {
  if (fhost.broadcast) fhost.broadcast(encodeInfo(cmd));
}

void tNatDecode::DealNatDecodeinfo(const tRemoteCtrl& cmd, std::span<const uint8_t> payload, uint32_t conn) {
  switch (cmd.fsubtype) {
    case DVM_NatCodeInfo:
      // Only the connection that asked gets the answer.
      if (fhost.sendTo) fhost.sendTo(conn, encodeInfo(cmd));
      return;
    case DVM_NatCodeScreen:
      // Rows arrive in fdevtype and columns in fdata; a zero in either is refused.
      if (cmd.fdevtype == 0 || cmd.fdata == 0) return;  // a wall has screens
      fTVWall->frow = cmd.fdevtype;
      fTVWall->frol = cmd.fdata;
      if (fhost.updateTVWall) fhost.updateTVWall(*fTVWall);
      return;
    case DVM_NatCodeScreenLinksClear:
    case DVM_NatCodeScreenLinks: {
      // The group number travels in fport.
      const int32_t group = cmd.fport;
      if (group < 0 || group >= kLinkGroups) return;
      bool ok = true;
      if (cmd.fsubtype == DVM_NatCodeScreenLinksClear) {
        DVcreateSrceenLinksClear(group);
      } else {
        const int32_t rows = cmd.fdata, cols = cmd.frel;
        // Rows come in fdata, columns in frel and the cell count in fdevtype.
        if (rows < 1 || cols < 1 || rows * cols > cnTVWallLinks) return;
        // Cells: at most 64, at most what the payload holds, each taken as
        // sent: a JT decoder links its outputs, the big-screen controller
        // stitches screens, which outnumber the decoder outputs.
        const size_t k = std::min({size_t{cmd.fdevtype}, size_t{cnTVWallLinks}, payload.size()});
        // Each cell is one payload byte, so cell numbers are 0..255; the group is emptied first so
        // cells left over from before are not kept.
        emptyGroup(group);
        for (size_t j = 0; j < k; ++j) fTVWall->flinks[group][j] = payload[j];
        fTVWall->frowlink = rows;
        fTVWall->frollink = cols;
        // flinkId stays the decoder's own link id (a JT decoder reports it
        // back); a group number is no link id of any decoder.
        ok = DVCreateScreenlinks(group);
      }
      // The answer echoes the command with 1 or 0 in fdata and the group in fport, and goes to
      // every client. A clear always reports 1.
      tRemoteCtrl n = cmd;
      n.ftype = DVM_NatCode;
      n.fdata = ok ? 1 : 0;
      n.fguid = fhost.localGuid;
      n.fport = group;
      updateTvWallinfo(n);
      return;
    }
    case DVM_NatCodeScreenLinkSur:
      // The output number is in fdevtype; the channel is found by the device GUID and port.
      if (cmd.fdevtype < outputCount() && fhost.channel) {
        if (auto ch = fhost.channel(cmd.fguid, cmd.fport))
          DVOutPutStream(cmd.fdevtype, ch);
        else
          logWarn(fmt::format("TV wall: output {}: no channel {} of that device", cmd.fdevtype, cmd.fport));
      }
      return;
    case DVM_NatCodeScreenLinkSurClear:
      DVOutPutStream(cmd.fdevtype, std::nullopt);
      return;
    // The screen is in fdevtype and the output in fport. A negative output is ignored, because
    // clearing has its own sub-code.
    case DVM_NatCodeScreenLinkOutPut:
      // Without a controller the number must be an output (checked there).
      if (cmd.fport >= 0) DVScreenlinkOut(cmd.fdevtype, cmd.fport);
      return;
    case DVM_NatCodeScreenLinkOutPutClear:
      DVScreenlinkOut(cmd.fdevtype, -1);
      return;
    case DVM_NatCodeScreenLinkSurClearAll:
      DVOutPutStream(-1, std::nullopt);
      return;
    case DVM_NatCodeScreenLinkOutPutClearAll:
      DVScreenlinkOut(-1, -1);
      return;
    default:
      return;
  }
}

tWallSnapshot tNatDecode::snapshot() const {
  tWallSnapshot s;
  s.rows = fTVWall->frow;
  s.cols = fTVWall->frol;
  for (const tOutput& o : foutputs)
    s.outputs.push_back({o.fnouuput, o.fdevport ? o.fdevport->vdid : std::string(), std::string(), -1});
  // Lower outputs are numbered by their place after the own ones and carry their server and index
  // on it.
  for (const tCascadeWall& w : fcascades)
    for (size_t j = 0; j < w.outs.size(); ++j)
      s.outputs.push_back({static_cast<int32_t>(s.outputs.size()),
                           w.outs[j].port >= 0 ? makeVDID(w.outs[j].dev, w.outs[j].port) : std::string(),
                           selfGUIDToString(w.server), static_cast<int32_t>(j)});
  // Screens list the output numbers of fScreenlinkOut, -1 for a screen with no output.
  std::copy(std::begin(fTVWall->fScreenlinkOut), std::end(fTVWall->fScreenlinkOut), s.screens.begin());
  return s;
}
