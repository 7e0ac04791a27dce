#include "core/EventTally.h"

#include "core/AppBase.h"
#include "core/LogText.h"

tEventTally::tEventTally(int64_t intervalMs, tLog log) : fintervalMs(intervalMs), flog(std::move(log)) {}

tEventTally::~tEventTally() {
  flush();
}

void tEventTally::write(const std::string& line) const {
  if (flog)
    flog(line);
  else
    logWarn(line);
}

void tEventTally::setSubject(std::string_view subject) {
  std::lock_guard g(fmu);
  if (fsubject.empty()) fsubject = subject;
}

bool tEventTally::hasSubject() const {
  std::lock_guard g(fmu);
  return !fsubject.empty();
}

std::string tEventTally::summary(const tKind& k, std::string_view when) const {
  std::string s = k.event;
  if (!fsubject.empty()) s += " from " + fsubject;
  s += ": " + std::to_string(k.pending) + " more ";
  s += when;
  s += " (" + std::to_string(k.total) + " in all; last: " + k.lastDetail + ")";
  return s;
}

void tEventTally::count(std::string_view event, std::string_view detail, int64_t nowMs, std::string_view firstLine) {
  std::string line;
  {
    std::lock_guard g(fmu);
    flastMs = nowMs;
    tKind* k = nullptr;
    for (auto& x : fkinds)
      if (x.event == event) k = &x;
    if (!k) {
      if (fkinds.size() < kMaxKinds) {
        fkinds.push_back(tKind{std::string(event), {}, 0, 0, 0});
        k = &fkinds.back();
        ++k->total;
        k->lastLineMs = nowMs;
        k->lastDetail = detail;
        if (!firstLine.empty()) {
          line = firstLine;
        } else {
          line = k->event;
          if (!fsubject.empty()) line += " from " + fsubject;
          if (!detail.empty()) line += ": " + std::string(detail);
        }
      } else {
        k = &fkinds.back();  // folded into the last kind
      }
    }
    if (line.empty()) {
      if (nowMs < k->lastLineMs) k->lastLineMs = nowMs;  // a wrapped tick count
      ++k->total;
      ++k->pending;
      k->lastDetail = detail;
      if (nowMs - k->lastLineMs >= fintervalMs) {
        line = summary(*k, "in " + std::to_string((nowMs - k->lastLineMs) / 1000) + " s");
        k->pending = 0;
        k->lastLineMs = nowMs;
      }
    }
  }
  if (!line.empty()) write(line);
}

void tEventTally::tick(int64_t nowMs) {
  std::vector<std::string> lines;
  {
    std::lock_guard g(fmu);
    for (auto& k : fkinds) {
      if (nowMs < k.lastLineMs) k.lastLineMs = nowMs;  // a wrapped tick count
      if (k.pending == 0 || nowMs - k.lastLineMs < fintervalMs) continue;
      lines.push_back(summary(k, "in " + std::to_string((nowMs - k.lastLineMs) / 1000) + " s"));
      k.pending = 0;
      k.lastLineMs = nowMs;
    }
  }
  for (auto& l : lines) write(l);
}

void tEventTally::flushLocked(std::vector<std::string>& lines, std::string_view when) {
  for (auto& k : fkinds) {
    if (k.pending == 0) continue;
    lines.push_back(summary(k, when));
    k.pending = 0;
  }
}

void tEventTally::flush() {
  flush("before close");
}

void tEventTally::flush(std::string_view when) {
  std::vector<std::string> lines;
  {
    std::lock_guard g(fmu);
    flushLocked(lines, when);
  }
  for (auto& l : lines) write(l);
}

int64_t tEventTally::lastEventMs() const {
  std::lock_guard g(fmu);
  return flastMs;
}

void tEventTally::reset() {
  std::vector<std::string> lines;
  {
    std::lock_guard g(fmu);
    flushLocked(lines);
    fkinds.clear();
    fsubject.clear();
  }
  for (auto& l : lines) write(l);
}

uint64_t tEventTally::total(std::string_view event) const {
  std::lock_guard g(fmu);
  for (auto& k : fkinds)
    if (k.event == event) return k.total;
  return 0;
}

// ---------------------------------------------------------------------------
// tPeerTallies

tPeerTallies::tPeerTallies(std::string prefix, int64_t intervalMs, tLog log)
    : fprefix(std::move(prefix)), fintervalMs(intervalMs), flog(std::move(log)) {}

tPeerTallies::~tPeerTallies() {
  flush();
}

std::shared_ptr<tEventTally> tPeerTallies::tallyOf(std::string_view peer, bool& overflow, int64_t nowMs) {
  std::vector<std::shared_ptr<tEventTally>> gone;  // flushed after the lock is dropped
  std::shared_ptr<tEventTally> t;
  {
    std::lock_guard g(fmu);
    if (nowMs - flastSweepMs >= fintervalMs || nowMs < flastSweepMs) sweepLocked(nowMs, gone);
    if (auto it = fpeers.find(peer); it != fpeers.end()) {
      t = it->second;
    } else if (fpeers.size() < kMaxPeers) {
      t = std::make_shared<tEventTally>(fintervalMs, flog);
      t->setSubject(fprefix.empty() ? logEscape(peer) : fprefix + " " + logEscape(peer));
      fpeers.emplace(std::string(peer), t);
    } else {
      if (!fother) {
        fother = std::make_shared<tEventTally>(fintervalMs, flog);
        fother->setSubject(fprefix.empty() ? "other addresses" : fprefix + " other addresses");
      }
      t = fother;
      overflow = true;
    }
  }
  for (auto& x : gone) x->flush("before it went quiet");
  return t;
}

void tPeerTallies::count(std::string_view peer, std::string_view event, std::string_view detail, int64_t nowMs) {
  bool overflow = false;
  auto t = tallyOf(peer, overflow, nowMs);
  if (!overflow) {
    t->count(event, detail, nowMs);
    return;
  }
  std::string d = logEscape(peer);
  if (!detail.empty()) d += " " + std::string(detail);
  t->count(event, d, nowMs);
}

void tPeerTallies::sweepLocked(int64_t nowMs, std::vector<std::shared_ptr<tEventTally>>& gone) {
  flastSweepMs = nowMs;
  for (auto it = fpeers.begin(); it != fpeers.end();) {
    const int64_t last = it->second->lastEventMs();
    if (nowMs - last >= fintervalMs || nowMs < last) {
      gone.push_back(std::move(it->second));
      it = fpeers.erase(it);
    } else {
      ++it;
    }
  }
  if (fother && nowMs - fother->lastEventMs() >= fintervalMs) gone.push_back(std::move(fother));
}

void tPeerTallies::sweep(int64_t nowMs) {
  std::vector<std::shared_ptr<tEventTally>> gone;
  {
    std::lock_guard g(fmu);
    sweepLocked(nowMs, gone);
  }
  for (auto& x : gone) x->flush("before it went quiet");
}

void tPeerTallies::flush() {
  std::vector<std::shared_ptr<tEventTally>> all;
  {
    std::lock_guard g(fmu);
    for (auto& [p, t] : fpeers) all.push_back(t);
    if (fother) all.push_back(fother);
  }
  for (auto& t : all) t->flush();
}

uint64_t tPeerTallies::total(std::string_view peer, std::string_view event) const {
  std::lock_guard g(fmu);
  auto it = fpeers.find(peer);
  return it == fpeers.end() ? 0 : it->second->total(event);
}

size_t tPeerTallies::peers() const {
  std::lock_guard g(fmu);
  return fpeers.size();
}
