/*
 * Simulates an NVS server over TCP. Each accepted connection gets a Conn and a reader thread,
 * which decodes framed Ctrl messages and dispatches login, tree and cell requests, PTZ, alarm
 * control, state queries, recording search, and live or replay video. A video connection becomes a
 * media sender: a streamer thread paces access units from a loaded clip, or a ReplayPlayer does so
 * for replay, and the reader stops it on the stop byte or at close. The accept thread reaps
 * finished connections, an optional timer thread broadcasts change reports, and command() lets an
 * operator change state and push reports at run time. Device and host state sit under stateMu_ and
 * the connection list under connMu_; listen() must run before start(), and stop() joins the
 * accept, timer and reader threads.
 */
#include "NvsSim.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace nvssim {

namespace {

// Serialises log lines from all threads so they never interleave.
std::mutex gLogMu;

constexpr size_t kRecvChunk = 64 * 1024;
constexpr size_t kMaxFrame = 0x100000;  // same receive bound as the server's connections
// Set as SO_SNDTIMEO on each connection: a peer that stops reading for 10 s makes a send fail, and
// Conn::send then drops that peer.
constexpr long kSendTimeoutSec = 10;

// A fixed-width text field: up to the first NUL, or all n bytes when there is none.
std::string fieldText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A folder gives all its regular .h264, .264 and .h26l files, sorted by name so clip order is
// stable from run to run; any other path is loaded as one file. The first clip that fails fails
// the call with that clip's err, and clips loaded before it stay in out.
bool loadClips(const std::string& path, std::vector<H264Clip>& out, std::string& err) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> files;
  if (fs::is_directory(path, ec)) {
    // With the error-code form, an unreadable folder yields no entries and ends up reported as
    // having no files.
    for (const auto& e : fs::directory_iterator(path, ec)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file(ec) && (ext == ".h264" || ext == ".264" || ext == ".h26l"))
        files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
      err = path + ": no .h264/.264 files in folder";
      return false;
    }
  } else {
    files.push_back(path);
  }
  for (const std::string& f : files) {
    H264Clip clip;
    if (!clip.load(f, err)) return false;
    out.push_back(std::move(clip));
  }
  return true;
}

}  // namespace

// Every log line goes to stderr with the "nvs-sim: " prefix and is flushed at once, so a process
// reading stderr sees each event as it happens.
void simLog(const std::string& line) {
  std::lock_guard lk(gLogMu);
  std::fprintf(stderr, "nvs-sim: %s\n", line.c_str());
  std::fflush(stderr);
}

// One accepted connection. The reader thread owns the protocol state; sends
// from any thread go through send(), which keeps messages whole. The socket
// is shut down by shut() from any thread and closed in the destructor, after
// reader and streamer have been joined, so no thread ever uses a closed fd.
struct NvsSim::Conn {
  // Set by acceptLoop before the reader starts.
  int fd = -1;
  // Taken from nextId_ under connMu_; it appears in logs and is handed to the replay player.
  int id = 0;
  std::string peer;
  std::mutex sendMu;
  // Set last by the reader: acceptLoop reaps the connection and broadcast skips it.
  std::atomic<bool> done{false};
  // Set by a successful login; it gates ordinary commands and broadcast reports.
  std::atomic<bool> loggedIn{false};
  // Set by a video or replay request: from then on a stop byte is recognised at the start of any
  // frame, and other commands are ignored.
  std::atomic<bool> isVideo{false};
  std::thread reader;
  // Streamer of a video connection; started and joined by the reader thread.
  std::mutex vmu;
  // Wakes the streamer's paced wait at once when vstop is set.
  std::condition_variable vcv;
  bool vstop = false;
  std::thread streamer;
  // The stream being served, used in the stop log.
  int vdev = -1, vch = -1, vstream = 0;
  // A replay connection (52): its player, run by the streamer thread.
  std::atomic<bool> isReplay{false};
  std::shared_ptr<ReplayPlayer> replay;

  // Runs when the last shared_ptr goes: after the reader has been joined and any
  // delayed-acknowledgement thread holding a copy has finished.
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  // shutdown, not close: a blocked recv in the reader returns 0 and later sends fail, while the
  // descriptor number stays valid for other threads.
  void shut() { ::shutdown(fd, SHUT_RDWR); }
  // The whole message is sent under sendMu, so frames from the streamer, acknowledgement threads
  // and broadcasts never interleave. EINTR is retried; any other failure shuts the connection,
  // which also ends its reader.
  bool send(const Bytes& b) {
    std::lock_guard lk(sendMu);
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t k = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        shut();  // a peer that stopped reading (send time-out) or went away is dropped
        return false;
      }
      off += size_t(k);
    }
    return true;
  }
};

// Copies into members the switches that command() can change later. Devices get guid tails 0xD001
// + d and hosts 0xA001 + h, both from the server's guid, so e.g. 2 devices are …D001 and …D002.
// Each channel starts with flost 0.
NvsSim::NvsSim(SimConfig cfg) : cfg_(std::move(cfg)) {
  refuse_ = cfg_.refuseLogin;
  silentAll_ = cfg_.silent == "all";
  silentAfterLogin_ = cfg_.silent == "after-login";
  replyDelayMs_ = cfg_.replyDelayMs;
  for (int d = 0; d < cfg_.devices; ++d) {
    Dev dev;
    dev.guid = cfg_.guid.withTail(uint16_t(0xD001 + d));
    dev.flost.assign(size_t(cfg_.channels), 0);
    devs_.push_back(std::move(dev));
  }
  for (int h = 0; h < cfg_.alarmHosts; ++h) {
    Host host;
    host.guid = cfg_.guid.withTail(uint16_t(0xA001 + h));
    host.inState.assign(size_t(cfg_.inputs), 17);    // armed
    host.outState.assign(size_t(cfg_.outputs), 20);  // output off
    hosts_.push_back(std::move(host));
  }
}

// stop() runs only once, so this does nothing after an explicit stop.
NvsSim::~NvsSim() {
  stop();
}

// A comma-separated list of "CH" (device −1: any device) or "DEV.CH", each number 1–4 digits.
// Because the loop also runs at p == size, an empty list or a trailing comma yields an empty item
// and fails. Example: "3,1.2" gives (−1,3),(1,2).
bool parseChannelList(const std::string& list, std::vector<std::pair<int, int>>& out, std::string& err) {
  out.clear();
  size_t p = 0;
  while (p <= list.size()) {
    const size_t e = std::min(list.find(',', p), list.size());
    const std::string item = list.substr(p, e - p);
    const size_t dot = item.find('.');
    auto num = [](const std::string& t, int& v) {
      if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos) return false;
      v = std::stoi(t);
      return true;
    };
    int dev = -1, ch = 0;
    const bool ok =
        dot == std::string::npos ? num(item, ch) : num(item.substr(0, dot), dev) && num(item.substr(dot + 1), ch);
    if (!ok) {
      err = "bad channel \"" + item + "\" (CH or DEV.CH)";
      return false;
    }
    out.emplace_back(dev, ch);
    p = e + 1;
  }
  return true;
}

// A channel listed for H.265 (on any device when its device is −1) gets the one H.265 clip.
// Otherwise the sub stream (st 1) uses the sub clips when there are any, and everything else uses
// the main ones, spread by (dev · channels + ch) mod count: with 4 channels and 3 clips, dev 1 ch
// 2 gives 6 mod 3 = clip 0. The pointer is into the clip vectors, which must not change while
// streams run.
const H264Clip* NvsSim::clipFor(int dev, int ch, int st) const {
  for (const auto& [d, c] : cfg_.h265Channels)
    if (c == ch && (d < 0 || d == dev) && !hevcClips_.empty()) return &hevcClips_[0];
  const auto& clips = (st == 1 && !subClips_.empty()) ? subClips_ : mainClips_;
  if (clips.empty()) return nullptr;
  return &clips[size_t(dev * cfg_.channels + ch) % clips.size()];
}

// Loads main, sub and H.265 clips; a configured H.265 channel list requires an H.265 clip that is
// detected as H.265.
bool NvsSim::loadVideo(std::string& err) {
  if (!cfg_.video.empty() && !loadClips(cfg_.video, mainClips_, err)) return false;
  if (!cfg_.subVideo.empty() && !loadClips(cfg_.subVideo, subClips_, err)) return false;
  if (!cfg_.h265Channels.empty()) {
    H264Clip clip;
    // An empty path gets its own message; otherwise err is the one set by load.
    if (cfg_.h265Video.empty() || !clip.load(cfg_.h265Video, err)) {
      if (cfg_.h265Video.empty()) err = "--h265 needs an H.265 clip (--h265-video)";
      return false;
    }
    if (clip.codec() != ClipCodec::H265) {
      err = cfg_.h265Video + ": not an H.265 stream";
      return false;
    }
    hevcClips_.push_back(std::move(clip));
  }
  for (const auto* list : {&mainClips_, &subClips_, &hevcClips_})
    for (const H264Clip& c : *list)
      simLog(fmt::format("video file {} access units {} fps {:g}{}", c.path(), c.units().size(), c.fps(),
                         c.codec() == ClipCodec::H265 ? " h265" : ""));
  return true;
}

// Binds IPv4 host:port with a backlog of 64. Port 0 takes a free port; getsockname reads the real
// one into boundPort_, which logins report to clients.
bool NvsSim::listen(std::string& err) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    err = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(cfg_.port);
  if (::inet_pton(AF_INET, cfg_.host.c_str(), &a.sin_addr) != 1) {
    err = "bad listen address " + cfg_.host;
    return false;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    err = fmt::format("bind {}:{}: {}", cfg_.host, cfg_.port, std::strerror(errno));
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  boundPort_ = ntohs(a.sin_port);
  return true;
}

// running_ is set before the threads start, since their loops test it; the timer runs only with a
// report interval.
void NvsSim::start() {
  running_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  if (cfg_.reportEvery > 0) timerThread_ = std::thread([this] { timerLoop(); });
}

// exchange makes a second call return at once. The accept thread is joined first so no connection
// is added, then the list is taken under the lock, every socket is shut so blocked receives
// return, and the readers are joined (each one joins its streamer). The listening socket is closed
// last, when nothing polls it any more.
void NvsSim::stop() {
  if (!running_.exchange(false)) return;
  timerCv_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (timerThread_.joinable()) timerThread_.join();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(connMu_);
    all.swap(conns_);
  }
  for (auto& c : all) c->shut();
  for (auto& c : all)
    if (c->reader.joinable()) c->reader.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void NvsSim::acceptLoop() {
  // The 200 ms poll makes the loop recheck running_ and reap finished connections at least that
  // often.
  while (running_) {
    pollfd p{listenFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    {
      // Reap connections whose reader has finished.
      std::vector<std::shared_ptr<Conn>> finished;
      {
        std::lock_guard lk(connMu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
          // Collected under the lock and joined after it is released, so connMu_ is never held
          // while waiting on a thread.
          if ((*it)->done) {
            finished.push_back(*it);
            it = conns_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& c : finished)
        if (c->reader.joinable()) c->reader.join();
    }
    // A time-out or another event goes back to the top.
    if (r <= 0 || !(p.revents & POLLIN)) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: a short sleep, since poll keeps reporting the pending connection and
      // the loop would otherwise spin.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval sendLimit{kSendTimeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    c->peer = fmt::format("{}:{}", ip, ntohs(a.sin_port));
    {
      std::lock_guard lk(connMu_);
      c->id = nextId_++;
      conns_.push_back(c);
    }
    simLog(fmt::format("connection {} from {}", c->id, c->peer));
    // The thread holds its own shared_ptr, so the Conn lives at least as long as its reader.
    c->reader = std::thread([this, c] { readLoop(c); });
  }
}

// Feeds received chunks into a FrameReader bounded at kMaxFrame and handles each complete payload.
// It ends on close, error or a stop byte; it then stops any streamer, shuts the socket and sets
// done last, so acceptLoop reaps only a connection with nothing left running.
void NvsSim::readLoop(const std::shared_ptr<Conn>& c) {
  FrameReader reader(kMaxFrame);
  std::vector<uint8_t> chunk(kRecvChunk);
  Bytes payload;
  bool stopped = false;
  while (!stopped) {
    const ssize_t k = ::recv(c->fd, chunk.data(), chunk.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    // A raw stop byte (outside any frame) ends a stream as well.
    if (c->isVideo && reader.held() == 0 && chunk[0] == kStopByte) {
      onStop(c, true);
      break;
    }
    // The counters are taken before feeding, so the logs below report only errors from this chunk,
    // one line per new tail error.
    const uint64_t tailErrors = reader.tailErrors(), oversized = reader.oversized();
    reader.feed(chunk.data(), size_t(k));
    while (reader.next(payload)) {
      // The stop byte: anything starting with 63 on a video connection; a
      // short message on a connection that has not logged in (a stream
      // stopped before its request arrived) as well.
      if (!payload.empty() && payload[0] == kStopByte &&
          (c->isVideo || (!c->loggedIn && payload.size() < Ctrl::kSize))) {
        // Ends the outer loop as well; payloads still buffered are discarded.
        onStop(c, false);
        stopped = true;
        break;
      }
      // On a replay connection, a message shorter than a Ctrl record is a play control for the
      // player.
      if (c->isReplay && payload.size() < Ctrl::kSize) {
        onPlayControl(c, payload);
        continue;
      }
      onMessage(c, payload);
    }
    for (uint64_t i = tailErrors; i < reader.tailErrors(); ++i)
      simLog(fmt::format("connection {}: recv error2", c->id));
    if (reader.oversized() != oversized)
      simLog(fmt::format("connection {}: frame longer than {} bytes dropped", c->id, kMaxFrame));
  }
  stopStreamer(*c);
  c->shut();
  simLog(fmt::format("connection {} closed", c->id));
  c->done = true;
}

// Decodes the header and dispatches. The order matters: the silent switch drops everything, while
// login, video and replay are served before the login check, so a fresh connection can ask for
// media without logging in. Every other command needs a login and, unless handled below, gets only
// the common acknowledgement.
void NvsSim::onMessage(const std::shared_ptr<Conn>& c, const Bytes& payload) {
  Ctrl cmd;
  if (!Ctrl::decode(payload.data(), payload.size(), cmd)) {
    simLog(fmt::format("connection {}: short message of {} bytes ignored", c->id, payload.size()));
    return;
  }
  simLog(fmt::format("received cmd {} sub {} len {}", cmd.ftype, cmd.fsubtype, payload.size()));
  if (silentAll_) {
    simLog("silent: no reply");
    return;
  }
  // A login test (a settings page's "获取参数") is answered as a login.
  if (cmd.ftype == kLogin || cmd.ftype == kLoginTest) {
    onLogin(c, cmd, payload);
    return;
  }
  if (cmd.ftype == kVedioOut) {
    onVideo(c, cmd);
    return;
  }
  if (cmd.ftype == kPlayHis) {
    onReplay(c, cmd, payload);
    return;
  }
  if (c->isVideo) {
    // A video connection carries media and the stop byte, nothing else.
    simLog(fmt::format("cmd {} ignored on video connection", cmd.ftype));
    return;
  }
  if (!c->loggedIn) {
    simLog(fmt::format("cmd {} refused: not logged in", cmd.ftype));
    sendError(c, cmd);
    return;
  }
  if (silentAfterLogin_) {
    simLog("silent: no reply");
    return;
  }
  // Each reply starts with the request's own Ctrl record; the answers below append their payload.
  Bytes out;
  cmd.appendTo(out);
  switch (cmd.ftype) {
    case kLoadNvs: {
      Bytes tree = treeMessage();
      out.insert(out.end(), tree.begin(), tree.end());
      // The truncation length counts the Ctrl record as well: treeTruncate 100 sends exactly 100
      // bytes. Padding with treePad zero bytes follows.
      if (cfg_.treeTruncate >= 0 && size_t(cfg_.treeTruncate) < out.size()) out.resize(size_t(cfg_.treeTruncate));
      out.resize(out.size() + cfg_.treePad, 0);
      simLog(fmt::format("tree request layout {} devices {} channels {} alarm-hosts {} bytes {}",
                         cfg_.oldLayout ? "old" : "current", cfg_.devices, cfg_.channels, cfg_.alarmHosts, out.size()));
      c->send(frame(out));
      return;
    }
    case kLoadNvsCell: {
      Bytes cells = cellMessage();
      out.insert(out.end(), cells.begin(), cells.end());
      simLog(fmt::format("cell request mode {} bytes {}", cfg_.cells, out.size()));
      c->send(frame(out));
      return;
    }
    case kPlayQry:
      onSearch(c, cmd, payload);
      return;
    case kPlaypoint:
      onPlaypoint(c, cmd, payload);
      return;
    case kRemoteParamDev: {
      const int d = findDevice(cmd.fguid);
      // An unknown device or another subtype falls through to the common acknowledgement.
      if (d < 0 || (cmd.fsubtype != 117 && cmd.fsubtype != kRemoteParamDevATTR)) break;
      // The answer is the attribute group whatever form the query took.
      out[1] = kRemoteParamDevATTR;
      OnvifParam p;
      p.maker = cfg_.maker;
      p.model = cfg_.model;
      p.firmware = cfg_.firmware;
      p.serial = "SIM" + std::to_string(d);
      // The field is one byte, so channel counts above 255 are reported as 255.
      p.videoChans = uint8_t(std::min(cfg_.channels, 255));
      p.appendTo(out);
      simLog(fmt::format("device info dev {} ch {} hwnd {:#x}", d, cmd.fport, cmd.fHwnd));
      c->send(frame(out));
      return;
    }
    case kPtz:
    case kPtzStop:
      if (onPtz(c, cmd, out)) return;
      break;
    case kRemoteCtrl:
      // Only a known host's command is obeyed; either way the acknowledgement below follows when
      // one is asked for.
      if (findHost(cmd.fguid) >= 0) onAlarmCtrl(cmd);
      break;
    // A device's guid selects that device; the server's guid or the default Guid selects every
    // device; any other guid gets no reply at all. Each device goes out as its own framed message.
    case kRemoteRequestState: {
      std::vector<size_t> which;
      const int d = findDevice(cmd.fguid);
      if (d >= 0) {
        which.push_back(size_t(d));
      } else if (cmd.fguid == cfg_.guid || cmd.fguid == Guid{}) {
        for (size_t i = 0; i < devs_.size(); ++i) which.push_back(i);
      } else {
        simLog("state request for unknown node " + cmd.fguid.compact());
        return;
      }
      simLog(fmt::format("state request devices {}", which.size()));
      for (size_t i : which) {
        Bytes msg;
        cmd.appendTo(msg);
        appendDevice(msg, i, false);
        c->send(frame(msg));
      }
      return;
    }
    default:
      break;
  }
  // Anything else is acknowledged with its own record when a reply is wanted.
  if (!cmd.fneedback) return;
  const int delay = replyDelayMs_.load();
  if (delay <= 0) {
    simLog(fmt::format("cmd {} acknowledged", cmd.ftype));
    c->send(frame(out));
  } else {
    // A slow server: the acknowledgement leaves later, on its own thread.
    std::thread([c, f = frame(out), delay, type = cmd.ftype] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      simLog(fmt::format("cmd {} acknowledged after {} ms", type, delay));
      c->send(f);
    }).detach();
  }
}

namespace {
// Texts on the wire are GBK, as a real server sends them; the command line
// gives UTF-8. Left as given when it cannot be converted.
std::string toGbk(const std::string& utf8) {
  // Converts once per call; any failure, including a character GBK has no code for, returns the
  // text unchanged.
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == iconv_t(-1)) return utf8;  // NOLINT(performance-no-int-to-ptr): iconv_open's failure value
  // Twice the input is enough: each UTF-8 character that GBK can encode becomes at most 2 bytes,
  // never more than its UTF-8 length.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (r == size_t(-1)) return utf8;
  out.resize(out.size() - outLeft);
  return out;
}
}  // namespace

// Reads the user from 20 bytes at offset 68 and the password from 20 at 88, and compares both with
// the configuration. On success it replies with the request's Ctrl record plus an NvsInfo
// describing the server's devices, alarm hosts and cell mode.
void NvsSim::onLogin(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload) {
  if (payload.size() < Ctrl::kSize + 40) {
    simLog(fmt::format("login refused: payload of {} bytes", payload.size()));
    sendError(c, cmd);
    return;
  }
  const std::string user = fieldText(payload.data() + 68, 20);
  const std::string pass = fieldText(payload.data() + 88, 20);
  // refuse_ rejects even correct credentials; a rejection is an error reply and the connection
  // stays open.
  if (refuse_ || user != cfg_.user || pass != cfg_.pass) {
    simLog(fmt::format("login user \"{}\" refused", user));
    sendError(c, cmd);
    return;
  }
  NvsInfo info;
  info.fguid = cfg_.guid;
  info.fnodetype = uint8_t(cfg_.nodeKind);
  info.fServerport = boundPort_;
  info.ncam = uint16_t(cfg_.devices * cfg_.channels);
  info.ninput = uint16_t(cfg_.alarmHosts * cfg_.inputs);
  info.noutput = cfg_.alarmHosts * cfg_.outputs;
  info.fhascell = uint8_t(cfg_.cells);
  info.fname = toGbk(cfg_.name);
  Bytes out;
  cmd.appendTo(out);
  info.appendTo(out);
  // Set before the reply is sent, so a command sent as soon as the reply is read is already
  // accepted.
  c->loggedIn = true;
  simLog(fmt::format("login user \"{}\" ok", user));
  c->send(frame(out));
  // The reply goes out first, so the client sees a successful login followed by a close.
  if (cfg_.closeAfterLogin) {
    simLog(fmt::format("closing connection {} after login", c->id));
    c->shut();
  }
}

// The device comes from the guid, the channel from fport and the stream from fdata (1: sub). An
// unknown device or channel shuts the connection without a reply, which ends its reader.
void NvsSim::onVideo(const std::shared_ptr<Conn>& c, const Ctrl& cmd) {
  const int dev = findDevice(cmd.fguid);
  const int ch = cmd.fport;
  const int st = cmd.fdata;
  simLog(fmt::format("video request ch {} stream {} dev {}", ch, st, dev));
  if (dev < 0 || ch < 0 || ch >= cfg_.channels || st > 1) {
    simLog(fmt::format("video request for unknown channel {} of {}, closing", ch, cmd.fguid.compact()));
    c->shut();
    return;
  }
  // The old streamer is joined before the v* fields change, so it never sees the new values and a
  // joinable std::thread is never overwritten (assigning to one would terminate the process).
  stopStreamer(*c);  // a second request replaces the running stream
  c->isVideo = true;
  c->vdev = dev;
  c->vch = ch;
  c->vstream = st;
  const H264Clip* clip = clipFor(dev, ch, st);
  // The connection still counts as video, so the stop byte works and other commands are ignored
  // even though nothing is sent.
  if (!clip || cfg_.silent == "video") {
    simLog(!clip ? "no video configured: nothing sent" : "silent: no video sent");
    return;
  }
  {
    // stopStreamer left vstop true; without the reset the new streamer would exit at its first
    // wait.
    std::lock_guard lk(c->vmu);
    c->vstop = false;
  }
  c->streamer = std::thread([this, c, clip, dev, ch, st] { stream(c, clip, dev, ch, st); });
}

void NvsSim::onStop(const std::shared_ptr<Conn>& c, bool raw) {
  if (c->isVideo)
    simLog(fmt::format("received stop byte ch {} stream {}{}", c->vch, c->vstream, raw ? " (raw)" : ""));
  else
    simLog(fmt::format("received stop byte{}", raw ? " (raw)" : ""));
  stopStreamer(*c);
}

// The flag is set under vmu before notifying, so the streamer cannot miss it between its check and
// its wait. With no streamer running it only sets the flag.
void NvsSim::stopStreamer(Conn& c) {
  {
    std::lock_guard lk(c.vmu);
    c.vstop = true;
  }
  c.vcv.notify_all();
  if (c.replay) c.replay->stop();
  if (c.streamer.joinable()) c.streamer.join();
}

// Rate: --fps, else the clip's own, else 25; the stream starts at the first key unit (unit 0 if
// there is none). Pacing follows absolute deadlines that advance one period per frame (40 ms at 25
// fps), so time spent sending does not add up as drift.
void NvsSim::stream(std::shared_ptr<Conn> c, const H264Clip* clip, int dev, int ch, int st) {
  using clock = std::chrono::steady_clock;
  const auto& units = clip->units();
  const double fps = cfg_.fps > 0 ? cfg_.fps : clip->fps() > 0 ? clip->fps() : 25.0;
  const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps));
  size_t first = 0;  // a stream starts (and loops back) at a key frame
  while (first < units.size() && !units[first].key) ++first;
  if (first == units.size()) first = 0;
  simLog(fmt::format("video stream ch {} stream {} dev {} started fps {:g}{}", ch, st, dev, fps,
                     clip->codec() == ClipCodec::H265 ? " h265" : ""));
  size_t i = first;
  long sent = 0;
  auto next = clock::now();
  for (;;) {
    const AccessUnit& au = units[i];
    if (!c->send(mediaFrame(au.key ? kFrameIFrame : kFramePFrame, nowDateTime(), au.data.data(), au.data.size()))) {
      simLog(fmt::format("video send failed ch {} stream {}", ch, st));
      break;
    }
    ++sent;
    // Checked after the send, so closeVideoAfter 0 still sends one frame.
    if (cfg_.closeVideoAfter >= 0 && sent >= cfg_.closeVideoAfter) {
      simLog(fmt::format("closing video connection {} after {} frames", c->id, sent));
      c->shut();
      break;
    }
    // Wraps to the first key unit, so units before it are never sent.
    i = i + 1 < units.size() ? i + 1 : first;
    next += period;
    const auto now = clock::now();
    if (now - next > std::chrono::seconds(1)) next = now;  // fell behind: do not burst
    std::unique_lock lk(c->vmu);
    // Returns true when vstop is set, waking before the deadline.
    if (c->vcv.wait_until(lk, next, [&] { return c->vstop; })) break;
  }
  simLog(fmt::format("video stream ch {} stream {} stopped after {} frames", ch, st, sent));
}

// The error reply keeps the request's record with ftype changed and the refused command's type
// moved to fdata: a refused login arrives as kErrorReply with fdata kLogin.
void NvsSim::sendError(const std::shared_ptr<Conn>& c, const Ctrl& cmd) {
  Ctrl err = cmd;
  err.fdata = cmd.ftype;
  err.ftype = kErrorReply;
  Bytes out;
  err.appendTo(out);
  c->send(frame(out));
}

int NvsSim::findHost(const Guid& g) const {
  for (size_t i = 0; i < hosts_.size(); ++i)
    if (hosts_[i].guid == g) return int(i);
  return -1;
}

// Subtypes 17/18 arm or disarm an input and 19/20 switch an output on or off, with the port
// checked against that kind's count. reportHost then stores the new state and broadcasts it; data
// is 1 only when an input is armed.
void NvsSim::onAlarmCtrl(const Ctrl& cmd) {
  const int h = findHost(cmd.fguid);
  const bool input = cmd.fsubtype == 17 || cmd.fsubtype == 18;
  const bool output = cmd.fsubtype == 19 || cmd.fsubtype == 20;
  const int count = input ? cfg_.inputs : cfg_.outputs;
  if (h < 0 || (!input && !output) || cmd.fport < 0 || cmd.fport >= count) {
    simLog(fmt::format("alarm command sub {} port {} of host {} refused", cmd.fsubtype, cmd.fport, h));
    return;
  }
  const char* what = cmd.fsubtype == 17 ? "armed" : cmd.fsubtype == 18 ? "disarmed" : cmd.fsubtype == 19 ? "on" : "off";
  simLog(fmt::format("alarm command {} {} of host {} {} obeyed", input ? "input" : "output", cmd.fport, h, what));
  reportHost(input, h, cmd.fport, cmd.fsubtype, input && cmd.fsubtype == 17 ? 1 : 0);
}

int NvsSim::findDevice(const Guid& g) const {
  for (size_t i = 0; i < devs_.size(); ++i)
    if (devs_[i].guid == g) return int(i);
  return -1;
}

// Holds stateMu_ while reading fstate and flost. fstate ≥ 0 overrides the stored state for this
// one message. Names, credentials and addresses are made from the index; addresses lie in
// 192.0.2.x, and mod 250 keeps the last octet in 1..250.
void NvsSim::appendDevice(Bytes& out, size_t d, bool oldLayout, int fstate) const {
  std::lock_guard lk(stateMu_);
  const Dev& dev = devs_[d];
  DevInfo info;
  info.DevName = fmt::format("device {}", d + 1);
  info.suser = "admin";
  info.spass = fmt::format("pw{}", d + 1);
  info.sip = fmt::format("192.0.2.{}", d % 250 + 1);
  info.port = 8000;
  info.guid = dev.guid;
  info.fidx = uint16_t(d);
  info.fstate = fstate >= 0 ? uint16_t(fstate) : dev.fstate;
  info.cammers = uint32_t(cfg_.channels);
  info.appendTo(out, oldLayout);
  for (int ch = 0; ch < cfg_.channels; ++ch) {
    ChanInfo chan;
    chan.fDevName = fmt::format("camera {}", ch + 1);
    chan.flost = dev.flost[size_t(ch)];
    chan.fport = ch;
    chan.image = {0, 0, 0, 0, 255, 255, 255, 255, 128, 128, 128, 128};
    chan.appendTo(out, oldLayout);
  }
}

// A little-endian two-byte head: device count in the low 15 bits and the top bit set for the
// current layout. treeClaim can make the count differ from the records sent; 3 devices in the
// current layout give 0x8003, i.e. 03 80. Devices follow, then a two-byte host count and, per
// host, its record, 33-byte named input and output states, and one camera link per input.
Bytes NvsSim::treeMessage() const {
  Bytes out;
  const uint32_t count = cfg_.treeClaim >= 0 ? uint32_t(cfg_.treeClaim) : uint32_t(cfg_.devices);
  const uint16_t head = uint16_t((count & 0x7FFF) | (cfg_.oldLayout ? 0 : 0x8000));
  out.push_back(uint8_t(head));
  out.push_back(uint8_t(head >> 8));
  // appendDevice takes stateMu_ itself, so all devices go out before the lock below is taken.
  for (size_t d = 0; d < devs_.size(); ++d) appendDevice(out, d, cfg_.oldLayout);
  std::lock_guard lk(stateMu_);
  out.push_back(uint8_t(hosts_.size()));
  out.push_back(uint8_t(hosts_.size() >> 8));
  for (size_t h = 0; h < hosts_.size(); ++h) {
    SensorInfo s;
    s.guid = hosts_[h].guid;
    s.fname = fmt::format("alarm host {}", h + 1);
    s.frate = 9600;
    s.finput = uint32_t(cfg_.inputs);
    s.foutput = uint32_t(cfg_.outputs);
    s.appendTo(out);
    auto named = [&out](const std::string& name, uint8_t state) {
      Rec<33> r;
      r.text(0, 32, name);
      r.u8(32, state);
      r.appendTo(out);
    };
    for (int j = 0; j < cfg_.inputs; ++j) named(fmt::format("input {}", j + 1), hosts_[h].inState[size_t(j)]);
    for (int j = 0; j < cfg_.outputs; ++j) named(fmt::format("output {}", j + 1), hosts_[h].outState[size_t(j)]);
    for (int j = 0; j < cfg_.inputs; ++j) {
      // Input j is linked to a camera, round-robin over the devices' channels.
      if (devs_.empty() || cfg_.channels == 0) {
        appendRayinfo(out, Guid{}, 0);
      } else {
        // E.g. 2 devices × 4 channels: input 5 gives idx 5, i.e. device 1, channel 1.
        const size_t idx = size_t(j) % (devs_.size() * size_t(cfg_.channels));
        appendRayinfo(out, devs_[idx / size_t(cfg_.channels)].guid, uint32_t(idx % size_t(cfg_.channels)));
      }
    }
  }
  return out;
}

// Only a preset-list query for a known device gets its own answer: a u32 count and presets
// numbered from 1. False sends the caller on to the common acknowledgement.
bool NvsSim::onPtz(const std::shared_ptr<Conn>& c, const Ctrl& cmd, Bytes& out) {
  const int d = findDevice(cmd.fguid);
  simLog(fmt::format("ptz cmd {} sub {} data {} dev {} ch {} hwnd {:#x}", cmd.ftype, cmd.fsubtype, cmd.fdata, d,
                     cmd.fport, cmd.fHwnd));
  // Other PTZ commands take the common acknowledgement (and its delay).
  if (cmd.ftype != kPtz || cmd.fsubtype != kPtzPresetList || d < 0) return false;
  Rec<4> count;
  count.u32(0, uint32_t(cfg_.presets));
  count.appendTo(out);
  for (int i = 0; i < cfg_.presets; ++i) appendPreset(out, i + 1, fmt::format("preset {}", i + 1));
  simLog(fmt::format("preset list dev {} count {}", d, cfg_.presets));
  c->send(frame(out));
  return true;
}

// Items are ';'-separated, each "ID:PARENT:NAME[:DEV.CH+DEV.CH…]", with ids 1..999999 and parent 0
// for a top-level cell. A camera's device maps to guid tail 0xD001 + DEV, as in the constructor.
// Example: "1:0:North;2:1:Gate:0.0+0.1" gives a top cell North with a sub-cell Gate holding device
// 0's channels 0 and 1.
bool parseRegions(const std::string& layout, const Guid& server, std::vector<Cell>& tops, std::string& err) {
  struct Entry {
    Cell cell;
    int parent;
  };
  std::vector<Entry> all;
  auto num = [](const std::string& t, long lo, long hi, long& v) {
    try {
      size_t used = 0;
      // used == size refuses trailing text such as "12a".
      v = std::stol(t, &used);
      return used == t.size() && v >= lo && v <= hi;
    } catch (...) {
      return false;
    }
  };
  std::istringstream in(layout);
  for (std::string item; std::getline(in, item, ';');) {
    if (item.empty()) continue;
    std::vector<std::string> f;
    std::istringstream fi(item);
    for (std::string x; std::getline(fi, x, ':');) f.push_back(x);
    long id = 0, parent = 0;
    if (f.size() < 3 || f.size() > 4 || !num(f[0], 1, 999999, id) || !num(f[1], 0, 999999, parent)) {
      err = "bad cell entry \"" + item + "\"";
      return false;
    }
    Entry e{Cell{}, int(parent)};
    e.cell.id = int32_t(id);
    e.cell.name = f[2];
    if (f.size() == 4) {
      std::istringstream ci(f[3]);
      for (std::string cam; std::getline(ci, cam, '+');) {
        const auto dot = cam.find('.');
        long dev = 0, ch = 0;
        if (dot == std::string::npos || !num(cam.substr(0, dot), 0, 3999, dev) ||
            !num(cam.substr(dot + 1), 0, 65535, ch)) {
          err = "bad camera \"" + cam + "\" in cell " + f[0];
          return false;
        }
        e.cell.cams.push_back({server.withTail(uint16_t(0xD001 + dev)), int32_t(ch)});
      }
    }
    if (parent != 0) {
      bool known = false;
      // The parent must already be in the list, which also rules out cycles; with duplicate ids
      // the first match wins.
      for (const auto& a : all) known = known || a.cell.id == parent;
      if (!known) {
        err = "cell " + f[0] + ": parent " + f[1] + " not defined before it";
        return false;
      }
    }
    all.push_back(std::move(e));
  }
  // Children into parents, last first, so that every child is complete
  // when it is copied into its parent.
  for (size_t i = all.size(); i-- > 0;) {
    if (all[i].parent == 0) continue;
    for (size_t j = 0; j < i; ++j)
      if (all[j].cell.id == all[i].parent) {
        // Inserting at the front while walking from the end keeps siblings in their given order.
        all[j].cell.subs.insert(all[j].cell.subs.begin(), all[i].cell);
        break;
      }
  }
  tops.clear();
  for (auto& e : all)
    if (e.parent == 0) tops.push_back(std::move(e.cell));
  return true;
}

// Mode 1 with a parsed tree sends one root, id 1 and named after the server, holding the parsed
// top cells. Mode 1 otherwise sends one root holding a region per device (ids 2..). Mode 2 sends,
// per device, its guid bytes followed by its own cell with id d + 1. Any other mode sends an empty
// body.
Bytes NvsSim::cellMessage() const {
  Bytes out;
  if (cfg_.cells == 1 && !cfg_.cellTree.empty()) {
    Cell root;
    root.name = cfg_.name;
    root.id = 1;
    root.subs = cfg_.cellTree;
    root.appendTo(out);
    return out;
  }
  auto deviceCell = [this](size_t d, int id) {
    Cell cell;
    cell.name = fmt::format("region {}", d + 1);
    cell.id = id;
    for (int ch = 0; ch < cfg_.channels; ++ch) cell.cams.push_back({devs_[d].guid, ch});
    return cell;
  };
  if (cfg_.cells == 1) {
    Cell root;
    root.name = cfg_.name;
    root.id = 1;
    for (size_t d = 0; d < devs_.size(); ++d) root.subs.push_back(deviceCell(d, int(d) + 2));
    root.appendTo(out);
  } else if (cfg_.cells == 2) {
    for (size_t d = 0; d < devs_.size(); ++d) {
      out.insert(out.end(), devs_[d].guid.b.begin(), devs_[d].guid.b.end());
      deviceCell(d, int(d) + 1).appendTo(out);
    }
  }
  return out;
}

// The list is copied under connMu_ and the sends happen after it is released, so a slow peer (up
// to the send time-out) does not hold the lock. Returns how many logged-in, live sessions took the
// whole frame.
int NvsSim::broadcast(const Bytes& framed) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(connMu_);
    all = conns_;
  }
  int n = 0;
  for (auto& c : all)
    if (c->loggedIn && !c->done && c->send(framed)) ++n;
  return n;
}

// A status report about one camera channel (fdevtype 0). Out-of-range device or channel gives
// false; otherwise it is sent even when no session receives it.
bool NvsSim::report83(int dev, int ch, int sub, int data) {
  if (dev < 0 || dev >= cfg_.devices || ch < 0 || ch >= cfg_.channels) return false;
  Ctrl cmd;
  cmd.ftype = kRemoteInfo;
  cmd.fsubtype = uint8_t(sub);
  cmd.fdevtype = 0;
  cmd.fdata = uint8_t(data);
  cmd.fDevguid = cfg_.guid;
  cmd.fguid = devs_[size_t(dev)].guid;
  cmd.fport = ch;
  Bytes out;
  cmd.appendTo(out);
  const int n = broadcast(frame(out));
  simLog(fmt::format("sent report 83 sub {} dev {} ch {} data {} to {} sessions", sub, dev, ch, data, n));
  return true;
}

// Stores sub as the new state first, so later trees show it, then broadcasts with fdevtype 3 for
// an input or 4 for an output.
bool NvsSim::reportHost(bool input, int host, int idx, int sub, int data) {
  if (host < 0 || host >= cfg_.alarmHosts || idx < 0 || idx >= (input ? cfg_.inputs : cfg_.outputs)) return false;
  {
    std::lock_guard lk(stateMu_);
    (input ? hosts_[size_t(host)].inState : hosts_[size_t(host)].outState)[size_t(idx)] = uint8_t(sub);
  }
  Ctrl cmd;
  cmd.ftype = kRemoteInfo;
  cmd.fsubtype = uint8_t(sub);
  cmd.fdevtype = input ? 3 : 4;
  cmd.fdata = uint8_t(data);
  cmd.fDevguid = cfg_.guid;
  cmd.fguid = hosts_[size_t(host)].guid;
  cmd.fport = idx;
  Bytes out;
  cmd.appendTo(out);
  const int n = broadcast(frame(out));
  simLog(fmt::format("sent report 83 sub {} {} {} of host {} data {} to {} sessions", sub, input ? "input" : "output",
                     idx, host, data, n));
  return true;
}

// A device state change carrying the full device record; fHwnd tells the receiver which layout the
// record uses.
bool NvsSim::report89(int dev, bool oldLayout, int fstate) {
  if (dev < 0 || dev >= cfg_.devices) return false;
  Ctrl cmd;
  cmd.ftype = kRemoteStateChanged;
  cmd.fDevguid = cfg_.guid;
  cmd.fguid = devs_[size_t(dev)].guid;
  cmd.fHwnd = oldLayout ? 0 : kHwndCurrentLayout;
  Bytes out;
  cmd.appendTo(out);
  appendDevice(out, size_t(dev), oldLayout, fstate);
  const int n = broadcast(frame(out));
  simLog(fmt::format("sent report 89 dev {} layout {} to {} sessions", dev, oldLayout ? "old" : "current", n));
  return true;
}

// Every reportEvery seconds: device 0 is reported on-line, and a motion alarm on its channel 0
// alternates on and off. Waiting on timerCv_ lets stop() wake the loop at once; the lock is held
// only around the wait.
void NvsSim::timerLoop() {
  bool alarm = false;
  std::unique_lock lk(timerMu_);
  while (running_) {
    if (timerCv_.wait_for(lk, std::chrono::seconds(cfg_.reportEvery), [this] { return !running_; })) break;
    lk.unlock();
    if (cfg_.devices > 0) {
      report89(0, cfg_.oldLayout, 1);                                        // 1: device on-line in a change report
      if (cfg_.channels > 0) report83(0, 0, alarm ? 12 : 9, alarm ? 0 : 1);  // motion alarm on / off
      alarm = !alarm;
    }
    lk.lock();
  }
}

// One operator line: a verb and words. Returns false only for quit/exit; anything unknown or out
// of range is logged as failed and returns true. num gives the default for a missing word and −1
// for one that is not a number, which the range checks refuse. Example: "report83 0 1 9 1".
bool NvsSim::command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  if (!(in >> verb)) return true;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  auto num = [&](size_t i, int def) {
    if (i >= args.size()) return def;
    try {
      return std::stoi(args[i]);
    } catch (...) {
      return -1;
    }
  };
  bool ok = true;
  if (verb == "quit" || verb == "exit") {
    return false;
  } else if (verb == "report83" && args.size() >= 3) {
    ok = report83(num(0, 0), num(1, 0), num(2, 0), num(3, 0));
  } else if ((verb == "input" || verb == "output") && args.size() >= 3) {
    ok = reportHost(verb == "input", num(0, 0), num(1, 0), num(2, 0), num(3, 0));
  } else if (verb == "report89" && !args.empty()) {
    bool old = false;
    int fstate = -1;
    // After the device number, "old" selects the old layout and any other word is taken as fstate;
    // the last one wins.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "old")
        old = true;
      else
        fstate = num(i, -1);
    }
    ok = report89(num(0, 0), old, fstate);
  } else if (verb == "devstate" && args.size() >= 2) {
    const int d = num(0, 0);
    ok = d >= 0 && d < cfg_.devices;
    if (ok) {
      std::lock_guard lk(stateMu_);
      devs_[size_t(d)].fstate = uint16_t(num(1, 0));
    }
  } else if (verb == "lost" && args.size() >= 3) {
    const int d = num(0, 0), ch = num(1, 0);
    ok = d >= 0 && d < cfg_.devices && ch >= 0 && ch < cfg_.channels;
    if (ok) {
      std::lock_guard lk(stateMu_);
      devs_[size_t(d)].flost[size_t(ch)] = uint8_t(num(2, 0));
    }
  } else if (verb == "close") {
    std::lock_guard lk(connMu_);
    for (auto& c : conns_) c->shut();
  } else if (verb == "silent" && !args.empty()) {
    // "on" silences everything and "after-login" only logged-in requests; any other word turns
    // both off. Video silence comes from the configuration alone.
    silentAll_ = args[0] == "on";
    silentAfterLogin_ = args[0] == "after-login";
  } else if (verb == "delay" && !args.empty()) {
    // Negative delays are treated as 0.
    replyDelayMs_ = std::max(0, num(0, 0));
  } else if (verb == "refuse" && !args.empty()) {
    refuse_ = args[0] == "on";
  } else {
    ok = false;
  }
  simLog(ok ? "command ok: " + line : "command failed: " + line);
  return true;
}

// ---------------------------------------------------------------------------
// Recordings

void NvsSim::onSearch(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload) {
  // Needs a known device and a channel in range. searchAnswer returns nothing when the request has
  // no time window; the file count is read from the four bytes after the Ctrl record, in host
  // order, for the log.
  const int d = findDevice(cmd.fguid);
  if (d < 0 || cmd.fport < 0 || cmd.fport >= cfg_.channels) {
    simLog(fmt::format("search for unknown channel {} of {}", cmd.fport, cmd.fguid.compact()));
    sendError(c, cmd);
    return;
  }
  auto out = searchAnswer(cmd, payload, devs_[size_t(d)].guid, cfg_.records);
  if (!out) {
    simLog(fmt::format("search of {} bytes without a window", payload.size()));
    sendError(c, cmd);
    return;
  }
  uint32_t count = 0;
  std::memcpy(&count, out->data() + Ctrl::kSize, 4);
  simLog(fmt::format("search dev {} ch {} form {} files {}", d, cmd.fport, cmd.fdevtype == 0 ? 1280 : 312, count));
  c->send(frame(*out));
}

// Echoes the Ctrl record and the first file-info record of the request; any further bytes are
// dropped.
void NvsSim::onPlaypoint(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload) {
  if (payload.size() < Ctrl::kSize + kFileInfoSize) {
    simLog(fmt::format("playpoint of {} bytes ignored", payload.size()));
    sendError(c, cmd);
    return;
  }
  // The file to replay is the one asked for (its head names device and channel).
  Bytes out(payload.begin(), payload.begin() + long(Ctrl::kSize + kFileInfoSize));
  simLog("playpoint request answered");
  c->send(frame(out));
}

// A bad request or unknown channel shuts the connection without a reply. Replay always uses the
// channel's main-stream clip. The player runs on the streamer thread and sends through Conn::send;
// stopStreamer stops it and then joins that thread.
void NvsSim::onReplay(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload) {
  ReplayRequest req;
  std::string why;
  const int dev = findDevice(cmd.fguid);
  if (!parseReplayRequest(cmd, payload, req, why) || dev < 0 || req.ch < 0 || req.ch >= cfg_.channels) {
    simLog("replay request refused: " + (why.empty() ? "unknown channel " + std::to_string(cmd.fport) : why));
    c->shut();
    return;
  }
  simLog(fmt::format("replay request ch {} dev {} stream {} len {}", req.ch, dev, cmd.fdata, payload.size()));
  stopStreamer(*c);
  const H264Clip* found = clipFor(dev, req.ch, 0);
  if (!found) {
    simLog("no video configured: nothing sent");
    return;
  }
  const H264Clip& clip = *found;
  const double fps = cfg_.fps > 0 ? cfg_.fps : clip.fps() > 0 ? clip.fps() : 25.0;
  c->isVideo = true;
  c->vdev = dev;
  c->vch = req.ch;
  c->replay = std::make_shared<ReplayPlayer>(clip, fps, req, c->id);
  c->isReplay = true;
  // The outer lambda's copy of c lives as long as the thread, so the inner lambda may refer to it.
  c->streamer = std::thread([c, player = c->replay] { player->run([&c](const Bytes& f) { return c->send(f); }); });
}

// Logs only when there is no player or the player does not take the control.
void NvsSim::onPlayControl(const std::shared_ptr<Conn>& c, const Bytes& payload) {
  if (!c->replay || !c->replay->control(payload))
    simLog(fmt::format("replay on connection {}: unknown control {} len {}", c->id, payload.empty() ? -1 : payload[0],
                       payload.size()));
}

}  // namespace nvssim
