// The web module's pure helpers: what the browser and the network hand us,
// and the texts we hand back.
#include <gtest/gtest.h>

#include "console/ConsoleModel.h"
#include "core/Config.h"
#include "core/Ini.h"
#include "web/WebConfig.h"
#include "web/WebText.h"

using namespace dozivo::web;

// Accepted: a name, IPv4, or bracketed IPv6, each with an optional all-digit port of at most
// 65535. Refused: an empty host, an empty, non-numeric or too-large port, spaces, quotes, slashes,
// CR/LF, a leading hyphen, an unclosed bracket, non-hex text inside brackets and a second colon
// outside brackets.
TEST(WebText, HostHeaderRules) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"server", true},   {"server:8080", true},      {"10.0.0.5", true},        {"10.0.0.5:16689", true},
      {"[::1]:80", true}, {"[fe80::1]", true},        {"a-b.example.com", true}, {"", false},
      {":80", false},     {"host:", false},           {"host:123456", false},    {"host:80x", false},
      {"ho st", false},   {"host\"><script>", false}, {"host/evil", false},      {"[::1", false},
      {"[zz::1]", false}, {"-host", false},           {"host\r\nX: 1", false},   {"host:80:90", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHost(c.host), c.ok) << c.host;
  // A 256-character host is refused, so host length is capped below that.
  EXPECT_FALSE(validHost(std::string(256, 'a')));

  // localhost, any 127.x address and [::1] count as loopback, with or without a port. Names that
  // only begin with loopback text, other addresses, an empty host and a non-numeric port do not.
  for (const char* h : {"localhost", "localhost:8080", "127.0.0.1", "127.1.2.3:80", "[::1]", "[::1]:8080"})
    EXPECT_TRUE(loopbackHost(h)) << h;
  for (const char* h : {"evil.example", "127.0.0.1.evil.example", "127.evil", "localhost.evil:80", "10.0.0.1", "[::2]",
                        "", "127.0.0.1:x"})
    EXPECT_FALSE(loopbackHost(h)) << h;
}

// The page's bytes, piece by piece as the server has always sent them.
TEST(WebText, ViewingPageBytes) {
  // The host's port part is dropped for ServerIp but kept in the codebase URL. The separate port
  // argument fills ServerPort. The page must match byte for byte, including its "\n\r" line ends.
  const std::string page = viewingPage("cam-host:8081", 16687);
  const std::string expected =
      "<HTML>\n\r<body bgColor=silver> \n\r<p><center><P><OBJECT\n\r          id=WebView400\n\r\t  classid=\"clsid:" +
      std::string(kViewControlClsid) +
      "\" \n\rcodebase=\"http://cam-host:8081/VDWebOCX.ocx#version=1,0,0,0\" align=center \n\r   width=100%\n\r"
      "   height=100%\n\r\t  hspace=0\n\r\t  vspace=0\n\r>    \n\r</OBJECT> \n\r<script language=\"JavaScript\">\n\r"
      "WebView400.ServerIp=\"cam-host\"\n\rWebView400.ServerPort=\"16687\"</script>\n\r</body>\n\r</HTML>";
  EXPECT_EQ(page, expected);
  // Without a port the address is the whole header.
  EXPECT_NE(viewingPage("10.1.1.1", 1).find("ServerIp=\"10.1.1.1\""), std::string::npos);
}

TEST(WebText, ViewingTargets) {
  struct {
    const char* target;
    tViewTarget t;
  } cases[] = {
      {"", tViewTarget::Page},
      {"/", tViewTarget::Page},
      {"\\", tViewTarget::Page},
      {"/nvs", tViewTarget::Page},
      {"\\nvs", tViewTarget::Page},
      {"/?x=1", tViewTarget::Page},
      {"/VDWebOCX.ocx", tViewTarget::Control},
      {"\\VDWebOCX.ocx", tViewTarget::Control},
      {"/vdwebocx.ocx", tViewTarget::Other},
      {"/nvs/", tViewTarget::Other},
      {"/../VDWebOCX.ocx", tViewTarget::Other},
      {"/index.html", tViewTarget::Other},
  };
  // The root, a backslash, /nvs and a query map to the page. The control file name maps to Control
  // only in this exact case, after either slash. Other case, a trailing slash or a dot segment
  // maps to Other.
  for (const auto& c : cases) EXPECT_EQ(viewTarget(c.target), c.t) << c.target;
}

TEST(WebText, CookiesFormsAndOrigins) {
  // Spaces around the value are trimmed, and the name must match as a whole: a longer name ending
  // in it does not count.
  EXPECT_EQ(cookieValue("a=1; dozivo_session=abc ; b=2", "dozivo_session"), "abc");
  EXPECT_EQ(cookieValue("xdozivo_session=abc", "dozivo_session"), "");
  EXPECT_EQ(cookieValue("", "dozivo_session"), "");

  // Percent escapes decode as bytes and + decodes as space. An escape without two hex digits is
  // kept literally. A key without = is still present in the map.
  auto f = parseForm("user=%E4%B8%AD+x&pass=a%3Db&bad=%zz&flag");
  EXPECT_EQ(f["user"], "中 x");
  EXPECT_EQ(f["pass"], "a=b");
  EXPECT_EQ(f["bad"], "%zz");
  EXPECT_TRUE(f.count("flag"));
  EXPECT_EQ(parseForm("x=%4")["x"], "%4");  // escape cut short: kept

  struct {
    const char *origin, *site, *host;
    bool ok;
  } cases[] = {
      {"", "", "127.0.0.1:8080", true},  // non-browser client
      {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", true},
      {"http://evil.example", "cross-site", "127.0.0.1:8080", false},
      {"http://evil.example", "", "127.0.0.1:8080", false},
      {"", "same-site", "127.0.0.1:8080", false},
      {"null", "", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080.evil", "", "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.site, c.host), c.ok) << c.origin << " " << c.site;

  // isLoopback takes the peer address text: 127/8, ::1 and IPv4-mapped loopback pass. A mapped
  // private address, link-local and malformed text do not.
  for (const char* a : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopback(a)) << a;
  for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "1270.0.0.1x"}) EXPECT_FALSE(isLoopback(a)) << a;
}

TEST(WebText, JsonStringsNeverBreakThePage) {
  EXPECT_EQ(jsonString("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\n\\u003c/script>\"");
  EXPECT_EQ(jsonString("中心"), "\"中心\"");
  EXPECT_EQ(jsonString(std::string("\xD6\xD0x", 3)), "\"\\ufffd\\ufffdx\"");  // GBK leftover
  EXPECT_EQ(jsonString(std::string("\x01", 1)), "\"\\u0001\"");
  EXPECT_EQ(jsonString(std::string("\xE4\xB8", 2)), "\"\\ufffd\\ufffd\"");  // cut sequence

  // Keys are t (text), i (image), e (enabled), c (columns) and k (children). Row r shows the
  // defaults: image 1 and enabled true. Children nest recursively under k.
  tConsoleRow r;
  r.text = "nvs";
  r.cols = {"开启"};
  tConsoleRow c;
  c.text = "ch";
  c.image = 4;
  c.enabled = false;
  r.children.push_back(c);
  EXPECT_EQ(treeJson({r}),
            "[{\"t\":\"nvs\",\"i\":1,\"e\":true,\"c\":[\"开启\"],\"k\":[{\"t\":\"ch\",\"i\":4,\"e\":false,\"c\":[],"
            "\"k\":[]}]}]");
}

TEST(WebText, ProcReadings) {
  // Only the aggregate "cpu" line is read, not cpu0. Total is the sum of every field (1000). Busy
  // 150 equals user 100 plus system 50, leaving idle 800 and iowait 50 out.
  auto cpu = parseProcStat("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 1000u);
  EXPECT_EQ(cpu->busy, 150u);
  // A missing aggregate line, a non-numeric field or empty input gives no reading.
  EXPECT_FALSE(parseProcStat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parseProcStat("cpu 1 x 3 4\n"));
  EXPECT_FALSE(parseProcStat(""));

  // Load is the used share: 1000 total minus 250 available is 75 percent. MemFree is ignored. A
  // zero total or a missing MemAvailable gives no reading.
  EXPECT_EQ(parseMemLoad("MemTotal:  1000 kB\nMemFree: 1 kB\nMemAvailable:   250 kB\n"), uint16_t(75));
  EXPECT_FALSE(parseMemLoad("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));
  EXPECT_FALSE(parseMemLoad("MemTotal: 10 kB\n"));

  // Three interfaces besides loopback: the first two only.
  const char* dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
      "  eth0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"
      "  eth1: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"
      "  eth2: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
  // The two header lines and lo are skipped, and at most two interfaces are kept. Names lose their
  // padding, and tx is the transmit byte count, the ninth number. Text without the expected shape
  // gives an empty list.
  auto net = parseNetDev(dev);
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[0].name, "eth0");
  EXPECT_EQ(net[0].tx, 2000u);
  EXPECT_EQ(net[1].name, "eth1");
  EXPECT_TRUE(parseNetDev("garbage\n: \n").empty());
}

TEST(WebText, RatesFromTwoSamples) {
  tStatusRates r;
  // The memory load is taken at once, but rates stay 0 until a second sample gives a difference
  // and an interval.
  r.sample(tCpuTimes{0, 0}, 40, {{"eth0", 0, 0}, {"eth1", 0, 0}}, 0);
  EXPECT_EQ(r.getRDWinStatus().fMen, 40);
  EXPECT_EQ(r.getRDWinStatus().fnatint, 0u);  // rates need two samples
  // 1536 and 512 bytes per second received: 2 KiB/s; 37.9 % busy: 37.
  r.sample(tCpuTimes{379, 1000}, 41, {{"eth0", 3072, 100}, {"eth1", 1024, 0}}, 2.0);
  EXPECT_EQ(r.getRDWinStatus().fnatint, 2u);
  EXPECT_EQ(r.getRDWinStatus().fnatOut, 0u);
  EXPECT_EQ(r.getRDWinStatus().fCpu, 37);
  // A counter that went backwards adds nothing; a missing reading keeps the
  // last value.
  r.sample(std::nullopt, std::nullopt, {{"eth0", 0, 100}, {"eth1", 1024 + 2048, 0}}, 1.0);
  EXPECT_EQ(r.getRDWinStatus().fnatint, 2u);
  EXPECT_EQ(r.getRDWinStatus().fCpu, 37);
  EXPECT_EQ(r.getRDWinStatus().fMen, 41);
}

TEST(WebText, PrometheusExposition) {
  std::vector<tMetric> m = {
      {"dozivo_nodes", "Nodes\nby state \\ kind.", "gauge", {{"state=\"up\"", 2}, {"state=\"down\"", 0}}},
      {"dozivo_bytes_total", "Bytes.", "counter", {{"", 12345678901.0}}},
      {"dozivo_ratio", "Ratio.", "gauge", {{"", 0.5}}},
  };
  // In HELP, a newline becomes \n and a backslash becomes \\. Samples with labels are written in
  // braces, an empty label gives the bare name, and 12345678901 is printed without an exponent or
  // decimals.
  EXPECT_EQ(prometheusText(m),
            "# HELP dozivo_nodes Nodes\\nby state \\\\ kind.\n# TYPE dozivo_nodes gauge\n"
            "dozivo_nodes{state=\"up\"} 2\ndozivo_nodes{state=\"down\"} 0\n"
            "# HELP dozivo_bytes_total Bytes.\n# TYPE dozivo_bytes_total counter\ndozivo_bytes_total 12345678901\n"
            "# HELP dozivo_ratio Ratio.\n# TYPE dozivo_ratio gauge\ndozivo_ratio 0.5\n");
}

// Label values are escaped (a node named with a quote, a backslash and a
// line feed stays one label); a family filled by two modules gets its HELP
// and TYPE once and its samples together.
TEST(WebText, PrometheusLabelsAreEscapedAndFamiliesWrittenOnce) {
  // Quote, backslash and newline are escaped. Pairs are joined with commas in the order given, and
  // an empty list gives an empty string.
  EXPECT_EQ(metricLabels({{"node", "Gate \"A\"\\B\nC"}, {"address", "10.0.0.1"}}),
            "node=\"Gate \\\"A\\\"\\\\B\\nC\",address=\"10.0.0.1\"");
  EXPECT_EQ(metricLabels({}), "");
  std::vector<tMetric> m = {
      {"dozivo_node_up", "Node link.", "gauge", {{metricLabels({{"node", "a\"b"}}), 1}}},
      {"dozivo_other", "Other.", "gauge", {{"", 3}}},
      {"dozivo_node_up", "ignored", "gauge", {{metricLabels({{"node", "c"}}), 0}}},
  };
  // The second dozivo_node_up entry's sample joins the first one's. Its own help text is dropped,
  // and families keep the order in which they first appear.
  EXPECT_EQ(prometheusText(m),
            "# HELP dozivo_node_up Node link.\n# TYPE dozivo_node_up gauge\n"
            "dozivo_node_up{node=\"a\\\"b\"} 1\ndozivo_node_up{node=\"c\"} 0\n"
            "# HELP dozivo_other Other.\n# TYPE dozivo_other gauge\ndozivo_other 3\n");
}

// Buckets are cumulative and end with +Inf equal to the count; the sum is
// in seconds; an observation on a bound falls into that bound's bucket.
TEST(WebText, PrometheusHistogram) {
  using std::chrono::milliseconds;
  // Bounds are in seconds. An empty histogram still writes every bucket, +Inf, sum and count as 0.
  tHistogram h({0.005, 0.1, 1});
  EXPECT_EQ(prometheusText({{"dozivo_wait_seconds", "Wait.", "histogram", {}, {h.read()}}}),
            "# HELP dozivo_wait_seconds Wait.\n# TYPE dozivo_wait_seconds histogram\n"
            "dozivo_wait_seconds_bucket{le=\"0.005\"} 0\ndozivo_wait_seconds_bucket{le=\"0.1\"} 0\n"
            "dozivo_wait_seconds_bucket{le=\"1\"} 0\ndozivo_wait_seconds_bucket{le=\"+Inf\"} 0\n"
            "dozivo_wait_seconds_sum 0\ndozivo_wait_seconds_count 0\n");
  // The 0.005 bucket gets 2 ms and -1 ms, making 2. The 0.1 bucket adds 100 ms (on the bound) and
  // 50 ms, making 4. The 1 bucket stays at 4. The sum 0.002+0.1+0.05+3 is 3.152, so the negative
  // duration adds nothing to it.
  for (auto d : {milliseconds(2), milliseconds(100), milliseconds(50), milliseconds(3000), milliseconds(-1)})
    h.observe(d);
  // The label text read here goes before le in every bucket and inside the braces of sum and
  // count.
  const tHistogramSample s = h.read(metricLabels({{"kind", "rtsp"}}));
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 4}));
  EXPECT_EQ(s.count, 5u);
  EXPECT_DOUBLE_EQ(s.sum, 3.152);
  EXPECT_EQ(prometheusText({{"dozivo_wait_seconds", "Wait.", "histogram", {}, {s}}}),
            "# HELP dozivo_wait_seconds Wait.\n# TYPE dozivo_wait_seconds histogram\n"
            "dozivo_wait_seconds_bucket{kind=\"rtsp\",le=\"0.005\"} 2\n"
            "dozivo_wait_seconds_bucket{kind=\"rtsp\",le=\"0.1\"} 4\n"
            "dozivo_wait_seconds_bucket{kind=\"rtsp\",le=\"1\"} 4\n"
            "dozivo_wait_seconds_bucket{kind=\"rtsp\",le=\"+Inf\"} 5\n"
            "dozivo_wait_seconds_sum{kind=\"rtsp\"} 3.152\n"
            "dozivo_wait_seconds_count{kind=\"rtsp\"} 5\n");
}

TEST(WebText, LoginThrottleBacksOffPerAddressAndStaysBounded) {
  using C = tLoginThrottle::tClock;
  tLoginThrottle t;
  const auto t0 = C::time_point{} + std::chrono::hours(1);
  // The first kFree attempts from one address wait nothing.
  for (int i = 0; i < tLoginThrottle::kFree; ++i) {
    EXPECT_EQ(t.wait("a", t0), C::duration::zero());
    t.attempt("a", t0);
  }
  // Once kFree attempts are used up, the wait is 1 s. One more attempt raises it to 2 s, and
  // another address is unaffected.
  EXPECT_EQ(t.wait("a", t0), std::chrono::seconds(1));
  EXPECT_EQ(t.wait("b", t0), C::duration::zero());  // per address
  t.attempt("a", t0);
  EXPECT_EQ(t.wait("a", t0), std::chrono::seconds(2));
  // The check's failure restarts the delay without counting again.
  t.failed("a", t0 + std::chrono::seconds(1));
  EXPECT_EQ(t.wait("a", t0 + std::chrono::seconds(1)), std::chrono::seconds(2));
  // Twenty more attempts push the delay to kMaxDelay and no higher.
  for (int i = 0; i < 20; ++i) t.attempt("a", t0);
  EXPECT_EQ(t.wait("a", t0), tLoginThrottle::kMaxDelay);
  // Two seconds past kWindow, the address's record has expired: no wait and no attempts.
  EXPECT_EQ(t.wait("a", t0 + tLoginThrottle::kWindow + std::chrono::seconds(2)), C::duration::zero());
  EXPECT_EQ(t.attempts("a", t0 + tLoginThrottle::kWindow + std::chrono::seconds(2)), 0);
  EXPECT_FALSE(t.trusted("a", t0));
  // A success clears the wait and the count, and trusts the address up to and including kTrust
  // after it, but not one second beyond.
  t.succeeded("a", t0);
  EXPECT_EQ(t.wait("a", t0), C::duration::zero());
  EXPECT_EQ(t.attempts("a", t0), 0);
  EXPECT_TRUE(t.trusted("a", t0 + tLoginThrottle::kTrust));
  EXPECT_FALSE(t.trusted("a", t0 + tLoginThrottle::kTrust + std::chrono::seconds(1)));
  EXPECT_FALSE(t.trusted("b", t0));

  // Attempts from kMaxAddresses plus 10 addresses at rising times leave exactly kMaxAddresses
  // entries.
  for (size_t i = 0; i < tLoginThrottle::kMaxAddresses + 10; ++i)
    t.attempt("10.0." + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(t.size(), tLoginThrottle::kMaxAddresses);
  // Filling the table with successes evicts the oldest address and keeps the newest.
  for (size_t i = 0; i < tLoginThrottle::kMaxAddresses + 10; ++i)
    t.succeeded("10.1." + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_FALSE(t.trusted("10.1.0", t0));  // the oldest went
  EXPECT_TRUE(t.trusted("10.1." + std::to_string(tLoginThrottle::kMaxAddresses + 9), t0));
}

// Logins are counted per host: an IPv6 host holds a whole /64.
TEST(WebText, LoginKeyGroupsAnIpv6HostsNetwork) {
  // IPv4 stays as is, and a mapped IPv4 address becomes plain IPv4. IPv6 keeps its first 64 bits,
  // written compressed with ::/64, so ::1 gives ::/64. Text that is not an address is used
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(loginKey(in), key) << in;
}

// The console's keys: loopback on 8080 unless asked otherwise; a port out of
// range or a bind address that is not IPv4 text stops the start.
TEST(WebConfig, ConsoleKeys) {
  // Each case reads a [Dozivo] section through the tWebConfig block alone.
  auto parse = [](const std::string& text) {
    tIniFile f;
    f.loadText("[Dozivo]\n" + text + "\n");
    return readConfig(f, {configBlock<tWebConfig>()}).get<tWebConfig>();
  };
  EXPECT_EQ(parse("").ConsolePort, 8080);
  EXPECT_EQ(parse("").ConsoleBind, "127.0.0.1");
  EXPECT_EQ(parse("ConsolePort=0").ConsolePort, 0);
  EXPECT_EQ(parse("ConsoleBind=").ConsoleBind, "");  // every address
  EXPECT_EQ(parse("ConsoleBind=10.0.0.7").ConsoleBind, "10.0.0.7");
  // A port outside 0 to 65535 or not a number, and a bind address that is a name or IPv6, make
  // readConfig throw.
  for (const char* bad :
       {"ConsolePort=70000", "ConsolePort=-1", "ConsolePort=web", "ConsoleBind=localhost", "ConsoleBind=::1"})
    EXPECT_THROW(parse(bad), tIniError) << bad;
  // The defaults print as both keys, in this order, on adjacent lines.
  EXPECT_NE(printConfig(tConfig{}, {configBlock<tWebConfig>()}).find("ConsolePort=8080\nConsoleBind=127.0.0.1\n"),
            std::string::npos);
}

TEST(WebText, NodeFormRules) {
  using tForm = std::map<std::string, std::string>;
  const tForm good{{"name", " 东区NVS "}, {"ip", "10.0.0.5"}, {"port", "16688"},
                   {"user", "admin"},     {"pass", "pw"},     {"type", "1"}};
  tWebNode n;
  std::string pass;
  // The name is trimmed. The password comes back through the separate out-parameter, not in the
  // node.
  ASSERT_EQ(parseNodeForm(good, n, pass), "");
  EXPECT_EQ(n.name, "东区NVS");
  EXPECT_EQ(n.ip, "10.0.0.5");
  EXPECT_EQ(n.port, 16688u);
  EXPECT_EQ(n.user, "admin");
  EXPECT_EQ(n.type, 1);
  EXPECT_EQ(pass, "pw");

  tForm noName = good;
  noName.erase("name");
  ASSERT_EQ(parseNodeForm(noName, n, pass), "");
  // With no name key, the address becomes the name.
  EXPECT_EQ(n.name, "10.0.0.5");  // the address names an unnamed node

  struct {
    const char* key;
    std::string value;
    const char* message;
  } bad[] = {
      {"ip", "", "IP地址不正确(只支持IPv4)。"},
      {"ip", "10.0.0", "IP地址不正确(只支持IPv4)。"},
      {"ip", "10.0.0.256", "IP地址不正确(只支持IPv4)。"},
      {"ip", "10.0.0.05", "IP地址不正确(只支持IPv4)。"},
      {"ip", "::1", "IP地址不正确(只支持IPv4)。"},
      {"ip", "1.2.3.4.5", "IP地址不正确(只支持IPv4)。"},
      {"ip", "1..2.3", "IP地址不正确(只支持IPv4)。"},
      {"ip", "a.b.c.d", "IP地址不正确(只支持IPv4)。"},
      {"port", "0", "端口不正确(1-65535)。"},
      {"port", "65536", "端口不正确(1-65535)。"},
      {"port", "80x", "端口不正确(1-65535)。"},
      {"port", "", "端口不正确(1-65535)。"},
      {"port", "-1", "端口不正确(1-65535)。"},
      {"port", "99999999999999999999", "端口不正确(1-65535)。"},
      {"name", std::string(51, 'a'), "名称过长或含有非法字符。"},
      {"name", "a\nb", "名称过长或含有非法字符。"},
      {"name", "\xff\xfe", "名称过长或含有非法字符。"},
      {"user", std::string(21, 'u'), "用户名过长或含有非法字符。"},
      {"pass", std::string(21, 'p'), "密码过长或含有非法字符。"},
      {"pass", std::string("a\0b", 3), "密码过长或含有非法字符。"},
      {"type", "2", "服务器类型不正确。"},
      {"type", "", "服务器类型不正确。"},
  };
  // Each case replaces one field of the good form and expects that exact message. IPv4 must be
  // four dotted decimals from 0 to 255 without leading zeros. Port must be digits from 1 to 65535.
  // Type must be 0 or 1.
  for (const auto& c : bad) {
    tForm f = good;
    f[c.key] = c.value;
    EXPECT_EQ(parseNodeForm(f, n, pass), c.message) << c.key << "=" << c.value;
  }
  // Limits at their edge are fine.
  tForm edge = good;
  // At the limits, everything is accepted: a 50-byte name, 20-byte user and password, port 65535.
  edge["name"] = std::string(50, 'a');
  edge["user"] = std::string(20, 'u');
  edge["pass"] = std::string(20, 'p');
  edge["port"] = "65535";
  edge["ip"] = "255.255.255.0";
  EXPECT_EQ(parseNodeForm(edge, n, pass), "");
}

TEST(WebText, NodeListHasNoPasswordField) {
  // Input is name, ip, user, port, type, guid. The output puts port ahead of user and has no
  // password field.
  const std::string j = nodesJson({{"a\"b", "10.0.0.1", "admin", 16688, 0, "0123456789ABCDEF0123456789ABCDEF"}});
  EXPECT_EQ(j,
            "{\"nodes\":[{\"name\":\"a\\\"b\",\"ip\":\"10.0.0.1\",\"port\":16688,\"user\":\"admin\",\"type\":0,"
            "\"guid\":\"0123456789ABCDEF0123456789ABCDEF\"}]}");
  EXPECT_EQ(nodesJson({}), "{\"nodes\":[]}");
}

// A refused right is named as the rights tree names it; rights the tree
// does not have get no name, and the refusal still reads as a sentence.
TEST(WebText, RightNamesAndRefusals) {
  struct tCase {
    int block, right;
    const char* name;
  };
  // Known pairs give "block - right". Unknown pairs give an empty name: a right past a block's
  // end, a block past the last, or a negative block.
  const tCase cases[] = {
      {0, 0, "系统 - 基本设置"},
      {0, 2, "系统 - 重启程序"},
      {0, 3, "系统 - 日志查看"},
      {1, 11, "摄像机 - 历史回放"},
      {5, 1, "用户管理 - 用户管理"},
      {0, 4, ""},
      {6, 0, ""},
      {-1, 0, ""},
      {1, 12, ""},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + "," + std::to_string(c.right));
    EXPECT_EQ(rightName(c.block, c.right), c.name);
    // The refusal never carries that exit phrase, and quotes the right's name in “” whenever one
    // exists.
    const std::string text = noRightText(c.block, c.right);
    EXPECT_EQ(text.find("退出程序换身份"), std::string::npos) << text;
    if (*c.name) {
      EXPECT_NE(text.find(std::string("“") + c.name + "”"), std::string::npos) << text;
    }
  }
  // The tree as the page gets it: six blocks, the restart right third in the first.
  const std::string tree = rightsTreeJson();
  // rfind with position 0 is a starts-with check. The system block leads with four rights, the
  // restart right third, and the user block closes the list.
  EXPECT_EQ(tree.rfind("[{\"name\":\"系统\",\"rights\":[\"基本设置\",\"退出程序\",\"重启程序\",\"日志查看\"]}", 0), 0u)
      << tree;
  EXPECT_NE(tree.find("{\"name\":\"用户管理\",\"rights\":[\"用户组管理\",\"用户管理\"]}]"), std::string::npos) << tree;
}

// Sessions cross a restart as text: what is written is read back; a line
// that is not well formed (short or upper-case ids, spaces in the name,
// an odd hex name, nothing) is dropped, the rest kept.
TEST(WebText, SessionsHandedOverAcrossARestart) {
  const std::string id(32, 'a'), csrf(32, '0');
  const std::vector<tHandedSession> in = {{id, csrf, "888888"}, {std::string(32, 'b'), csrf, "操作员 1"}};
  // Two sessions survive the write and read back, and a user name with a space and non-ASCII text
  // comes back intact.
  const auto out = parseHandOver(handOverText(in));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].id, std::string(32, 'b'));
  EXPECT_EQ(out[1].csrf, csrf);
  EXPECT_EQ(out[1].user, "操作员 1");

  // A line is a 32-character lower-case id, a 32-character csrf and the user as hex bytes. 3838
  // reads back as "88".
  const std::string good = id + " " + csrf + " 3838\n";
  const char* const bad[] = {
      "",
      "\n\n",
      "abc def 3838\n",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 00000000000000000000000000000000 3838\n",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 00000000000000000000000000000000 383\n",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 00000000000000000000000000000000 38 38\n",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 00000000000000000000000000000000\n",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 00000000000000000000000000000000 zz\n",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // Each bad line comes before the good one. Only the good one is kept, so a bad line does not
    // stop the reading.
    const auto got = parseHandOver(std::string(b) + good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].user, "88");
  }
  // At most 256 sessions cross.
  std::vector<tHandedSession> many(300, {id, csrf, "x"});
  // 300 sessions are written, but only 256 are read back.
  EXPECT_EQ(parseHandOver(handOverText(many)).size(), 256u);
}
