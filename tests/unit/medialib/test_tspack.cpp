/*
 * Tests the MPEG transport stream path. This covers cutting a packed frame into UDP datagram
 * slices and finding and loading the external VDTSENPack library through tVDTSEnpackM. It also
 * covers the stream that library produces for each video frame, and TsPackFrame, which packs a
 * frame and cuts the result into datagrams. The helpers parse 188-byte TS packets, check PSI
 * sections by CRC and read the PES presentation time, so assertions work on the decoded stream
 * rather than on raw bytes. The tests that pack need the built library under DOZIVO_BIN_DIR.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "medialib/MediaFrame.h"
#include "medialib/TsUdpChunker.h"
#include "medialib/VDTSEnpackM.h"

using namespace dozivo::media;

namespace {

using Bytes = std::vector<uint8_t>;

// Fields decoded from one TS packet; payload is empty when the packet carries none.
struct TsPkt {
  uint16_t pid = 0;
  bool pusi = false;
  uint8_t cc = 0;
  bool pcr = false;
  bool rai = false;
  uint64_t pcrBase = 0;
  Bytes payload;
};

// Walks the buffer 188 bytes at a time, expecting the 0x47 sync byte. A flagged adaptation field
// is skipped by its length byte. Its flags give the random access indicator and whether a PCR
// follows, whose 33-bit base spans bytes 6..10.
std::vector<TsPkt> parseTs(const uint8_t* p, size_t n) {
  std::vector<TsPkt> out;
  EXPECT_EQ(n % 188, 0u);
  for (size_t at = 0; at + 188 <= n; at += 188) {
    const uint8_t* q = p + at;
    EXPECT_EQ(q[0], 0x47);
    TsPkt t;
    t.pusi = (q[1] & 0x40) != 0;
    t.pid = static_cast<uint16_t>((q[1] & 0x1F) << 8 | q[2]);
    t.cc = q[3] & 0x0F;
    size_t off = 4;
    if (q[3] & 0x20) {
      uint8_t afl = q[4];
      if (afl > 0) {
        t.rai = (q[5] & 0x40) != 0;
        t.pcr = (q[5] & 0x10) != 0;
        if (t.pcr)
          t.pcrBase =
              uint64_t(q[6]) << 25 | uint64_t(q[7]) << 17 | uint64_t(q[8]) << 9 | uint64_t(q[9]) << 1 | (q[10] >> 7);
      }
      off = 5 + afl;
    }
    EXPECT_LE(off, 188u);
    if (q[3] & 0x10) t.payload.assign(q + off, q + 188);
    out.push_back(std::move(t));
  }
  return out;
}

// MSB-first CRC-32 with the MPEG-2 polynomial and no final inversion; over a section that includes
// its stored CRC it yields 0.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

// Section of a PSI packet (after the pointer field), checked by its CRC.
Bytes section(const TsPkt& t) {
  // The section length is the 12-bit field after the table id, plus the 3 bytes up to and
  // including it. The pointer field is taken to be 0.
  size_t len = 3 + ((t.payload[2] & 0x0F) << 8 | t.payload[3]);
  Bytes s(t.payload.begin() + 1, t.payload.begin() + 1 + static_cast<long>(len));
  EXPECT_EQ(crc32(s.data(), s.size()), 0u);
  return s;
}

uint64_t pesPts(const Bytes& pes) {
  // The PTS starts at PES byte 9 and packs 33 bits into 5 bytes around marker bits.
  const uint8_t* p = pes.data() + 9;
  return uint64_t(p[0] & 0x0E) << 29 | uint64_t(p[1]) << 22 | uint64_t(p[2] & 0xFE) << 14 | uint64_t(p[3]) << 7 |
         (p[4] >> 1);
}

// SPS, PPS, then an IDR with 5000 body bytes. OR-ing in 0x10 keeps body bytes nonzero, so no start
// code appears inside.
Bytes keyFrame() {
  Bytes b = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  for (int i = 0; i < 5000; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3) | 0x10);
  return b;
}

Bytes pFrame(size_t n) {
  Bytes b = {0, 0, 0, 1, 0x41};
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i | 0x20));
  return b;
}

const std::string kPacker = std::string(DOZIVO_BIN_DIR) + "/VDDecode/libVDTSENPack.so";

}  // namespace

TEST(TsUdpChunker, Datagrams) {
  struct Case {
    size_t len;
    std::vector<uint32_t> sizes;
  };
  // Frames are cut into 16384-byte datagrams with the remainder last: 40000 = 16384 + 16384 +
  // 7232. An empty frame gives none.
  const Case cases[] = {{40000, {16384, 16384, 7232}}, {16384, {16384}}, {16385, {16384, 1}}, {188, {188}}, {0, {}}};
  std::vector<tTsDatagram> d;
  for (const auto& c : cases) {
    EXPECT_EQ(SplitTsDatagrams(c.len, d), c.sizes.size());
    uint32_t off = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].len, c.sizes[i]);
      EXPECT_EQ(d[i].off, off);
      off += d[i].len;
    }
  }
  // 0x100000 bytes is the largest frame accepted.
  EXPECT_FALSE(TsFrameTooLarge(0x100000));
  EXPECT_TRUE(TsFrameTooLarge(0x100001));
}

TEST(VDTSEnpackM, MissingLibraryOrEntryPointIsUnavailable) {
  for (const std::string& path :
       {std::string("/nonexistent/VDDecode/libVDTSENPack.so"), std::string(BROKEN_PACKER_PATH)}) {
    tVDTSEnpackM m(path);
    EXPECT_FALSE(m.available()) << path;
    EXPECT_FALSE(m.loadError().empty());
    Bytes f = pFrame(10);
    // The outputs are preset to nonzero values, so the test shows that a failed call clears them
    // to null and 0.
    const uint8_t* out = reinterpret_cast<const uint8_t*>(1);
    int32_t n = 5;
    EXPECT_FALSE(m.VDTSEnpack(f.data(), static_cast<int32_t>(f.size()), kFrameP, out, n));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
  }
  // A trailing slash on the directory is not doubled.
  EXPECT_EQ(tVDTSEnpackM::LibraryPath("/run/x"), "/run/x/VDDecode/libVDTSENPack.so");
  EXPECT_EQ(tVDTSEnpackM::LibraryPath("/run/x/"), "/run/x/VDDecode/libVDTSENPack.so");
}

// An installed server keeps its run directory apart from its libraries: the
// run directory's copy wins, the installed one (<exe>/../lib/dozivo/VDDecode)
// is the fallback, and with neither the run directory's path is named.
TEST(VDTSEnpackM, FindsTheRunDirectoryCopyThenTheInstalledOne) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tspack-find-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string run = (root / "var/lib/dozivo").string() + "/";
  const std::string bin = (root / "usr/bin").string();
  fs::create_directories(run);
  fs::create_directories(bin);
  // With no library anywhere, the run-directory path is returned.
  EXPECT_EQ(tVDTSEnpackM::FindLibrary(run, bin), run + "VDDecode/libVDTSENPack.so");
  fs::create_directories(root / "usr/lib/dozivo/VDDecode");
  std::ofstream(root / "usr/lib/dozivo/VDDecode/libVDTSENPack.so") << "x";
  EXPECT_EQ(tVDTSEnpackM::FindLibrary(run, bin), bin + "/../lib/dozivo/VDDecode/libVDTSENPack.so");
  fs::create_directories(run + "VDDecode");
  std::ofstream(run + "VDDecode/libVDTSENPack.so") << "x";
  EXPECT_EQ(tVDTSEnpackM::FindLibrary(run, bin), run + "VDDecode/libVDTSENPack.so");
  fs::remove_all(root);
}

TEST(VDTSEnpackM, PacksFramesIntoTransportStream) {
  tVDTSEnpackM m(tVDTSEnpackM::LibraryPath(DOZIVO_BIN_DIR));
  ASSERT_TRUE(m.available()) << m.loadError();

  struct In {
    Bytes media;
    uint8_t type;
  };
  Bytes withAud = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 1, 2, 3};
  const In frames[] = {{keyFrame(), kFrameI}, {pFrame(300), kFrameP}, {pFrame(100), kFrameAudio},
                       {pFrame(7), kFrameP},  {keyFrame(), kFrameI},  {withAud, kFrameP}};
  std::map<uint16_t, int> lastCc;
  // The PTS starts at 126000 and rises by 3600 per video frame; the PCR base trails it by 63000.
  uint64_t expectPts = 126000;
  for (const auto& f : frames) {
    const uint8_t* out = nullptr;
    int32_t n = -1;
    bool ok = m.VDTSEnpack(f.media.data(), static_cast<int32_t>(f.media.size()), f.type, out, n);
    EXPECT_TRUE(ok);
    // Audio succeeds with no output and does not advance the PTS, since the loop continues before
    // the increment.
    if (f.type == kFrameAudio) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GT(n, 0);
    auto pk = parseTs(out, static_cast<size_t>(n));
    // Continuity counters must rise by one, modulo 16, per PID across all frames.
    for (const auto& t : pk) {
      if (lastCc.count(t.pid)) {
        EXPECT_EQ(t.cc, (lastCc[t.pid] + 1) & 0x0F) << "pid " << t.pid;
      }
      lastCc[t.pid] = t.cc;
    }
    size_t v = 0;
    // PAT and PMT come first on the first frame and on every key frame.
    const bool tables = f.type == kFrameI || expectPts == 126000;
    if (tables) {
      ASSERT_GE(pk.size(), 3u);
      EXPECT_EQ(pk[0].pid, 0);
      Bytes pat = section(pk[0]);
      EXPECT_EQ(pat[0], 0x00);
      // The PAT maps its program to PMT PID 0x1000; the PMT names 0x100 as PCR PID and lists the
      // video stream on it.
      EXPECT_EQ((pat[10] & 0x1F) << 8 | pat[11], 0x1000);
      EXPECT_EQ(pk[1].pid, 0x1000);
      Bytes pmt = section(pk[1]);
      EXPECT_EQ(pmt[0], 0x02);
      EXPECT_EQ((pmt[8] & 0x1F) << 8 | pmt[9], 0x100);  // PCR PID
      EXPECT_EQ(pmt[12], 0x1B);                         // H.264
      EXPECT_EQ((pmt[13] & 0x1F) << 8 | pmt[14], 0x100);
      v = 2;
    } else {
      EXPECT_NE(pk[0].pid, 0);
    }
    // One PES per frame on the video PID, PCR in its first packet.
    ASSERT_LT(v, pk.size());
    EXPECT_TRUE(pk[v].pusi);
    EXPECT_TRUE(pk[v].pcr);
    EXPECT_EQ(pk[v].rai, f.type == kFrameI);
    Bytes pes;
    for (size_t i = v; i < pk.size(); ++i) {
      EXPECT_EQ(pk[i].pid, 0x100);
      EXPECT_EQ(pk[i].pusi, i == v);
      pes.insert(pes.end(), pk[i].payload.begin(), pk[i].payload.end());
    }
    ASSERT_GE(pes.size(), 14u);
    // A PES start code with stream id 0xE0. The 14-byte header is the 9 fixed bytes plus the
    // 5-byte PTS.
    EXPECT_EQ(Bytes(pes.begin(), pes.begin() + 4), (Bytes{0, 0, 1, 0xE0}));
    EXPECT_EQ(pesPts(pes), expectPts);
    EXPECT_EQ(pk[v].pcrBase, expectPts - 63000);
    Bytes es(pes.begin() + 14, pes.end());
    Bytes want = f.media;
    // An access unit delimiter 0x09 0xF0 is put in front unless the frame already starts with one.
    if (f.media[4] != 0x09) want.insert(want.begin(), {0, 0, 0, 1, 0x09, 0xF0});
    EXPECT_EQ(es, want);
    expectPts += 3600;
  }

  const uint8_t* out = nullptr;
  int32_t n = 0;
  // A null, empty frame fails and reports 0 bytes.
  EXPECT_FALSE(m.VDTSEnpack(nullptr, 0, kFrameP, out, n));
  EXPECT_EQ(n, 0);
}

TEST(VDTSEnpackM, InstancesAreIndependent) {
  tVDTSEnpackM a(kPacker), b(kPacker);
  ASSERT_TRUE(a.available() && b.available());
  Bytes f = pFrame(50);
  const uint8_t* oa = nullptr;
  const uint8_t* ob = nullptr;
  int32_t na = 0, nb = 0;
  ASSERT_TRUE(a.VDTSEnpack(f.data(), static_cast<int32_t>(f.size()), kFrameP, oa, na));
  ASSERT_TRUE(a.VDTSEnpack(f.data(), static_cast<int32_t>(f.size()), kFrameP, oa, na));
  ASSERT_TRUE(b.VDTSEnpack(f.data(), static_cast<int32_t>(f.size()), kFrameP, ob, nb));
  // b's first frame carries the tables, a's second does not.
  EXPECT_EQ(nb, na + 2 * 188);
}

TEST(TsPackFrame, SkipsAudioAndCutsOutput) {
  tTsFrameOut out;
  Bytes big = keyFrame();
  big.resize(40000, 0x5A);
  tVDTSEnpackM missing("/nonexistent/libVDTSENPack.so");
  // Without the library, video frames report Unavailable, while audio is reported as Nothing
  // whether or not the library loaded.
  EXPECT_EQ(TsPackFrame(missing, big.data(), big.size(), kFrameI, out), tTsPackStatus::Unavailable);
  EXPECT_EQ(TsPackFrame(missing, big.data(), big.size(), kFrameAudio, out), tTsPackStatus::Nothing);

  tVDTSEnpackM m(kPacker);
  // The 40000-byte key frame packs to more than two 16384-byte datagrams, and the total is a whole
  // number of TS packets.
  ASSERT_EQ(TsPackFrame(m, big.data(), big.size(), kFrameI, out), tTsPackStatus::Datagrams);
  ASSERT_EQ(out.fdatagrams.size(), 3u);
  size_t total = 0;
  for (const auto& d : out.fdatagrams) total += d.len;
  EXPECT_EQ(out.fdatagrams[0].len, 16384u);
  EXPECT_EQ(total % 188, 0u);
  EXPECT_EQ(out.data[0], 0x47);
  EXPECT_EQ(TsPackFrame(m, big.data(), big.size(), kFrameAudio, out), tTsPackStatus::Nothing);
  // An audio frame clears the datagrams left from the earlier call in the reused output.
  EXPECT_TRUE(out.fdatagrams.empty());
}

// Every frame size around the packet boundaries (adaptation-field stuffing of
// 0, 1, 2 and more bytes) reassembles to the input.
TEST(VDTSEnpackM, EveryStuffingLengthReassembles) {
  tVDTSEnpackM m(kPacker);
  ASSERT_TRUE(m.available());
  // Sizes 1..600 cover every fill level of the last TS packet, including stuffing lengths of 0, 1
  // and 2.
  for (size_t n = 1; n <= 600; ++n) {
    Bytes f = pFrame(n);
    const uint8_t* out = nullptr;
    int32_t len = 0;
    ASSERT_TRUE(m.VDTSEnpack(f.data(), static_cast<int32_t>(f.size()), kFrameP, out, len));
    auto pk = parseTs(out, static_cast<size_t>(len));
    Bytes pes;
    for (const auto& t : pk)
      if (t.pid == 0x100) pes.insert(pes.end(), t.payload.begin(), t.payload.end());
    ASSERT_GE(pes.size(), 20u);
    Bytes es(pes.begin() + 20, pes.end());  // PES head 14 + AUD 6
    ASSERT_EQ(es, f) << n;
  }
}
