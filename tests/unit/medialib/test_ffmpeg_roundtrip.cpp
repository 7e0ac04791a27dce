// What real decoders make of our output: a short x264 clip is cut into
// access units (as a device delivers frames), sent as RTP over UDP to ffmpeg
// through an SDP file, and packed into TS for ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
#include "support/Process.h"

using namespace dozivo::media;
using namespace std::chrono_literals;
using dztest::onPath;
using dztest::readFile;
using dztest::runTool;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  Bytes media;
  uint8_t type;
};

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
    tmp = std::make_unique<dztest::TempDir>("dozivo-media");
    dir = tmp->path();
    fs::path clip = dir / "clip.h264";
    const dztest::ToolRun gen = runTool({"ffmpeg",
                                         "-hide_banner",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=320x240:rate=25",
                                         "-t",
                                         "2",
                                         "-c:v",
                                         "libx264",
                                         "-profile:v",
                                         "baseline",
                                         "-g",
                                         "25",
                                         "-bf",
                                         "0",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-x264-params",
                                         "repeat-headers=1",
                                         "-f",
                                         "h264",
                                         clip.string()},
                                        30s);
    ASSERT_EQ(gen.rc, 0) << gen.err;
    std::string raw = readFile(clip);
    frames = accessUnits(Bytes(raw.begin(), raw.end()));
    ASSERT_EQ(frames.size(), 50u);
    ASSERT_EQ(frames[0].type, kFrameI);
    ASSERT_EQ(frames[25].type, kFrameI);
  }
  std::unique_ptr<dztest::TempDir> tmp;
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
  dztest::Process ffmpeg;  // killed by its pid if the test leaves early
  ASSERT_TRUE(ffmpeg.start({"ffmpeg",
                            "-hide_banner",
                            "-nostdin",
                            "-loglevel",
                            "error",
                            "-threads",
                            "1",
                            "-listen_timeout",
                            "2",
                            "-protocol_whitelist",
                            "file,udp,rtp",
                            "-probesize",
                            "32",
                            "-analyzeduration",
                            "0",
                            "-i",
                            (dir / "in.sdp").string(),
                            "-f",
                            "framemd5",
                            "-flush_packets",
                            "1",
                            (dir / "frames.md5").string()},
                           dir / "rtp.out", dir / "rtp.err"));
  bool bound = false;
  for (int t = 0; t < 1000 && !bound; ++t) {
    bound = udpPortBound(port);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!bound) {
    FAIL() << "ffmpeg did not bind its RTP port\n" << readFile(dir / "rtp.err");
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
  EXPECT_NE(ffmpeg.wait(15s), -1);
  std::string err = readFile(dir / "rtp.err");
  EXPECT_EQ(countLines(readFile(dir / "frames.md5"), '#'), frames.size()) << err;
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

  const dztest::ToolRun probe =
      runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name,nb_read_frames", "-of", "default=nw=1", (dir / "out.ts").string()},
              30s);
  const std::string& err = probe.err;
  ASSERT_EQ(probe.rc, 0) << err;
  const std::string& out = probe.out;
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(frames.size())), std::string::npos) << out;
  EXPECT_TRUE(err.empty()) << err;

  // Presentation times step by one frame on the 90 kHz clock.
  const dztest::ToolRun ptsRun = runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=pts", "-of", "csv=p=0", (dir / "out.ts").string()},
                                         30s);
  ASSERT_EQ(ptsRun.rc, 0);
  std::istringstream in(ptsRun.out);
  std::vector<long long> pts;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pts.push_back(std::stoll(line));
  ASSERT_EQ(pts.size(), frames.size());
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 3600) << i;
}
