/*
 * Runs TV-wall operations on the wall service's executor and blocks the caller until the posted
 * task reports, for at most flimit. call wraps a single-step task in a shared promise. show chains
 * two posted steps itself because its stop and start are separated by a delayed post. Window
 * indices are checked against kWindows before anything is posted.
 */
#include "tvwall/WallLinkage.h"

#include <future>
#include <limits>

#include "core/wire/TvWallRecords.h"
#include "tvwall/TvWallService.h"

namespace {
// Windows 0..59, which is also how far the per-window tables below are indexed.
constexpr int kWindows = 60;
}

template <class R>
std::optional<R> tWallLinkage::call(std::function<R(tNatDecode&, tDLPControl*)> fn) {
  // The promise is shared so the posted task still owns a live promise if the caller has already
  // timed out and returned.
  auto p = std::make_shared<std::promise<std::optional<R>>>();
  auto f = p->get_future();
  // A false return means the task was not queued, so nothing would ever set the promise.
  if (!fwall.postWall([p, fn = std::move(fn)](tNatDecode* d, tDLPControl* c) {
        // A null decoder yields nullopt, which each caller turns into its failure value.
        if (!d)
          p->set_value(std::nullopt);
        else
          p->set_value(fn(*d, c));
      }))
    return std::nullopt;
  if (f.wait_for(flimit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

bool tWallLinkage::hasDecoder() const {
  return fwall.hasDecoder();
}

bool tWallLinkage::setInput(int window, int input) {
  if (window < 0 || window >= kWindows) return false;
  // Returns true once it runs with a decoder, even when there is no controller to take the change.
  return call<bool>([=](tNatDecode&, tDLPControl* c) {
           if (c) c->setwinsour(window, input);
           return true;
         })
      .value_or(false);
}

bool tWallLinkage::show(int window, const tWallChannel& ch) {
  if (window < 0 || window >= kWindows) return false;
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  tTvWallService* wall = &fwall;
  // Every failing path sets false, so the caller is not left waiting for the time-out. The
  // caller's single wait covers both posted steps.
  const bool posted = fwall.postWall([p, wall, window, ch](tNatDecode* d, tDLPControl* c) {
    if (!d) return p->set_value(false);
    // A negative value means the window has no decoder output.
    int32_t o = d->wall().fScreenlinkOut[window];
    if (o < 0) return p->set_value(false);
    if (o >= kWindows) {
      // The window shows a controller input: it takes its own output back.
      if (!c || c->setwinsour(window, window) != 1) return p->set_value(false);
      o = window;
    }
    // Passing nullopt stops output o before it is restarted with ch.
    if (!d->DVOutPutStream(o, std::nullopt)) return p->set_value(false);
    // The decoder needs a moment between stop and start.
    if (!wall->postWallAfter(
            10, [p, o, ch](tNatDecode* d2, tDLPControl*) { p->set_value(d2 && d2->DVOutPutStream(o, ch)); }))
      p->set_value(false);
  });
  if (!posted || f.wait_for(flimit) != std::future_status::ready) return false;
  return f.get();
}

std::vector<int32_t> tWallLinkage::monitorList() {
  // Empty without a controller.
  return call<std::vector<int32_t>>([](tNatDecode&, tDLPControl* c) {
           if (!c) return std::vector<int32_t>{};
           const auto& l = c->sources().fMonitorList;
           return std::vector<int32_t>(std::begin(l), std::end(l));
         })
      .value_or(std::vector<int32_t>{});
}

bool tWallLinkage::setSize(int window, int cols, int rows) {
  if (window < 0 || window >= kWindows || cols < 1 || rows < 1) return false;
  // Copied to locals so the lambda captures plain values rather than this.
  const int pixX = fpixX, pixY = fpixY;
  return call<bool>([=](tNatDecode& d, tDLPControl* c) {
           const int32_t frol = d.wall().frol;
           if (!c || frol <= 0) return false;
           // frol is taken as cells per row. With frol 4, pixX 1920 and pixY 1080, window 6 is at
           // col 2, row 1; cols 2 and rows 1 then give 3840,1080 to 7680,2160.
           const int64_t col = window % frol, row = window / frol;
           // Computed in 64 bits and range-checked, so the int casts below never truncate.
           const int64_t v[4] = {col * pixX, row * pixY, (col + cols) * pixX, (row + rows) * pixY};
           for (int64_t x : v)
             if (x < 0 || x > std::numeric_limits<int32_t>::max()) return false;
           return c->MoveWin(window, 0, 0, 0, 0, int(v[0]), int(v[1]), int(v[2]), int(v[3]));
         })
      .value_or(false);
}

std::vector<tWallLinkage::tWindow> tWallLinkage::windows() {
  return call<std::vector<tWindow>>([](tNatDecode& d, tDLPControl*) {
           // Always 60 entries when the decoder answers; empty on any failure.
           std::vector<tWindow> out(kWindows);
           const tTVWall& w = d.wall();
           const auto& outs = d.outputs();
           for (int i = 0; i < kWindows; ++i) {
             tWindow& x = out[size_t(i)];
             x.source = w.fScreenlinkOut[i];
             // Taken in 64 bits so that right minus left cannot overflow across the int32 range.
             x.spanX = int64_t(w.fVideoRectS[i].right) - w.fVideoRectS[i].left;
             x.spanY = int64_t(w.fVideoRectS[i].bottom) - w.fVideoRectS[i].top;
             if (x.source >= 0 && size_t(x.source) < outs.size() && outs[size_t(x.source)].fdevport)
               x.vdid = outs[size_t(x.source)].fdevport->vdid;
           }
           return out;
         })
      .value_or(std::vector<tWindow>{});
}

bool tWallLinkage::dlpMode(int region, int mode) {
  // False without a controller or when SetDLPMode reports failure.
  return call<bool>([=](tNatDecode&, tDLPControl* c) { return c && c->SetDLPMode(region, mode); }).value_or(false);
}
