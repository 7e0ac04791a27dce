// The checks of a platform entered by hand (console and dozivo-addsip).
#include <gtest/gtest.h>

#include "core/DbRows.h"
#include "sip/SipRow.h"

using namespace dozivo::sip;

// A baseline entry that passes, then one case per way of spoiling a copy of it; an empty answer
// from sipEntryProblem means no problem was found.
TEST(SipEntry, Checks) {
  // Every field is filled, the address is a dotted IPv4 one and both ports are nonzero and below
  // 65536, so any problem reported later comes from the single change a case makes.
  const tSipEntry good{"上级", "10.0.0.9", "34020000002000000002", "34020000002000000001", "pw", 5060, 5070};
  EXPECT_EQ(sipEntryProblem(good), "");
  struct tCase {
    const char* what;
    void (*change)(tSipEntry&);
    // incomplete says whether the answer must be exactly kIncomplete: the first four cases empty
    // or zero a required field, while the rest keep every field set and make one of them
    // malformed.
    bool incomplete;
  };
  const tCase cases[] = {
      {"no name", [](tSipEntry& e) { e.name.clear(); }, true},
      {"no password", [](tSipEntry& e) { e.pass.clear(); }, true},
      {"no port", [](tSipEntry& e) { e.port = 0; }, true},
      {"no local port", [](tSipEntry& e) { e.localport = 0; }, true},
      {"bad address", [](tSipEntry& e) { e.ip = "10.0.0.256"; }, false},
      {"host name", [](tSipEntry& e) { e.ip = "platform"; }, false},
      {"port too big", [](tSipEntry& e) { e.port = 65536; }, false},
      {"id with blank", [](tSipEntry& e) { e.sipId = "3402 0001"; }, false},
      {"id with CRLF", [](tSipEntry& e) { e.sipId = "3402\r\nVia: x"; }, false},
      {"user with quote", [](tSipEntry& e) { e.user = "a\"b"; }, false},
      {"long user", [](tSipEntry& e) { e.user = std::string(21, 'u'); }, false},
      {"long password", [](tSipEntry& e) { e.pass = std::string(21, 'p'); }, false},
      {"long name", [](tSipEntry& e) { e.name = std::string(26, 'x') + std::string("名名名名名名名名名名名名名"); },
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of good, so earlier cases leave nothing behind.
    tSipEntry e = good;
    c.change(e);
    const std::string why = sipEntryProblem(e);
    EXPECT_FALSE(why.empty()) << c.what;
    // Both the presence and the kind of problem are checked: missing fields must give kIncomplete,
    // and malformed ones any other text.
    EXPECT_EQ(why == kIncomplete, c.incomplete) << c.what << ": " << why;
  }
  // Lengths right at the limits still pass: 20 bytes of user and password, against the 21 refused
  // above, and a 38-digit sipId.
  tSipEntry edge = good;
  edge.user = std::string(20, 'u');
  edge.pass = std::string(20, 'p');
  edge.sipId = std::string(38, '1');
  EXPECT_EQ(sipEntryProblem(edge), "");
}

// A stored HA1 ("{" + 32 hex digits + "}", 34 bytes) is a password too: it
// passes the checks, keeps all 34 bytes in the row (in lower case, as the
// digest writes hex) and nothing else of that length does.
TEST(SipEntry, StoredHa1IsAcceptedAndKeptWhole) {
  // lower serves both as an accepted input and as the exact text expected in the row.
  const std::string lower = "{0123456789abcdef0123456789abcdef}";
  struct tCase {
    std::string pass;
    bool ok;
    // stored holds the spass bytes expected after sipRowOf; it is empty where the entry is
    // refused.
    std::string stored;
  } cases[] = {
      {lower, true, lower},
      {"{0123456789ABCDEF0123456789ABCDEF}", true, lower},
      {"{0123456789abcdef0123456789abcdeg}", false, ""},  // not hex
      {"{0123456789abcdef0123456789abcde}", false, ""},   // 31 digits
      {"0123456789abcdef0123456789abcdef", false, ""},    // no braces: a long password
      {"[0123456789abcdef0123456789abcdef]", false, ""},
  };
  for (const auto& c : cases) {
    // Only the password differs from a valid entry. A 34-byte plain password would exceed the
    // 20-byte limit seen in the first test, so a pass here can only come from the HA1 form.
    tSipEntry e{"上级", "10.0.0.9", "34020000002000000002", "34020000002000000001", c.pass, 5060, 5070};
    EXPECT_EQ(sipEntryProblem(e).empty(), c.ok) << c.pass << ": " << sipEntryProblem(e);
    // isStoredHa1 must agree with the entry check in every case.
    EXPECT_EQ(isStoredHa1(c.pass), c.ok) << c.pass;
    // A refused entry has no row to inspect.
    if (!c.ok) continue;
    const tSipInfo r = sipRowOf(e);
    // spass is a fixed char array, and strnlen bounds the read by its size, so a value that fills
    // the array with no terminating zero still compares. The upper-case input must come back in
    // lower case.
    EXPECT_EQ(std::string(r.spass, strnlen(r.spass, sizeof r.spass)), c.stored);
  }
}
