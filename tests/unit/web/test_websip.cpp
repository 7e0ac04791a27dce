// The "Sip级联" tab's pure pieces: the add form, the delete list, the JSON.
#include <gtest/gtest.h>

#include "console/ConsoleModel.h"
#include "sip/SipConsole.h"
#include "web/WebLinkage.h"
#include "web/WebSip.h"

using namespace dozivo::web;

namespace {
// The SIP side's checks, as the running server has them.
std::atomic<uint8_t> gecho{0};
// A real SIP console built from an empty argument list and the shared echo flag, so parseSipForm
// applies the same SIP checks the running server does; the flag starts at 0.
const dozivo::sip::tSipConsole gsip({}, gecho);

// Passes every check. The name and the password carry surrounding spaces so the tests can tell
// which fields are trimmed and which are kept exactly as typed.
std::map<std::string, std::string> goodForm() {
  return {{"name", " 上级 "},    {"ip", "10.0.0.9"},
          {"port", "5060"},      {"sipid", "34020000002000000002"},
          {"localport", "5070"}, {"user", "34020000002000000001"},
          {"pass", " pw "}};
}
}  // namespace

TEST(WebSip, AddForm) {
  dozivo::ports::tSipPlatformEntry e;
  EXPECT_EQ(parseSipForm(goodForm(), gsip, e), "");
  EXPECT_EQ(e.name, "上级");  // trimmed
  EXPECT_EQ(e.pass, " pw ");  // as typed
  EXPECT_EQ(e.port, 5060u);
  EXPECT_EQ(e.localport, 5070u);
  struct tCase {
    const char* key;
    const char* value;
    bool incomplete;
  };
  // Each case changes one field of the good form. Only an empty-after-trim name, an empty password
  // and an empty port must give exactly kIncomplete. Local port 0, a trailing letter, 65536, -1, a
  // three-part address and a SIP id with a space must give some other, non-empty message.
  for (const tCase& c : {tCase{"name", "  ", true}, tCase{"pass", "", true}, tCase{"port", "", true},
                         tCase{"localport", "0", false}, tCase{"port", "5060x", false}, tCase{"port", "65536", false},
                         tCase{"port", "-1", false}, tCase{"ip", "1.2.3", false}, tCase{"sipid", "a b", false}}) {
    auto f = goodForm();
    f[c.key] = c.value;
    const std::string why = parseSipForm(f, gsip, e);
    EXPECT_FALSE(why.empty()) << c.key << "=" << c.value;
    EXPECT_EQ(why == dozivo::sip::kIncomplete, c.incomplete) << c.key << "=" << c.value << ": " << why;
  }
  auto f = goodForm();
  // A missing user key counts as incomplete, just like an empty value.
  f.erase("user");
  EXPECT_EQ(parseSipForm(f, gsip, e), dozivo::sip::kIncomplete);
  f = goodForm();
  // A 100000-character name is refused, and e.name ends at 256 bytes or fewer, so the input is
  // capped before any other check runs.
  f["name"] = std::string(100000, 'x');  // bounded before anything else
  EXPECT_FALSE(parseSipForm(f, gsip, e).empty());
  EXPECT_LE(e.name.size(), 256u);
}

// The page's password field takes a stored HA1 as well as a password.
TEST(WebSip, AddFormTakesAStoredHa1) {
  auto f = goodForm();
  // A hex value in braces is taken as a stored HA1: it is accepted and stored unchanged, not
  // treated as a password to hash.
  f["pass"] = "{5D41402ABC4B2A76B9719D911017C592}";
  dozivo::ports::tSipPlatformEntry e;
  EXPECT_EQ(parseSipForm(f, gsip, e), "");
  EXPECT_EQ(e.pass, f["pass"]);
}

TEST(WebSip, DeleteIds) {
  std::vector<int32_t> ids;
  // Comma-separated positive ids parse in the order given.
  EXPECT_TRUE(parseSipIds({{"ids", "3,5,8"}}, ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 5, 8}));
  // Refused: an empty list, an empty element, a non-number, zero, a negative, a value beyond int32
  // and a trailing comma.
  for (const char* bad : {"", "3,,5", "3,x", "0", "-2", "99999999999", "3,"})
    EXPECT_FALSE(parseSipIds({{"ids", bad}}, ids)) << bad;
  EXPECT_FALSE(parseSipIds({}, ids));
  std::string many;
  // A list of 1001 ids is refused, so the count of ids has an upper limit below that.
  for (int i = 1; i <= 1001; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_FALSE(parseSipIds({{"ids", many}}, ids));
}

TEST(WebSip, JsonCarriesNoPasswordAndEscapesTexts) {
  // The row is index, name, ip, sipId, user, port, localport. The JSON moves port ahead of sipId
  // and writes no password field. The true flag becomes "echo", and the third argument is spliced
  // in unchanged before the closing brace.
  const std::string j = sipRowsJson({{4, "a\"b", "10.0.0.9", "3402", "u", 5060, 5070}}, true, ",\"text\":\"t\"");
  EXPECT_EQ(j,
            "{\"rows\":[{\"index\":4,\"name\":\"a\\\"b\",\"ip\":\"10.0.0.9\",\"port\":5060,\"sipId\":\"3402\","
            "\"user\":\"u\",\"localport\":5070}],\"echo\":true,\"text\":\"t\"}");
  // With the first flag false, only "absent":true is written, and the null model is never read.
  EXPECT_EQ(sipStateJson(false, true, nullptr), "{\"absent\":true}");
  tConsoleModel m;
  m.setSipState({4, true, "在线"});
  m.setSipState({6, false, "离线"});
  // A second state for index 4 replaces the first one rather than adding a third row.
  m.setSipState({4, false, "离线（无应答）"});  // replaces the row's state
  EXPECT_EQ(sipStateJson(true, false, &m),
            "{\"absent\":false,\"echo\":false,\"states\":[{\"index\":4,\"on\":false,\"text\":\"离线（无应答）\"},"
            "{\"index\":6,\"on\":false,\"text\":\"离线\"}]}");
}

TEST(WebSip, MediaSessionsInWholeSecondsWithEscapedPeerTexts) {
  // Each session is index, camera, dest, callId, packets, bytes and an RTCP age in milliseconds
  // that is written in whole seconds. 2999 gives 2 and -5 gives 0. A quote and a < in platform
  // texts are escaped.
  EXPECT_EQ(sipMediaJson({}), "{\"sessions\":[]}");
  // The Call-ID and the camera are the platform's texts.
  EXPECT_EQ(sipMediaJson({{2, "cam\"1", "10.0.0.9:30000", "<x>", 1200, 1500000, 2999}, {3, "c", "d", "e", 0, 0, -5}}),
            "{\"sessions\":[{\"index\":2,\"camera\":\"cam\\\"1\",\"dest\":\"10.0.0.9:30000\",\"callId\":\"\\u003cx>\","
            "\"packets\":1200,\"bytes\":1500000,\"rtcpAge\":2},{\"index\":3,\"camera\":\"c\",\"dest\":\"d\","
            "\"callId\":\"e\",\"packets\":0,\"bytes\":0,\"rtcpAge\":0}]}");
  // kMaxSipMediaRows plus 5 default rows are passed in. The output is cut to kMaxSipMediaRows
  // rows, counted by their "index" keys.
  std::vector<tWebSipMedia> many(kMaxSipMediaRows + 5);
  const std::string j = sipMediaJson(many);
  size_t rows = 0;
  // The search restarts one past each hit, so no match is counted twice.
  for (size_t at = 0; (at = j.find("\"index\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, kMaxSipMediaRows);
}

// The "联动" tab's JSON: peer texts escaped, results as numbers.
TEST(WebLinkage, JsonEscapesPeerTexts) {
  tWebLinkage l;
  l.listening = true;
  l.port = 6000;
  l.bind = "127.0.0.1";
  l.allow = {"127.0.0.0/8", "10.1.0.0/16"};
  l.idleSeconds = 10;
  l.answered = 3;
  l.refused = 1;
  // Each recent entry is peer, variable and result. A result of -1 is written as a number, like 1.
  l.last = {{"127.0.0.1:5000", "Switch\"<x>", 1}, {"127.0.0.1:5001", "(not XML)", -1}};
  const std::string j = linkageJson(l);
  EXPECT_NE(j.find("\"allow\":[\"127.0.0.0/8\",\"10.1.0.0/16\"]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"variable\":\"Switch\\\"\\u003cx>\",\"result\":1"), std::string::npos) << j;
  EXPECT_NE(j.find("\"answered\":3,\"refused\":1"), std::string::npos) << j;
  EXPECT_EQ(j.back(), '}');
}
