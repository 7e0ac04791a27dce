// What a national-standard platform is shared: the share field read and
// written back, hostile input refused with a reason, and the part of the
// shared catalog a selection keeps.
#include <gtest/gtest.h>

#include "gb28181/GbRow.h"
#include "gb28181/GbShare.h"

using namespace dozivo::gb;
namespace ports = dozivo::ports;

namespace {
const std::string kA = "4E565300000040008000000000000000000001";
const std::string kB = "4E565300000040008000000000000000000002";
const std::string kC = "4E565300000040008000000000000000000003";
const std::string kD = "4E565300000040008000000000000000000004";
}  // namespace

TEST(GbShare, ReadsAndWritesTheField) {
  struct Case {
    std::string in, out;  // out "": refused
  } cases[] = {
      {"all", "all"},
      {"  all\t", "all"},
      {"cells:4,1,4", "cells:1,4"},
      {"cells:0", "cells:0"},
      {"cells:2147483647", "cells:2147483647"},
      {"channels:" + kB + "," + kA, "channels:" + kA + "," + kB},
      {"channels:4e565300000040008000000000000000000001", "channels:" + kA},  // hex in upper case
      {"channels: " + kA + " ; cells: 7 , 3", "cells:3,7;channels:" + kA},
      // Refused: empty or unknown parts, wrong ids, repeats, the wrong separators.
      {"", ""},
      {"   ", ""},
      {"ALL", ""},
      {"none", ""},
      {"all;cells:1", ""},
      {"cells:", ""},
      {"cells:1,", ""},
      {"cells:,1", ""},
      {"cells:1;", ""},
      {";cells:1", ""},
      {"cells:1;cells:2", ""},
      {"cells:-1", ""},
      {"cells:+1", ""},
      {"cells:2147483648", ""},
      {"cells:99999999999999999999", ""},
      {"cells:1 2", ""},
      {"cells:0x10", ""},
      {"cells=1", ""},
      {"groups:1", ""},
      {"channels:" + kA.substr(1), ""},
      {"channels:" + kA + "0", ""},
      {"channels:" + kA.substr(0, 32) + "00000a", ""},
      {"channels:G" + kA.substr(1), ""},
      {"channels:../../etc/passwd", ""},
      {"channels:" + kA + "';DROP TABLE GbPlatform;--", ""},
      {std::string("cells:1\0", 8), ""},
      {"cells:1\r\nVia: x", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto s = parseGbShare(c.in, why);
    if (c.out.empty()) {
      EXPECT_FALSE(s) << c.in;
      EXPECT_FALSE(why.empty()) << c.in;
      continue;
    }
    ASSERT_TRUE(s) << c.in << ": " << why;
    EXPECT_EQ(gbShareText(*s), c.out) << c.in;
    // The stored form reads back as the same share.
    std::string again;
    EXPECT_EQ(parseGbShare(gbShareText(*s), again), s) << c.in;
  }
}

TEST(GbShare, BoundsTheFieldAndItsItems) {
  std::string why;
  std::string many = "cells:";
  for (size_t i = 0; i <= kGbShareItemsMax; ++i) many += (i ? "," : "") + std::to_string(i);
  EXPECT_FALSE(parseGbShare(many, why));
  EXPECT_NE(why.find("more than"), std::string::npos) << why;
  many.resize(many.rfind(','));
  EXPECT_TRUE(parseGbShare(many, why)) << why;
  EXPECT_FALSE(parseGbShare(std::string(kGbShareTextMax + 1, ' '), why));
  EXPECT_FALSE(parseGbShare("cells:" + std::string(kGbShareTextMax, '1'), why));
  // A row's check takes the share's reason.
  tGbPlatform p;
  p.platformId = "34020000002000000001";
  p.deviceId = "34020000001180000001";
  p.domain = "3402000000";
  p.ip = "192.0.2.1";
  p.pass = "x";
  p.share = "cells:1;channels:" + kA;
  EXPECT_EQ(gbPlatformProblem(p), "");
  p.share = "cells:a";
  EXPECT_NE(gbPlatformProblem(p).find("cell id"), std::string::npos);
}

namespace {

ports::tSharedCamera cam(const std::string& vdid) {
  return {vdid, "cam " + vdid.substr(37), true};
}

// Root (cell 0) with A; East (1) with B and its child Gate (2) with C;
// West (3) with D; a node's own region (no cell) with A again.
std::vector<ports::tSharedRegion> catalog() {
  ports::tSharedRegion gate{"Gate", 2, {cam(kC)}, {}};
  ports::tSharedRegion east{"East", 1, {cam(kB)}, {gate}};
  ports::tSharedRegion west{"West", 3, {cam(kD)}, {}};
  ports::tSharedRegion root{"Root", 0, {cam(kA)}, {east, west}};
  ports::tSharedRegion node{"Node", -1, {cam(kA)}, {}};
  return {root, node};
}

// "Region(cams)[subregions]" of a tree, to compare whole shapes.
std::string shape(const std::vector<ports::tSharedRegion>& roots) {
  std::string out;
  for (const auto& r : roots) {
    out += r.name + "(";
    for (const auto& c : r.cameras) out += c.vdid.substr(37);
    out += ")";
    if (!r.regions.empty()) out += "[" + shape(r.regions) + "]";
  }
  return out;
}

}  // namespace

TEST(GbShare, ASelectionKeepsItsPartOfTheCatalog) {
  struct Case {
    std::string share, shape;
    std::vector<std::string> in, out;  // channels gbShares says yes / no to
  } cases[] = {
      // All is the whole catalog: a channel it does not hold is not shared.
      {"all", "Root(1)[East(2)[Gate(3)]West(4)]Node(1)", {kA, kB, kC, kD}, {"X"}},
      // A cell brings everything below it; the regions above it stay as groups.
      {"cells:1", "Root()[East(2)[Gate(3)]]Node()", {kB, kC}, {kA, kD}},
      {"cells:2", "Root()[East()[Gate(3)]]Node()", {kC}, {kA, kB, kD}},
      {"cells:0", "Root(1)[East(2)[Gate(3)]West(4)]Node()", {kA, kB, kC, kD}, {}},
      // A channel alone, with the path to it; one in two regions shows in both.
      {"channels:" + kC, "Root()[East()[Gate(3)]]Node()", {kC}, {kA, kB, kD}},
      {"channels:" + kA, "Root(1)Node(1)", {kA}, {kB}},
      // The union of both parts.
      {"cells:3;channels:" + kB, "Root()[East(2)West(4)]Node()", {kB, kD}, {kA, kC}},
      // Ids the catalog does not have select nothing of it.
      {"cells:99", "Root()Node()", {}, {kA, kB}},
  };
  const auto roots = catalog();
  for (const Case& c : cases) {
    std::string why;
    const auto s = parseGbShare(c.share, why);
    ASSERT_TRUE(s) << c.share;
    EXPECT_EQ(shape(gbSharedPart(roots, *s)), c.shape) << c.share;
    for (const auto& v : c.in) EXPECT_TRUE(gbShares(roots, *s, v)) << c.share << " " << v;
    for (const auto& v : c.out) EXPECT_FALSE(gbShares(roots, *s, v)) << c.share << " " << v;
  }
}
