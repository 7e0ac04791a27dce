/*
 * Drives a big-screen wall controller with short text commands in four dialects, chosen by
 * fs.type. Each operation that talks to the controller takes fexchange and opens a fresh tLink, a
 * non-blocking socket whose connect, send and reads are bounded by deadlines. It then sends its
 * commands through exchange, or send plus reply, and the link closes when the operation returns.
 * The class mirrors the wall state: fwinInput holds each window's input, and fwall receives
 * rectangles and screen-link outputs after acknowledged commands, which fhooks report onward.
 * initOn fills that mirror, and moveOn runs it first while finit is false.
 */
#include "tvwall/DLPControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/AppBase.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"

namespace {

using tClock = std::chrono::steady_clock;

// Returns 0 once the deadline has passed, so poll returns at once instead of taking a negative
// time-out, which would mean wait forever.
int msLeft(tClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - tClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Logged when the connection fails: the first by operations that change the wall, the second by
// InitTVWall.
constexpr const char* kConnectFailSet = "连接大屏控制器超时，设置大屏失败！";
constexpr const char* kConnectFailRead = "连接大屏控制器超时，获取当前大屏场景失败！";

}  // namespace

// One connection to the controller, closed when it goes out of scope.
class tDLPControl::tLink {
 public:
  // Closing in the destructor releases the socket on every early return of an operation.
  ~tLink() { close(); }

  bool open(const std::string& host, int port, bool udp, int connectMs) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only IPv4 is resolved, and only the first resolved address is tried.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
    // The socket is non-blocking, so connect, send and recv can all be bounded by poll deadlines.
    ffd = ::socket(AF_INET, hints.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = ffd >= 0;
    if (ok && ::connect(ffd, res->ai_addr, res->ai_addrlen) != 0) {
      // A non-blocking connect that cannot finish at once reports EINPROGRESS; success then needs
      // writability within connectMs and an SO_ERROR of 0.
      ok = errno == EINPROGRESS && waitFor(POLLOUT, tClock::now() + std::chrono::milliseconds(connectMs));
      int err = 0;
      socklen_t len = sizeof err;
      ok = ok && getsockopt(ffd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    freeaddrinfo(res);
    // Any failure closes the socket, so ffd is -1 whenever open returns false.
    if (!ok) close();
    return ok;
  }

  void close() {
    if (ffd >= 0) ::close(ffd);
    ffd = -1;
  }

  // Whatever a late reply left behind must not answer the next command.
  void drain() {
    char tmp[1024];
    // MSG_DONTWAIT ends the loop at the first read that finds nothing, instead of blocking; the
    // loop body is empty.
    while (ffd >= 0 && ::recv(ffd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
    }
  }

  bool send(std::string_view data, int ms) {
    const auto deadline = tClock::now() + std::chrono::milliseconds(ms);
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a partial send
      // advances data and loops.
      const ssize_t n = ::send(ffd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The wait uses the deadline set once above, so the whole command gets ms in total, not ms
        // per chunk.
        if (!waitFor(POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Appends what arrives to buf until done(buf), max bytes or the deadline.
  template <class Done>
  bool readUntil(std::string& buf, Done done, tClock::time_point deadline, size_t max) {
    char tmp[2048];
    while (!done(buf)) {
      // The byte cap ends the read as well as the deadline does, so buf cannot grow without bound;
      // each recv also asks only for the room left.
      if (buf.size() >= max || !waitFor(POLLIN, deadline)) return false;
      const ssize_t n = ::recv(ffd, tmp, std::min(sizeof tmp, max - buf.size()), 0);
      // A zero-byte read means the peer closed the connection.
      if (n == 0) return false;
      if (n < 0) {
        // ECONNREFUSED can appear on a connected UDP socket after an ICMP error; it is retried
        // until the deadline.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
        return false;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  bool waitFor(short events, tClock::time_point deadline) {
    for (;;) {
      pollfd p{ffd, events, 0};
      // After EINTR, poll is retried with the time recomputed from the deadline; a result of 0
      // means the time ran out.
      const int r = ::poll(&p, 1, msLeft(deadline));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // Holds -1 while closed; close() resets it, so a second close does nothing.
  int ffd = -1;
};

tDLPControl::tDLPControl(tSettings s, tDlpHooks hooks) : fs(std::move(s)), fhooks(std::move(hooks)) {
  // Type codes above ntxiaoniao are treated as ntxiaoniao.
  if (fs.type > ntxiaoniao) fs.type = ntxiaoniao;
  // A zero screen size would divide by zero in the layouts.
  if (fs.pixX <= 0) fs.pixX = 1920;
  if (fs.pixY <= 0) fs.pixY = 1080;
  // -1 marks every window's input as unknown until initOn or a command fills it in.
  std::fill(std::begin(fwinInput), std::end(fwinInput), -1);
}

// Linear search; when an input appears twice, the first index wins.
int tDLPControl::FindDVsource(int32_t input) const {
  for (int i = 0; i < dlp::kSources; ++i)
    if (fsrc.fTvSource[i] == input) return i;
  return -1;
}

int tDLPControl::FindDVoutIndex(int32_t output) const {
  for (int i = 0; i < dlp::kSources; ++i)
    if (fsrc.fTvDecode[i] == output) return i;
  return -1;
}

void tDLPControl::pause() const {
  if (fs.timing.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fs.timing.pauseMs));
}

bool tDLPControl::exchange(tLink& link, std::string_view cmd, std::string_view token, int ms, size_t max) {
  // Draining first keeps a late reply to an earlier command from satisfying this token.
  link.drain();
  // The send is bounded by replyMs, and the read by ms.
  return link.send(cmd, fs.timing.replyMs) && reply(link, token, ms, max);
}

bool tDLPControl::reply(tLink& link, std::string_view token, int ms, size_t max) {
  std::string got;
  // A negative ms means replyMs; one deadline covers every read of this reply.
  const auto deadline = tClock::now() + std::chrono::milliseconds(ms < 0 ? fs.timing.replyMs : ms);
  // Succeeds when the token appears anywhere in the bytes gathered so far. The match is
  // case-sensitive, so each dialect passes its own "OK" or "ok".
  return link.readUntil(
      got, [&](const std::string& b) { return b.find(token) != std::string::npos; }, deadline, max);
}

void tDLPControl::keepWindow(int win, int32_t input, const tVdRect* rect) {
  fwinInput[win] = input;
  // The input is always updated; the rectangle is stored only when one is given and a wall record
  // is attached.
  if (rect && fwall) fwall->fVideoRectS[win] = *rect;
}

std::string tDLPControl::vpWinSize(int win, int32_t input, const tVdRect& r) const {
  // This dialect counts inputs from 0, hence input - 1, and the right and bottom edges go through
  // inclusive with the screen size.
  return fmt::format("gwinsize 0 {} {} {} {} {} {}\r\n", win, input - 1, r.left, r.top, inclusive(r.right, fs.pixX),
                     inclusive(r.bottom, fs.pixY));
}

bool tDLPControl::InitTVWall() {
  std::lock_guard lk(fexchange);
  // Initialization writes rectangles and outputs into the wall record, so it needs one.
  if (!configured() || !fwall) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailRead);
    // On a failed connect the rectangles still get the default grid, so layouts have sizes; finit
    // stays false, so the next move retries initialization.
    for (int i = 0; i < dlp::kWindows; ++i) fwall->fVideoRectS[i] = dlp::gridRect(i, fs.pixX, fs.pixY);
    return false;
  }
  return initOn(&link);
}

bool tDLPControl::initOn(tLink* link) {
  if (!fwall) return false;
  switch (fs.type) {
    case ntdCZ:
      for (int i = 0; i < dlp::kWindows; ++i) {
        link->drain();
        if (!link->send(fmt::format("<widf, {}>", i), fs.timing.replyMs)) return false;
        pause();
        std::string reply;
        const auto deadline = tClock::now() + std::chrono::milliseconds(fs.timing.replyMs);
        // A silent controller ends the query: 60 time-outs would stall the wall.
        if (!link->readUntil(
                reply, [](const std::string& b) { return b.find('>') != std::string::npos; }, deadline, dlp::kReplyMax))
          return false;
        // A reply that parseCzWindow rejects leaves that window's input unknown.
        if (const auto w = dlp::parseCzWindow(reply)) keepWindow(i, w->input, &w->rect);
      }
      break;
    case ntdKH: {
      link->drain();
      if (!link->send("<rwin>", fs.timing.replyMs)) return false;
      std::string reply;
      bool ok = false;
      // The KH list may arrive in pieces. Up to 11 reads of listReadMs each gather into one buffer
      // until "ok" appears, and reaching kListMax ends the loop.
      for (int r = 0; r < 11 && !ok; ++r) {
        const auto deadline = tClock::now() + std::chrono::milliseconds(fs.timing.listReadMs);
        ok = link->readUntil(
            reply, [](const std::string& b) { return b.find("ok") != std::string::npos; }, deadline, dlp::kListMax);
        if (reply.size() >= dlp::kListMax) break;
      }
      if (!ok) return false;
      const auto wins = dlp::parseKhWindows(reply);
      // Windows are numbered in the order the reply lists them.
      for (size_t i = 0; i < wins.size(); ++i) keepWindow(static_cast<int>(i), wins[i].input, &wins[i].rect);
      break;
    }
    default:  // VP, xiaoniao: no query, one screen per window in the default grid
      for (int i = 0; i < dlp::kWindows; ++i) {
        const tVdRect r = dlp::gridRect(i, fs.pixX, fs.pixY);
        // Without a query, window i is assumed to show input i + 1.
        keepWindow(i, i + 1, &r);
      }
      break;
  }
  // fTvDecode holds 1-based outputs, and values of 0 or less mean none. Example: input 5 found at
  // index 2 with fTvDecode[2] = 3 gives output 2 and updateTVOut(i, 2). Without an output, the
  // screen link keeps the source index, or -1 when the input is not in the table.
  for (int i = 0; i < dlp::kWindows; ++i) {
    if (fwinInput[i] < 0) continue;
    const int idx = FindDVsource(fwinInput[i]);
    const int32_t out = idx >= 0 && fsrc.fTvDecode[idx] > 0 ? fsrc.fTvDecode[idx] - 1 : -1;
    fwall->fScreenlinkOut[i] = out >= 0 ? out : idx;
    if (out >= 0 && fhooks.updateTVOut) fhooks.updateTVOut(i, out);
  }
  logInfo("电视墙初始化成功！");
  // finit is set only after full success, so a failed initialization is retried by the next
  // moveOn.
  finit = true;
  return true;
}

bool tDLPControl::MoveWin(int win, int chstart, int chsize, int cvstart, int cvsize, int left, int top, int right,
                          int bottom) {
  std::lock_guard lk(fexchange);
  if (!configured() || win < 0 || win >= dlp::kWindows) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  return moveOn(link, win, chstart, chsize, cvstart, cvsize, tVdRect{left, top, right, bottom});
}

bool tDLPControl::moveOn(tLink& link, int win, int chstart, int chsize, int cvstart, int cvsize, const tVdRect& r) {
  if (win < 0 || win >= dlp::kWindows) return false;
  // Initialization runs on the same link, and its failure does not stop the move; an unknown input
  // below does.
  if (!finit) initOn(&link);
  const int32_t input = fwinInput[win];
  if (input < 0) return false;
  const int32_t R = inclusive(r.right, fs.pixX), B = inclusive(r.bottom, fs.pixY);
  bool ok = false;
  switch (fs.type) {
    case ntdCZ:
      ok = exchange(link,
                    fmt::format("<move, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}>", win, input, chstart, chsize, cvstart,
                                cvsize, r.left, r.top, R, B),
                    "OK");
      break;
    case ntdKH:
      // KH numbers windows from 1. The move is followed by a priority command, and both must be
      // acknowledged.
      ok = exchange(link, fmt::format("<move,{},{},{},{},{}>", win + 1, r.left, r.top, R, B), "ok") &&
           exchange(link, fmt::format("<prio,{},3>", win + 1), "ok");
      break;
    case ntdVP:
      link.drain();
      ok = link.send(vpWinSize(win, input, r), fs.timing.replyMs);
      // In this dialect the pause falls between the command and the read of its reply.
      pause();
      ok = ok && reply(link, "OK");
      break;
    default:
      link.drain();
      ok = link.send(fmt::format("<SIZE,{},{},0,{},{},{},{}>", win + 1, input, r.left, r.top, R, B), fs.timing.replyMs);
      pause();
      ok = ok && reply(link, "OK") &&
           exchange(link, fmt::format("<MOVZ,{},{}>", win + 1, chstart == 1 ? win + 1 : 64), "OK");
      break;
  }
  if (!ok) return false;
  pause();
  // The mirror takes the new rectangle only after the controller has acknowledged.
  keepWindow(win, input, &r);
  return true;
}

int tDLPControl::getwinsour(int win) {
  std::lock_guard lk(fexchange);
  // Reads only the mirror, with no controller traffic; windows out of range give -1.
  return win >= 0 && win < dlp::kWindows ? fwinInput[win] : -1;
}

int tDLPControl::setwinsour(int win, int input) {
  std::lock_guard lk(fexchange);
  if (!configured() || win < 0 || win >= dlp::kWindows) return 0;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return 0;
  }
  bool ok = false;
  switch (fs.type) {
    case ntdCZ:
      ok = exchange(link, fmt::format("<icha, {}, {}, 0, 0, 0, 0>", win, input), "OK");
      break;
    case ntdKH:
      ok = exchange(link, fmt::format("<swit,{},{},0>", win, input), "ok");
      break;
    case ntxiaoniao:
      // The xiaoniao dialect numbers windows from 1.
      ok = exchange(link, fmt::format("<SWCH,{},0,{}>", win + 1, input), "ok");
      break;
    default: {  // VP: the switch takes effect by reloading every window
      // Uses the window's stored rectangle, or its grid rectangle when no wall record is attached.
      const tVdRect own = fwall ? fwall->fVideoRectS[win] : dlp::gridRect(win, fs.pixX, fs.pixY);
      ok = exchange(link, vpWinSize(win, input, own), "OK") && exchange(link, "gload 0 1\r\n", "OK");
      pause();
      ok = ok && exchange(link, "greset 0\r\n", "OK");
      pause();
      // Resends the size of windows 0..39 with their known inputs, using the new input for win.
      // Unknown windows are skipped, and the first failure stops the loop.
      for (int j = 0; ok && j < 40; ++j) {
        const int32_t in = j == win ? input : fwinInput[j];
        if (in < 0) continue;
        const tVdRect r = fwall ? fwall->fVideoRectS[j] : dlp::gridRect(j, fs.pixX, fs.pixY);
        ok = exchange(link, vpWinSize(j, in, r), "OK");
        pause();
      }
      // Last comes the switch itself, with the input counted from 0 as in vpWinSize.
      ok = ok && exchange(link, fmt::format("gwinswitch 0 {} {}\r\n", win, input - 1), "OK");
      break;
    }
  }
  if (!ok) return 0;
  // Passing nullptr keeps the stored rectangle; only the input changes.
  keepWindow(win, input, nullptr);
  if (fwall) {
    const int idx = FindDVsource(input);
    // Without a decoder output, the link is the source index, which is -1 when the input is not in
    // the table.
    const int32_t out = idx >= 0 && fsrc.fTvDecode[idx] > 0 ? fsrc.fTvDecode[idx] - 1 : idx;
    fwall->fScreenlinkOut[win] = out;
    if (fhooks.updateTvWallinfo) {
      // The client notice carries the window in fdevtype and its new screen-link output in fport.
      tRemoteCtrl cmd;
      cmd.ftype = DVM_NatCode;
      cmd.fsubtype = DVM_NatCodeScreenLinkOutPut;
      cmd.fdevtype = static_cast<uint8_t>(win);
      cmd.fdata = 1;
      cmd.fguid = fs.localGuid;
      cmd.fport = out;
      fhooks.updateTvWallinfo(cmd);
    }
  }
  return 1;
}

bool tDLPControl::TorbWin(int win) {
  std::lock_guard lk(fexchange);
  // The raise is a bracketed command; the line-based VP dialect has none.
  if (!configured() || fs.type == ntdVP || win < 0 || win >= dlp::kWindows) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  link.drain();
  if (!link.send(fmt::format("<Torb,{},1>", win), fs.timing.replyMs)) return false;
  pause();
  return reply(link, "OK");
}

bool tDLPControl::SaveTVWallScense(int id) {
  std::lock_guard lk(fexchange);
  // Scene ids run from 0 to kSceneMax, and the VP dialect is refused.
  if (!configured() || fs.type == ntdVP || id < 0 || id > dlp::kSceneMax) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  switch (fs.type) {
    case ntdCZ:
      return exchange(link, fmt::format("<save, {}, 0>", id), "OK");
    case ntdKH:
      // KH numbers scenes from 1.
      return exchange(link, fmt::format("<save,{},0>", id + 1), "ok");
    default:
      return exchange(link, fmt::format("<SAVE,{}>", id), "OK");
  }
}

bool tDLPControl::LoadTVWallScense(int id) {
  std::lock_guard lk(fexchange);
  if (!configured() || fs.type == ntdVP || id < 0 || id > dlp::kSceneMax) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  // KH recall waits listReadMs for up to 1000 bytes; the other dialects send, pause, then read.
  if (fs.type == ntdKH) return exchange(link, fmt::format("<call,{}>", id + 1), "ok", fs.timing.listReadMs, 1000);
  link.drain();
  const std::string cmd = fs.type == ntdCZ ? fmt::format("<call, {},0>", id) : fmt::format("<CALL,{}>", id);
  if (!link.send(cmd, fs.timing.replyMs)) return false;
  pause();
  return reply(link, "OK");
}

bool tDLPControl::Stitching(int group) {
  std::lock_guard lk(fexchange);
  if (!configured() || !fwall) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  // stitchPlace picks the window and rectangle for the group; a group it cannot place returns
  // false without any move.
  const auto place = dlp::stitchPlace(*fwall, group, fs.pixX, fs.pixY);
  return place && moveOn(link, place->first, 0, 0, 0, 0, place->second);
}

bool tDLPControl::Spliting(int /*group*/) {
  std::lock_guard lk(fexchange);
  if (!configured()) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  return true;
}

bool tDLPControl::SetDLPMode(int region, int mode) {
  std::lock_guard lk(fexchange);
  // Regions run from 0 to 3.
  if (!configured() || !fwall || region < 0 || region > 3) return false;
  tLink link;
  if (!link.open(fs.host, fs.port, fs.type == ntxiaoniao, fs.timing.connectMs)) {
    logWarn(kConnectFailSet);
    return false;
  }
  const int frol = fwall->frol;
  bool ok = true;
  for (const dlp::tDlpPlace& p : dlp::modePlan(region, mode, frol)) {
    if (p.cell >= dlp::kWindows) continue;  // beyond the controller's windows
    const tVdRect& cur = fwall->fVideoRectS[p.cell];
    // Left alone when it already has the wanted width or the wanted height
    // (either one is enough).
    if (dlp::screensOf(cur.right - cur.left, fs.pixX) == p.cols ||
        dlp::screensOf(cur.bottom - cur.top, fs.pixY) == p.rows)
      continue;
    tVdRect r;
    // A plan entry that placeRect cannot size aborts the whole mode; moves already made stay, and
    // no notice is sent.
    if (!dlp::placeRect(p, frol, fs.pixX, fs.pixY, r)) return false;
    // moveOn is evaluated before && ok, so every cell is tried after a failure, and ok ends false
    // if any move failed.
    ok = moveOn(link, p.cell, 0, 0, 0, 0, r) && ok;
  }
  // The notice goes out even when some moves failed; fport carries the cell chosen by
  // modeNoticeCell.
  if (fhooks.updateTvWallinfo) {
    tRemoteCtrl cmd;
    cmd.ftype = DVM_NatCode;
    cmd.fsubtype = DVM_NatCodeScreenLinks;
    cmd.fdata = 1;
    cmd.fguid = fs.localGuid;
    cmd.fport = dlp::modeNoticeCell(region, mode, frol);
    fhooks.updateTvWallinfo(cmd);
  }
  return ok;
}
