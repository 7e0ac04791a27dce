/*
 * Runs the TV wall on one executor thread that takes tasks from a bounded FIFO (post) and a
 * time-ordered map of delayed tasks (postAfter), both guarded by fmu and woken through fcv.
 * start() builds the controller, the decoder manager and the scene store on the calling thread and
 * only then starts run(), so every later task finds them in place. Client commands and lower
 * servers' walls are copied into tasks, and startDecoders posts the restore of stored outputs.
 * After each task, publish() rebuilds the snapshot and calls fonChange only when it differs.
 * stop() queues the decoders' stop, sets fstopping and joins the thread.
 */
#include "tvwall/TvWallService.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/AppBase.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/Ini.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"

namespace {

// DLPSource.ini in the run directory, its name in any letter case.
std::string findDlpSource(const std::string& rundir) {
  // With the error_code overload, a missing or unreadable directory yields the end iterator, so
  // the result is empty instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rundir, ec)) {
    std::string n = e.path().filename().string();
    // Lower-cases the name so "DLPSource.INI" also matches; the first match in directory order
    // wins.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "dlpsource.ini") return e.path().string();
  }
  return {};
}

}  // namespace

tTvWallService::tTvWallService(tTvWallSetup setup, tWallHost host) : fsetup(std::move(setup)), fhost(std::move(host)) {}

tTvWallService::~tTvWallService() {
  // stop() returns at once when the thread was never started.
  stop();
}

void tTvWallService::addRow(const tNatLogin& row) {
  frows.push_back(row);
  fhasDecoder = true;
}

void tTvWallService::start() {
  // A second call, or a site with neither decoder rows nor a lower server, starts nothing, so
  // stop() later finds no thread to join.
  if (fthread.joinable() || (frows.empty() && !fcascade)) return;
  // The decoder manager takes the first row's type and adapter; the
  // controller belongs to that adapter.
  tIniFile ini;
  const std::string dlpPath = findDlpSource(fsetup.rundir);
  if (!dlpPath.empty()) ini.load(dlpPath);
  tDLPControl::tSettings s;
  s.type = dlp::dlpTypeOf(ini);
  s.host = fsetup.config.DLPControlIP;
  // An empty port gives 0, and so does a non-numeric one through atoi.
  s.port = fsetup.config.DLPControlPort.empty() ? 0 : std::atoi(fsetup.config.DLPControlPort.c_str());
  s.pixX = fsetup.config.PIX_X;
  s.pixY = fsetup.config.PIX_Y;
  s.localGuid = fsetup.localGuid;
  // The controller tells the clients through the decoder manager, which
  // is created right after it (the hook runs on the executor only).
  fdlp = std::make_unique<tDLPControl>(s, tDlpHooks{fhost.updateTVOut, [this](const tRemoteCtrl& c) {
                                                      // fdecode is still null while fdlp is built and
                                                      // loaded below, so notices the controller raises
                                                      // before the decoder manager exists are skipped.
                                                      if (fdecode) fdecode->updateTvWallinfo(c);
                                                    }});
  fdlp->loadini(dlp::loadDlpSources(ini));
  // No decoder row (only a lower server's wall): no decoder type of its own.
  constexpr uint8_t kNoType = 0xFF;
  // The type is the first row's devtype minus 100: a row of devtype 101 gives type 1.
  const uint8_t type = frows.empty() ? kNoType : static_cast<uint8_t>(frows.front().devtype - 100);
  fdecode =
      std::make_unique<tNatDecode>(type, fhost, tNatDecode::tLibs{lib(ntdJT), lib(ntdhik), lib(ntdzw)}, fdlp.get());
  // Copied by value so frows keeps devtype >= 100, which lib() and startDecoders compare against
  // devtype - 100.
  for (tNatLogin r : frows) {
    r.devtype -= 100;  // the card keeps the decoder type
    if (r.devtype >= ntdOMATE && r.devtype <= ntdVP4000) fdecode->addOne(r);
  }
  fscenes =
      std::make_unique<tTVSences>(fsetup.db, [this](int ms, std::function<void()> t) { postAfter(ms, std::move(t)); });
  fscenes->initdb();
  // Runs before the thread starts, so snapshot() has content before any task has run.
  publish();
  fthread = std::thread([this] { run(); });
}

const tDecoderLib* tTvWallService::lib(uint8_t type) {
  auto load = [&](std::unique_ptr<tDecoderLib>& l, bool& tried, tDecoderLib::tKind kind, const std::string& key) {
    // Each library is opened at most once; a failed open leaves it null with tried set, so it is
    // not retried.
    if (!tried) {
      tried = true;
      l = tDecoderLib::open(kind, decoderLibPath(fsetup.rundir, key));
    }
    return l.get();
  };
  // Only the types that are configured load their library.
  bool used = false;
  // For example, rows of devtype 100 and 102 mark only types 0 and 2 as used.
  for (const tNatLogin& r : frows) used = used || r.devtype - 100 == type;
  if (!used) return nullptr;
  switch (type) {
    case ntdJT:
      return load(fjt, fjtTried, tDecoderLib::tKind::JT, fsetup.config.DecoderLibJT);
    case ntdhik:
      return load(fhik, fhikTried, tDecoderLib::tKind::Hik, fsetup.config.DecoderLibHik);
    case ntdzw:
      return load(fzw, fzwTried, tDecoderLib::tKind::Hik, fsetup.config.DecoderLibZw);
    default:
      return nullptr;
  }
}

void tTvWallService::startDecoders() {
  post([this] {
    if (!fdecode) return;
    logInfo("NatDecodeStart");
    if (fsetup.getTVWall) {
      // Every fScreenlinkOut entry that getTVWall leaves untouched stays -1.
      auto stored = std::make_unique<tTVWall>();
      std::fill(std::begin(stored->fScreenlinkOut), std::end(stored->fScreenlinkOut), -1);
      fsetup.getTVWall(*stored);
      fdecode->takeStoredWall(*stored);
    }
    // Stored sources of the outputs: "%.6d" output + 38-character VDID, repeated.
    for (const tVDNatDecodeCard& card : std::vector<tVDNatDecodeCard>(fdecode->cards())) {
      std::string s = fsetup.getoutlinksur ? fsetup.getoutlinksur(card.foutmin) : std::string();
      // Each record is 44 characters, "000003" plus a 38-character VDID giving output 3; a
      // trailing fragment shorter than 44 is ignored.
      while (s.size() > 43) {
        const int32_t out = std::atoi(s.substr(0, 6).c_str());
        if (fhost.channelByVdid)
          if (auto ch = fhost.channelByVdid(s.substr(6, 38))) fdecode->DVOutPutStream(out, ch);
        s.erase(0, 44);
      }
    }
    // The JT start uses the first row unchanged, with its devtype still at 100 or more.
    if (!frows.empty() && frows.front().devtype - 100 == ntdJT) fdecode->EnStart(frows.front());
    if (fdlp && fdlp->configured()) fdlp->InitTVWall();
  });
}

bool tTvWallService::command(const tRemoteCtrl& cmd, const uint8_t* payload, size_t len, uint32_t conn) {
  // The largest payload a wall command has: a scene with 128 windows.
  constexpr size_t kMaxPayload = tRDScense::kSize + tTVSences::kMaxWindows * tRDScenseDetil::kSize;
  std::vector<uint8_t> copy(payload, payload + std::min(len, kMaxPayload));
  // False when stopping or when kMaxQueued tasks are already waiting.
  return post([this, cmd, copy = std::move(copy), conn] {
    if (cmd.ftype == DVM_TVSences) {
      if (fscenes) fscenes->DealTVSences(cmd, copy, conn, fdecode.get(), fdlp.get(), fhost);
    } else if (fdecode) {
      fdecode->DealNatDecodeinfo(cmd, copy, conn);
    }
  });
}

bool tTvWallService::postWall(std::function<void(tNatDecode*, tDLPControl*)> fn) {
  return post([this, fn = std::move(fn)] { fn(fdecode.get(), fdlp.get()); });
}

bool tTvWallService::postWallAfter(int ms, std::function<void(tNatDecode*, tDLPControl*)> fn) {
  {
    std::lock_guard lk(fmu);
    // Only fstopping is checked: delayed tasks are not bounded by kMaxQueued.
    if (fstopping) return false;
  }
  postAfter(ms, [this, fn = std::move(fn)] { fn(fdecode.get(), fdlp.get()); });
  return true;
}

void tTvWallService::cascadeWall(const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& wall,
                                 const std::vector<std::vector<uint8_t>>& outputs) {
  // A wall shorter than its record size is ignored outright.
  if (wall.size() < tTVWall::kSize) return;
  auto w = std::make_shared<tTVWall>();
  wireDecode(wall.data(), wall.size(), *w);
  std::vector<tCascadeOut> outs;
  outs.reserve(std::min(outputs.size(), tNatDecode::kMaxCascadeOutputs));
  for (const auto& r : outputs) {
    // Records are read in order until the first one shorter than 32 bytes or the output limit,
    // whichever comes first; the bytes hold the window id, srid, output number, a 16-byte device
    // GUID and the port, and a negative port becomes -1.
    if (outs.size() >= tNatDecode::kMaxCascadeOutputs || r.size() < 32) break;
    tCascadeOut o;
    std::memcpy(&o.fnwinId, r.data(), 4);
    std::memcpy(&o.fsrid, r.data() + 4, 4);
    std::memcpy(&o.fnouuput, r.data() + 8, 4);
    wireDecode(r.data() + 12, 16, o.dev);
    std::memcpy(&o.port, r.data() + 28, 4);
    if (o.port < 0) o.port = -1;
    outs.push_back(o);
  }
  // mutable so outs can be moved into setCascadeWall.
  post([this, server, head, w, outs = std::move(outs)]() mutable {
    // Told only when it changed: two servers that are each other's lower
    // server settle instead of echoing each other.
    if (!fdecode || !fdecode->setCascadeWall(server, *w, std::move(outs))) return;
    // This server's clients see the lower outputs as its own: a show or
    // clear notice names the output by its number here.
    tRemoteCtrl n;
    n.ftype = DVM_NatCode;
    n.fsubtype = DVM_NatCodeInfo;
    n.fguid = fsetup.localGuid;
    const int32_t first = fdecode->cascadeFirst(server);
    // With first = 10 and head.fdata = 3 the notice names output 13; when the sum would pass 255,
    // the generic DVM_NatCodeInfo notice is sent instead.
    if ((head.fsubtype == DVM_NatCodeScreenLinkSur || head.fsubtype == DVM_NatCodeScreenLinkSurClear) && first >= 0 &&
        first + head.fdata <= UINT8_MAX) {
      n.fsubtype = head.fsubtype;
      n.fdata = static_cast<uint8_t>(first + head.fdata);
      n.fDevguid = head.fDevguid;
      n.fport = head.fport;
    }
    fdecode->updateTvWallinfo(n);
  });
}

void tTvWallService::stop() {
  if (!fthread.joinable()) return;
  // Queued before fstopping is set, and run() drains the FIFO before returning, so DVStop runs;
  // delayed tasks not yet due are dropped.
  post([this] {
    if (fdecode) fdecode->DVStop();
  });
  {
    std::lock_guard lk(fmu);
    fstopping = true;
  }
  fcv.notify_all();
  fthread.join();
}

bool tTvWallService::post(std::function<void()> task) {
  {
    std::lock_guard lk(fmu);
    if (fstopping) return false;
    if (fqueue.size() >= kMaxQueued) {
      // The counter is read before it is incremented, so the 1st, 101st, 201st... drops are
      // logged.
      if (fdropped++ % 100 == 0) logWarn(fmt::format("TV wall busy: {} commands dropped", fdropped));
      return false;
    }
    fqueue.push_back(std::move(task));
  }
  fcv.notify_one();
  return true;
}

void tTvWallService::postAfter(int ms, std::function<void()> task) {
  {
    std::lock_guard lk(fmu);
    if (fstopping) return;
    fdelayed.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(task));
  }
  fcv.notify_one();
}

void tTvWallService::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(fmu);
      for (;;) {
        // Due delayed tasks take precedence over the FIFO.
        if (!fdelayed.empty() && fdelayed.begin()->first <= std::chrono::steady_clock::now()) {
          task = std::move(fdelayed.begin()->second);
          fdelayed.erase(fdelayed.begin());
          break;
        }
        if (!fqueue.empty()) {
          task = std::move(fqueue.front());
          fqueue.pop_front();
          break;
        }
        if (fstopping) return;  // drained; pending scene steps are dropped
        // Sleeps until notified or until the earliest delayed task is due.
        if (fdelayed.empty())
          fcv.wait(lk);
        else
          fcv.wait_until(lk, fdelayed.begin()->first);
      }
    }
    task();
    // Runs without fmu held, so tasks posted meanwhile are not blocked.
    publish();
  }
}

void tTvWallService::publish() {
  if (!fdecode) return;
  tWallSnapshot s = fdecode->snapshot();
  if (fscenes) {
    for (const tDbScene& d : fscenes->scenes())
      s.scenes.push_back({d.scene.fid, gbkToUtf8(fieldText(d.scene.fname, sizeof d.scene.fname)),
                          static_cast<int32_t>(d.details.size())});
    for (const tTVWALLScense& w : fscenes->wallScenes())
      s.wallScenes.push_back({w.fid, gbkToUtf8(fieldText(w.fname, sizeof w.fname)), 0});
  }
  {
    std::lock_guard lk(fsnapMu);
    // An unchanged snapshot does not notify.
    if (s == fsnap) return;
    fsnap = std::move(s);
  }
  // Called outside fsnapMu, so the callback may call snapshot() without deadlocking on the
  // non-recursive mutex.
  if (fonChange) fonChange();
}

tWallSnapshot tTvWallService::snapshot() const {
  std::lock_guard lk(fsnapMu);
  return fsnap;
}
