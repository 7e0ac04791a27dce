/*
 * Turns the running server's status into the console's linkage state: state() loads the shared
 * server pointer and answers nullopt when none is published. Otherwise linkageStateOf copies the
 * counters, settings and last command notes field by field and adds the idle time-out the view was
 * made with.
 */
#include "linkage/LinkageStatus.h"

namespace linkage {

dozivo::ports::tLinkageState linkageStateOf(const tLinkageStatus& st, int idleSeconds) {
  dozivo::ports::tLinkageState w;
  w.listening = st.listening;
  w.port = st.port;
  w.bind = st.bind;
  w.allow = st.allow;
  w.idleSeconds = idleSeconds;
  w.noticeTarget = st.noticeTarget;
  w.answered = st.answered;
  w.refused = st.refused;
  w.oversize = st.oversize;
  w.idle = st.idle;
  w.busy = st.busy;
  w.noticesWaiting = st.noticesWaiting;
  w.noticesSent = st.noticesSent;
  w.noticesDropped = st.noticesDropped;
  w.pendingStops = st.pendingStops;
  for (const auto& n : st.last) w.last.push_back({n.peer, n.variable, n.result});
  return w;
}

std::optional<dozivo::ports::tLinkageState> tLinkageStatusView::state() const {
  auto l = flive.load();
  if (!l) return std::nullopt;
  return linkageStateOf(l->status(), fidleSeconds);
}

}  // namespace linkage
