#include "core/EventTally.h"

#include "core/AppBase.h"

tEventTally::tEventTally(int64_t intervalMs, tLog log) : fintervalMs(intervalMs), flog(std::move(log)) {}

tEventTally::~tEventTally() {
  flush();
}

void tEventTally::write(const std::string& line) const {
  if (flog)
    flog(line);
  else
    AddLogText(line);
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

void tEventTally::flushLocked(std::vector<std::string>& lines) {
  for (auto& k : fkinds) {
    if (k.pending == 0) continue;
    lines.push_back(summary(k, "before close"));
    k.pending = 0;
  }
}

void tEventTally::flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard g(fmu);
    flushLocked(lines);
  }
  for (auto& l : lines) write(l);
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
