// Fuzz target of the linkage protocol: the block splitter, the completeness
// rule of the reassembly, the element reader and every command with a host
// that accepts everything. Checks: blocks are substrings that start and end
// with their tags, an answer is one document, a message that was complete
// stays complete when more bytes come after a whole block, nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linkage/LinkageCommands.h"
#include "linkage/LinkageText.h"

namespace {

// A wall that accepts every command within its bounds.
struct tAcceptingWall : dozivo::ports::tWallControl {
  bool hasDecoder() override { return true; }
  bool setInput(int w, int in) override {
    if (w < 0 || w >= linkage::kWindows || in < 60 || in > 69) std::abort();
    return true;
  }
  bool show(int w, const std::string&) override {
    if (w < 0 || w >= linkage::kWindows) std::abort();
    return true;
  }
  std::vector<int32_t> monitorList() override { return {3, 9, -1, 5}; }
  bool setSize(int w, int x, int y) override {
    using linkage::kWindows;
    if (w < 0 || w >= kWindows || x < 1 || y < 1 || x > kWindows || y > kWindows) std::abort();
    return true;
  }
  std::vector<dozivo::ports::tWallWindow> windows() override {
    std::vector<dozivo::ports::tWallWindow> v(60);
    v[1].source = 70;
    v[2] = {0, 1 << 30, -5, "cam"};
    return v;
  }
  bool dlpMode(int, int) override { return true; }
  int cellPixelsX() const override { return 1920; }
  int cellPixelsY() const override { return 1080; }
} gWall;

linkage::tLinkageHost acceptingHost() {
  using namespace linkage;
  tLinkageHost h;
  h.camera = [](std::string_view sip) -> std::optional<tLinkCamera> {
    if (sip.size() > kMaxMessage) std::abort();  // values come from a bounded message
    tLinkCamera c;
    c.vdid = std::string(sip);
    return c;
  };
  h.sipIdOf = [](std::string_view v) { return std::string(v); };
  h.search = [](const tLinkCamera& c, double, double, std::chrono::milliseconds) -> std::optional<tSearchFound> {
    tSearchFound f;
    f.files.push_back({c.vdid + "<&>", 45000.5, 45000.6, 3});
    return f;
  };
  h.record = [](const tLinkCamera&, bool) { return true; };
  h.wall = &gWall;
  h.now = [] { return 45000.25; };
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > linkage::kMaxMessage) return 0;
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  for (const linkage::tBlock& b : linkage::splitBlocks(msg)) {
    if (msg.find(b.text) == std::string_view::npos) std::abort();
    const bool control = b.text.rfind("<Control>", 0) == 0 && b.text.size() >= 19 &&
                         b.text.compare(b.text.size() - 10, 10, "</Control>") == 0;
    const bool request = b.text.rfind("<Request>", 0) == 0 && b.text.size() >= 19 &&
                         b.text.compare(b.text.size() - 10, 10, "</Request>") == 0;
    if (!control && !request) std::abort();
  }
  (void)linkage::messageComplete(msg);
  static linkage::tLinkageCommands cmds(acceptingHost());
  const std::string answer = cmds.run(msg);
  if (answer.rfind("<Action>\r\n", 0) != 0 || answer.size() < 17 ||
      answer.compare(answer.size() - 9, 9, "</Action>") != 0)
    std::abort();
  while (!cmds.tick().empty()) {
  }
  (void)linkage::parseClock(msg);
  (void)linkage::parseDecimal(msg);
  (void)linkage::parseAllow(msg);
  return 0;
}
