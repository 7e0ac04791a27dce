// The fMP4 packager: box structure checked by a small walker of our own, and
// the output of the test clip read back by ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "medialib/Fmp4.h"
#include "support/ClipUnits.h"
#include "support/Process.h"

using namespace dozivo::media;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Walks boxes: every size must fit its parent exactly; containers are
// descended. Paths ("moof/traf/trun") map to their payloads (after the
// 8-byte header).
struct Boxes {
  std::multimap<std::string, std::pair<const uint8_t*, size_t>> at;
  std::vector<std::string> order;  // top level
  bool ok = true;
};
void walk(const uint8_t* p, size_t n, const std::string& prefix, Boxes& out) {
  static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf",
                                                      "stbl", "mvex", "moof", "traf"};
  size_t i = 0;
  while (i < n) {
    if (n - i < 8) {
      out.ok = false;
      return;
    }
    const uint32_t sz = be32(p + i);
    if (sz < 8 || sz > n - i) {
      out.ok = false;
      return;
    }
    const std::string type(reinterpret_cast<const char*>(p + i + 4), 4);
    const std::string path = prefix.empty() ? type : prefix + "/" + type;
    if (prefix.empty()) out.order.push_back(type);
    out.at.emplace(path, std::make_pair(p + i + 8, size_t(sz - 8)));
    if (std::find(containers.begin(), containers.end(), type) != containers.end()) walk(p + i + 8, sz - 8, path, out);
    i += sz;
  }
}
Boxes boxes(const Bytes& b) {
  Boxes out;
  walk(b.data(), b.size(), "", out);
  return out;
}

using Unit = dztest::tClipUnit;
std::vector<Unit> clipUnits() {
  return dztest::clipUnits(false);
}

constexpr double kDay = 86400.0;

}  // namespace

TEST(Fmp4, SplitAnnexBStartCodes) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"three-byte", {0, 0, 1, 0x65, 1, 2}, true, {3}},
      {"four-byte and trailing zeros", {0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 7, 0, 0}, true, {2, 4}},
      {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0x41, 5}, true, {2}},
      {"no start code", {0x65, 1, 2, 3}, false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<tFmp4Nal> out;
    EXPECT_EQ(fmp4SplitUnits(c.in.data(), c.in.size(), out), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(out.size(), c.sizes.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].n, c.sizes[i]) << c.name;
  }
  // More units than one frame may carry: refused, not cut short.
  Bytes many;
  for (size_t i = 0; i <= kFmp4MaxNals; ++i) many.insert(many.end(), {0, 0, 1, 0x41, 1});
  std::vector<tFmp4Nal> out;
  EXPECT_FALSE(fmp4SplitUnits(many.data(), many.size(), out));
}

TEST(Fmp4, SpsOfTheTestClip) {
  auto units = clipUnits();
  ASSERT_FALSE(units.empty());
  std::vector<tFmp4Nal> nals;
  ASSERT_TRUE(fmp4SplitUnits(units[0].media.data(), units[0].media.size(), nals));
  ASSERT_EQ(nals[0].type(), 7);
  auto info = parseSps(nals[0].p, nals[0].n);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 640u);
  EXPECT_EQ(info->height, 360u);  // 368 coded rows, 8 cropped
  // Truncated or foreign units are refused, not over-read.
  for (size_t n = 0; n <= 5; ++n) EXPECT_FALSE(parseSps(nals[0].p, n)) << n;
  const uint8_t pps[] = {0x68, 0xce, 0x3c, 0x80};
  EXPECT_FALSE(parseSps(pps, sizeof pps));
}

TEST(Fmp4, InitAndFragmentBoxes) {
  auto units = clipUnits();
  ASSERT_GE(units.size(), 3u);
  ASSERT_TRUE(units[0].key);
  tFmp4Packager pk;
  tFmp4Fragment frag;
  // A P frame before any key frame is not sent.
  EXPECT_EQ(pk.push(units[1].media.data(), units[1].media.size(), false, 1.0, frag), tFmp4Packager::tResult::Skipped);
  ASSERT_EQ(pk.push(units[0].media.data(), units[0].media.size(), true, 1.0, frag), tFmp4Packager::tResult::Fragment);
  EXPECT_EQ(pk.codec().substr(0, 5), "avc1.");

  Boxes init = boxes(pk.init());
  ASSERT_TRUE(init.ok);
  EXPECT_EQ(init.order, (std::vector<std::string>{"ftyp", "moov"}));
  for (const char* p : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd", "moov/trak/mdia/hdlr",
                        "moov/trak/mdia/minf/stbl/stsd", "moov/mvex/trex"})
    EXPECT_EQ(init.at.count(p), 1u) << p;
  auto mdhd = init.at.find("moov/trak/mdia/mdhd")->second;
  EXPECT_EQ(be32(mdhd.first + 12), kFmp4Timescale);

  // Fragment: moof then mdat; the trun's data offset lands on the mdat
  // payload and the sample size is the mdat payload; the sample holds only
  // length-prefixed slices (no parameter sets).
  Bytes f1;
  frag.appendTo(f1);
  EXPECT_EQ(f1.size(), frag.size());
  Boxes b1 = boxes(f1);
  ASSERT_TRUE(b1.ok);
  EXPECT_EQ(b1.order, (std::vector<std::string>{"moof", "mdat"}));
  auto trun = b1.at.find("moof/traf/trun")->second;
  auto mdat = b1.at.find("mdat")->second;
  EXPECT_EQ(be32(trun.first + 4), 1u);                                  // one sample
  EXPECT_EQ(f1.data() + be32(trun.first + 8), mdat.first);              // data offset from moof start
  EXPECT_EQ(be32(trun.first + 16), mdat.second);                        // sample size
  EXPECT_EQ(be32(trun.first + 20), 0x02000000u);                        // sync sample
  EXPECT_EQ(be64(b1.at.find("moof/traf/tfdt")->second.first + 4), 0u);  // first frame: time 0
  for (size_t i = 0; i < mdat.second;) {
    const uint32_t len = be32(mdat.first + i);
    ASSERT_LE(i + 4 + len, mdat.second);
    const uint8_t t = mdat.first[i + 4] & 0x1f;
    EXPECT_TRUE(t != 7 && t != 8 && t != 9) << int(t);
    i += 4 + len;
  }

  // Decode times follow the frame clock: 40 ms later = 3600 ticks; a clock
  // that goes back places the frame one duration on.
  struct Step {
    double dtSeconds;
    uint64_t dts;
  };
  const Step steps[] = {{0.040, 3600}, {0.080, 10800}, {-5.0, 18000}, {100.0, 25200}};
  double t = 1.0;
  for (size_t k = 0; k < std::size(steps); ++k) {
    t += steps[k].dtSeconds / kDay;
    const auto& u = units[1 + k % 2];
    ASSERT_EQ(pk.push(u.media.data(), u.media.size(), false, t, frag), tFmp4Packager::tResult::Fragment);
    Bytes fb;
    frag.appendTo(fb);
    Boxes bk = boxes(fb);
    ASSERT_TRUE(bk.ok);
    EXPECT_EQ(be64(bk.at.find("moof/traf/tfdt")->second.first + 4), steps[k].dts) << k;
    EXPECT_EQ(be32(bk.at.find("moof/traf/trun")->second.first + 20), 0x01010000u);
    EXPECT_EQ(be32(bk.at.find("moof/mfhd")->second.first + 4), k + 2);  // sequence numbers
  }
}

TEST(Fmp4, NotAnnexBIsBad) {
  tFmp4Packager pk;
  tFmp4Fragment frag;
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(pk.push(junk, sizeof junk, true, 1.0, frag), tFmp4Packager::tResult::Bad);
  // SPS that does not parse: no init, never a fragment.
  const uint8_t badSps[] = {0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(pk.push(badSps, sizeof badSps, true, 1.0, frag), tFmp4Packager::tResult::Bad);
  EXPECT_TRUE(pk.init().empty());
}

// ffprobe reads the whole clip from our init segment and fragments, at the
// clip's size and rate, with every frame decoded.
TEST(Fmp4, FfprobeDecodesTheClip) {
  if (!dztest::onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  auto units = clipUnits();
  ASSERT_EQ(units.size(), 100u);
  tFmp4Packager pk;
  Bytes out;
  tFmp4Fragment frag;
  double t = 46000.5;
  for (const auto& u : units) {
    if (pk.push(u.media.data(), u.media.size(), u.key, t, frag) == tFmp4Packager::tResult::Fragment) {
      if (out.empty()) out = pk.init();
      frag.appendTo(out);
    }
    t += 0.04 / kDay;
  }
  dztest::TempDir tmp("dz-fmp4");
  const fs::path file = tmp.path() / "clip.mp4";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  const auto r = dztest::runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height,nb_read_frames,avg_frame_rate", "-of",
                                  "default=noprint_wrappers=1", file.string()},
                                 30s);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("width=640"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("height=360"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nb_read_frames=100"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("avg_frame_rate=25/1"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}
