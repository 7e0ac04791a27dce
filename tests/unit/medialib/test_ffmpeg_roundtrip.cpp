// What real decoders make of our output: a short x264 clip is cut into
// access units (as a device delivers frames), sent as RTP over UDP to ffmpeg
// through an SDP file, and packed into TS for ffprobe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "medialib/MediaFrame.h"
#include "medialib/RtpPacketiser.h"
#include "medialib/TsUdpChunker.h"
#include "medialib/VDTSEnpackM.h"

extern char** environ;

using namespace dozivo::media;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  Bytes media;
  uint8_t type;
};

bool onPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for pid up to ms; kills it (by its pid) when it overstays.
int waitExit(pid_t pid, int ms) {
  int status = 0;
  for (int t = 0; t < ms; t += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

int run(const std::vector<std::string>& args, const fs::path& out, const fs::path& err, int ms = 30000) {
  pid_t pid = spawn(args, out, err);
  if (pid < 0) return -3;
  return waitExit(pid, ms);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Cuts an Annex-B stream into access units: parameter sets, SEI and AUDs go
// with the slice that follows; a slice with first_mb_in_slice 0 starts a
// new picture.
std::vector<Frame> accessUnits(const Bytes& s) {
  struct Nal {
    size_t start;  // of its start code
    size_t hdr;    // of its header byte
  };
  std::vector<Nal> nals;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      size_t st = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      nals.push_back({st, i + 3});
      i += 2;
    }
  }
  std::vector<Frame> out;
  Frame cur{{}, kFrameP};
  bool curHasSlice = false;
  for (size_t k = 0; k < nals.size(); ++k) {
    size_t end = k + 1 < nals.size() ? nals[k + 1].start : s.size();
    uint8_t type = s[nals[k].hdr] & 0x1F;
    bool vcl = type >= 1 && type <= 5;
    bool firstSlice = vcl && nals[k].hdr + 1 < s.size() && (s[nals[k].hdr + 1] & 0x80) != 0;
    if (curHasSlice && (!vcl || firstSlice)) {
      out.push_back(std::move(cur));
      cur = Frame{{}, kFrameP};
      curHasSlice = false;
    }
    cur.media.insert(cur.media.end(), s.begin() + static_cast<long>(nals[k].start), s.begin() + static_cast<long>(end));
    if (type == 5) cur.type = kFrameI;
    curHasSlice = curHasSlice || vcl;
  }
  if (curHasSlice) out.push_back(std::move(cur));
  return out;
}

class FfmpegRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg tools not installed";
    char tmpl[] = "/tmp/dozivo-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::path clip = dir / "clip.h264";
    int rc = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-profile:v", "baseline", "-g", "25",
                  "-bf", "0", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1", "-f", "h264", clip.string()},
                 dir / "gen.out", dir / "gen.err");
    ASSERT_EQ(rc, 0) << slurp(dir / "gen.err");
    std::string raw = slurp(clip);
    frames = accessUnits(Bytes(raw.begin(), raw.end()));
    ASSERT_EQ(frames.size(), 50u);
    ASSERT_EQ(frames[0].type, kFrameI);
    ASSERT_EQ(frames[25].type, kFrameI);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  fs::path dir;
  std::vector<Frame> frames;
};

bool udpPortBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string sl, local;
    ls >> sl >> local;
    if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

// An even port whose successor is free too (RTP and RTCP).
uint16_t freeRtpPort() {
  for (int tries = 0; tries < 50; ++tries) {
    int a = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(a, reinterpret_cast<sockaddr*>(&sa), &sl);
    uint16_t p = static_cast<uint16_t>(ntohs(sa.sin_port) & ~1u);
    close(a);
    if (p < 1024) continue;
    bool ok = true;
    for (uint16_t q : {p, static_cast<uint16_t>(p + 1)}) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      b.sin_port = htons(q);
      ok = ok && bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      close(s);
    }
    if (ok) return p;
  }
  return 0;
}

size_t countLines(const std::string& text, char skipPrefix) {
  size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != skipPrefix) ++n;
  return n;
}

bool hasDecodeTrouble(const std::string& err) {
  for (const char* w : {"rror", "oncealing", "nvalid", "orrupt", "non-existing", "missing"})
    if (err.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(FfmpegRoundTrip, RtpOverUdpDecodes) {
  uint16_t port = freeRtpPort();
  ASSERT_NE(port, 0);
  std::ofstream(dir / "in.sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=dozivo\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                << "a=fmtp:96 packetization-mode=1\r\n";
  pid_t pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1", "-listen_timeout", "2", "-protocol_whitelist",
                     "file,udp,rtp", "-probesize", "32", "-analyzeduration", "0", "-i", (dir / "in.sdp").string(), "-f", "framemd5", "-flush_packets", "1",
                     (dir / "frames.md5").string()},
                    dir / "rtp.out", dir / "rtp.err");
  ASSERT_GT(pid, 0);
  // Ends our ffmpeg (by its pid) if the test leaves early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) waitExit(pid, 0);
    }
  } reaper{pid};
  bool bound = false;
  for (int t = 0; t < 1000 && !bound; ++t) {
    bound = udpPortBound(port);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!bound) {
    FAIL() << "ffmpeg did not bind its RTP port\n" << slurp(dir / "rtp.err");
  }

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // Gather sends: header from the packet record, payload straight from the frame.
  tRtspServerUDP udp(NewRtpSsrc());
  size_t packets = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(udp.packetise(f.media.data(), f.media.size(), f.type), tPackStatus::Packets);
    for (const auto& p : udp.lastFrame().fpackets) {
      iovec iov[2] = {{const_cast<uint8_t*>(p.head.data()), p.headLen},
                      {const_cast<uint8_t*>(f.media.data() + p.payOff), p.payLen}};
      ASSERT_EQ(writev(s, iov, 2), static_cast<ssize_t>(p.size()));
      ++packets;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(s);
  EXPECT_GT(packets, frames.size());

  // The receiver ends the stream after 2 s without data and flushes the
  // last picture.
  EXPECT_NE(waitExit(pid, 15000), -2);
  reaper.pid = -1;
  std::string err = slurp(dir / "rtp.err");
  EXPECT_EQ(countLines(slurp(dir / "frames.md5"), '#'), frames.size()) << err;
  EXPECT_FALSE(hasDecodeTrouble(err)) << err;
}

TEST_F(FfmpegRoundTrip, TransportStreamDecodes) {
  tVDTSEnpackM packer(tVDTSEnpackM::LibraryPath(DOZIVO_BIN_DIR));
  ASSERT_TRUE(packer.available()) << packer.loadError();
  // Datagrams as the TS output cuts them, joined again as a receiver does.
  std::ofstream ts(dir / "out.ts", std::ios::binary);
  std::vector<tTsDatagram> grams;
  size_t datagrams = 0;
  for (const auto& f : frames) {
    const uint8_t* out = nullptr;
    int32_t n = 0;
    packer.VDTSEnpack(f.media.data(), static_cast<int32_t>(f.media.size()), f.type, out, n);
    ASSERT_GT(n, 0);
    SplitTsDatagrams(static_cast<size_t>(n), grams);
    for (const auto& g : grams) {
      ts.write(reinterpret_cast<const char*>(out + g.off), g.len);
      ++datagrams;
    }
  }
  ts.close();
  EXPECT_GE(datagrams, frames.size());

  int rc = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,nb_read_frames", "-of", "default=nw=1", (dir / "out.ts").string()},
               dir / "probe.out", dir / "probe.err");
  std::string err = slurp(dir / "probe.err");
  ASSERT_EQ(rc, 0) << err;
  std::string out = slurp(dir / "probe.out");
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(frames.size())), std::string::npos) << out;
  EXPECT_TRUE(err.empty()) << err;

  // Presentation times step by one frame on the 90 kHz clock.
  rc = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of", "csv=p=0",
            (dir / "out.ts").string()},
           dir / "pts.out", dir / "pts.err");
  ASSERT_EQ(rc, 0);
  std::istringstream in(slurp(dir / "pts.out"));
  std::vector<long long> pts;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pts.push_back(std::stoll(line));
  ASSERT_EQ(pts.size(), frames.size());
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 3600) << i;
}
