// dozivo-rtsp-pull against GStreamer's RTSP server (tests/support/rtsp_camera.py)
// serving the H.264 and H.265 files of tests/data: what we pull must be the
// file's NAL units byte for byte.
//
// What is compared: the file and the pull are both cut into NAL units; the
// picture units (every type but parameter sets, AUD and SEI) must match one
// for one, in order, byte for byte; every parameter set we hand on must be
// one the file carries, and each key frame must have its parameter sets in
// front (the server repeats them in band; we add them when it does not).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/Net.h"
#include "support/Process.h"
#include "support/RtspCamera.h"

using namespace dztest;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> nalsOf(const std::string& data) {
  std::vector<Bytes> out;
  size_t i = 0;
  const auto n = data.size();
  auto startAt = [&](size_t k) { return k + 2 < n && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1; };
  while (i < n && !startAt(i)) ++i;
  while (i < n) {
    i += 3;
    size_t j = i;
    while (j < n && !startAt(j)) ++j;
    size_t end = j;
    while (end > i && data[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    if (end > i) out.emplace_back(data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(end));
    i = j;
  }
  return out;
}

enum class Kind { Picture, ParamSet, Other };

Kind kindOf(bool hevc, const Bytes& nal) {
  if (hevc) {
    const int t = (nal[0] >> 1) & 0x3f;
    if (t >= 32 && t <= 34) return Kind::ParamSet;
    if (t == 35 || t == 39 || t == 40) return Kind::Other;
    return Kind::Picture;
  }
  const int t = nal[0] & 0x1f;
  if (t == 7 || t == 8) return Kind::ParamSet;
  if (t == 9 || t == 6) return Kind::Other;
  return Kind::Picture;
}

bool isKey(bool hevc, const Bytes& nal) {
  if (hevc) {
    const int t = (nal[0] >> 1) & 0x3f;
    return t >= 16 && t <= 21;
  }
  return (nal[0] & 0x1f) == 5;
}

// The clip once per session: the pulled units are compared with the file.
struct Camera : RtspCamera {
  Camera() { loop = false; }
};

struct PullCase {
  const char* file;
  const char* codec;
  const char* transport;
  bool digest;
};

class RtspPullMatch : public ::testing::TestWithParam<PullCase> {};

TEST_P(RtspPullMatch, PulledUnitsAreTheFilesNalUnits) {
  if (!haveGstRtsp()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  const PullCase c = GetParam();
  const bool hevc = std::string(c.codec) == "h265";
  Camera cam;
  std::vector<std::string> extra;
  if (c.digest) extra = {"--user", "viewer", "--password", "s3cret", "--digest"};
  ASSERT_TRUE(cam.start(c.file, c.codec, extra));

  const std::string original = readFile(testDataPath(c.file));
  const auto fileNals = nalsOf(original);
  size_t frames = 0;
  for (const auto& n : fileNals) frames += kindOf(hevc, n) == Kind::Picture ? 1 : 0;

  TempDir out;
  Tool pull;
  std::vector<std::string> argv = {
      binPath("dozivo-rtsp-pull"), cam.url(), "--transport",     c.transport, "--seconds", "30", "--units",
      std::to_string(frames),      "--out",   out.file("pulled")};
  std::string url = cam.url();
  if (c.digest) {
    // Credentials in the URL: the log must never show them.
    argv[1] = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(cam.port) + "/cam";
  }
  ASSERT_TRUE(pull.start(argv));
  const auto r = pull.finish(60s);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(frames) + " access units"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("camera " + url + ": link up"), std::string::npos) << r.err;

  const auto pulled = nalsOf(readFile(out.file("pulled")));
  std::vector<Bytes> want, got;
  std::set<Bytes> fileSets;
  for (const auto& n : fileNals) {
    if (kindOf(hevc, n) == Kind::Picture) want.push_back(n);
    if (kindOf(hevc, n) == Kind::ParamSet) fileSets.insert(n);
  }
  size_t setsBefore = 0;
  for (const auto& n : pulled) {
    const Kind k = kindOf(hevc, n);
    if (k == Kind::ParamSet) {
      EXPECT_TRUE(fileSets.count(n)) << "a parameter set the file does not carry";
      ++setsBefore;
    }
    if (k != Kind::Picture) continue;
    if (isKey(hevc, n) && (got.empty() || !isKey(hevc, got.back()))) {
      EXPECT_GE(setsBefore, hevc ? 3u : 2u) << "key frame " << got.size() << " without its parameter sets";
    }
    setsBefore = 0;
    got.push_back(n);
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "NAL unit " << i << " differs";
}

INSTANTIATE_TEST_SUITE_P(Files, RtspPullMatch,
                         ::testing::Values(PullCase{"testsrc_640x360_25.h264", "h264", "tcp", false},
                                           PullCase{"testsrc_640x360_25.h264", "h264", "udp", false},
                                           PullCase{"testsrc_640x360_25.h264", "h264", "auto", true},
                                           PullCase{"testsrc_640x360_25.h264", "h264", "tcp", true},
                                           PullCase{"testsrc_640x360_25.h265", "h265", "tcp", false},
                                           PullCase{"testsrc_640x360_25.h265", "h265", "udp", false},
                                           PullCase{"testsrc_640x360_25.h265", "h265", "tcp", true}),
                         [](const auto& p) {
                           return std::string(p.param.codec) + "_" + p.param.transport +
                                  (p.param.digest ? "_digest" : "");
                         });

TEST(RtspPull, WrongPasswordIsRefusedOncePerOutageAndRetried) {
  if (!haveGstRtsp()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  Camera cam;
  ASSERT_TRUE(cam.start("testsrc_640x360_25.h264", "h264", {"--user", "viewer", "--password", "right", "--digest"}));
  Tool pull;
  ASSERT_TRUE(pull.start({binPath("dozivo-rtsp-pull"),
                          "rtsp://viewer:wrong@127.0.0.1:" + std::to_string(cam.port) + "/cam", "--seconds", "5"}));
  const auto r = pull.finish(30s);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(countOf(r.err, "refused: wrong user or password (401)"), 1u) << r.err;
  EXPECT_EQ(r.err.find("wrong@"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("0 access units"), std::string::npos);
  // Back-off 1, 2, 4 s: three attempts in five seconds, not a hammering.
  EXPECT_TRUE(r.out.find(" 3 connect attempts") != std::string::npos ||
              r.out.find(" 2 connect attempts") != std::string::npos)
      << r.out;
}

TEST(RtspPull, ComesBackByItselfWhenTheCameraRestarts) {
  if (!haveGstRtsp()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  auto cam = std::make_unique<Camera>();
  ASSERT_TRUE(cam->start("testsrc_640x360_25.h264", "h264", {"--loop"}));
  const int port = cam->port;
  TempDir out;
  Process pull;
  ASSERT_TRUE(pull.start({binPath("dozivo-rtsp-pull"), cam->url(), "--seconds", "40"}, out.file("out.txt"),
                         out.file("err.txt")));
  ASSERT_TRUE(waitUntil([&] { return readFile(out.file("err.txt")).find("link up") != std::string::npos; }, 20s));
  cam->proc.kill(SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return readFile(out.file("err.txt")).find("link lost") != std::string::npos; }, 20s))
      << readFile(out.file("err.txt"));
  cam = std::make_unique<Camera>();
  ASSERT_TRUE(cam->start("testsrc_640x360_25.h264", "h264", {"--loop"}, port));
  ASSERT_TRUE(
      waitUntil([&] { return readFile(out.file("err.txt")).find("link back after") != std::string::npos; }, 40s))
      << readFile(out.file("err.txt"));
  pull.kill(SIGTERM);
  EXPECT_EQ(pull.wait(10s), 0) << readFile(out.file("err.txt"));
}

}  // namespace
