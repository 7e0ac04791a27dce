// RTSP Digest authentication with real players: ffmpeg/ffprobe and
// GStreamer against the real server and simulator, users made in the
// database before the start.
#include <unistd.h>

#include <cstring>
#include <regex>

#include "RtspHarness.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Digest.h"
#include "core/UserMan.h"

using namespace rtsptest;

namespace {

const std::string kAuthIni = "RtspAuth=1\nRtspAuthExempt=\nDefaultPassword=pw1\n";

// A group with exactly these rights and a user in it.
void addUser(const DozivoServer& s, const std::string& name, const std::string& pass,
             const std::vector<std::pair<int, int>>& rights) {
  tClientDb db(s.dbFile(), "127.0.0.1");
  tuser u(db, "pw1", 1000);
  std::vector<tVDUserGroup> gs(1);
  gs[0].fid = -1;
  setFieldText(gs[0].fname, "g-" + name);
  std::memset(gs[0].fright, '0', sizeof gs[0].fright);
  for (auto [b, r] : rights) gs[0].fright[b * 20 + r] = '1';
  ASSERT_TRUE(u.savegroups(gs));
  std::vector<tVDUser> us(1);
  us[0].fid = -1;
  setFieldText(us[0].fname, name);
  setFieldText(us[0].fpass, pass);
  us[0].fGroupID = gs[0].fid;
  ASSERT_TRUE(u.saveUsers(us));
}

std::string withUser(const std::string& url, const std::string& userinfo) {
  return "rtsp://" + userinfo + "@" + url.substr(std::strlen("rtsp://"));
}

ToolRun ffprobe(const std::string& url) {
  return runTool({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                  "-of", "csv=p=0", url},
                 20s);
}

// The nonce of a 401 reply.
std::string nonceOf(const std::string& reply) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex(R"re(algorithm=MD5, nonce="([0-9a-f]+)")re"))) return m[1];
  return "";
}

std::string md5Answer(const std::string& user, const std::string& pass, const std::string& nonce,
                      const std::string& method, const std::string& uri) {
  const std::string ha1 = digestHa1(tDigestAlgo::Md5, user, kDigestRealm, pass);
  return "Authorization: Digest username=\"" + user + "\", realm=\"Dozivo\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + digestResponse(tDigestAlgo::Md5, ha1, nonce, "00000001", "0a4f113b", "auth", method, uri) +
         "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\"\r\n";
}

}  // namespace

TEST(RtspAuth, PlayersNeedCredentialsAndTheLiveRight) {
  Running r(16, kAuthIni);
  addUser(*r.srv, "op", "oppw", {{1, 10}});
  addUser(*r.srv, "nolive", "nlpw", {{1, 11}});
  ASSERT_TRUE(r.start()) << r.srv->log() << r.srv->err();
  const std::string url = r.srv->url(vdid(0));

  struct tCase {
    const char* what;
    std::string userinfo;  // "" none
    const char* want;      // in ffprobe's errors; "" success
  };
  const tCase cases[] = {
      {"no credentials", "", "401 Unauthorized"},
      {"wrong password", "op:guess", "401 Unauthorized"},
      {"unknown user", "eve:oppw", "401 Unauthorized"},
      {"without the live right", "nolive:nlpw", "403 Forbidden"},
      {"right password", "op:oppw", ""},
  };
  for (const auto& c : cases) {
    const ToolRun t = ffprobe(c.userinfo.empty() ? url : withUser(url, c.userinfo));
    if (*c.want == 0) {
      EXPECT_EQ(t.rc, 0) << c.what << "\n" << t.err;
      EXPECT_NE(t.out.find("h264"), std::string::npos) << c.what << "\n" << t.out;
    } else {
      EXPECT_NE(t.rc, 0) << c.what;
      EXPECT_NE(t.err.find(c.want), std::string::npos) << c.what << "\n" << t.err;
    }
  }
  // ffmpeg decodes over TCP and UDP; every request of its connection
  // (SETUP, PLAY, keep-alives) carries its answer.
  for (const char* transport : {"tcp", "udp"}) {
    const ToolRun t = runTool(ffmpegDecode(withUser(url, "op:oppw"), transport, 2), 30s);
    EXPECT_EQ(t.rc, 0) << transport << "\n" << t.err;
    EXPECT_GT(framesOf(t.err), 10) << transport << "\n" << t.err;
  }
  // GStreamer answers without qop (the RFC 2069 form) and plays.
  if (access("/usr/bin/gst-launch-1.0", X_OK) == 0) {
    // The pipeline's EOS means the sink got its 30 buffers. After it the
    // player stops reading; on a loaded machine the server may cut the
    // stalled connection before gst-launch's PAUSE/TEARDOWN goes out, which
    // fails the exit status without saying anything about the login.
    const ToolRun ok = runTool({"/usr/bin/gst-launch-1.0", "rtspsrc", "location=" + withUser(url, "op:oppw"),
                                "protocols=tcp", "!", "fakesink", "num-buffers=30"},
                               30s);
    const bool eos = (ok.out + ok.err).find("Got EOS from element \"pipeline0\"") != std::string::npos;
    EXPECT_TRUE(ok.rc == 0 || eos) << ok.out << ok.err;
    EXPECT_EQ((ok.out + ok.err).find("Unauthorized"), std::string::npos) << ok.out << ok.err;
    const ToolRun bad = runTool({"/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + withUser(url, "op:nope"),
                                 "protocols=tcp", "!", "fakesink", "num-buffers=30"},
                                30s);
    EXPECT_NE(bad.rc, 0);
    EXPECT_NE((bad.out + bad.err).find("Unauthorized"), std::string::npos) << bad.out << bad.err;
  } else {
    ADD_FAILURE() << "gst-launch-1.0 is not installed (scripts/install-deps.sh test)";
  }
  const std::string log = r.srv->log();
  EXPECT_NE(log.find("user \"op\" logged in"), std::string::npos);
  EXPECT_NE(log.find("user \"op\" refused: wrong password"), std::string::npos);
  EXPECT_NE(log.find("user \"nolive\" refused: no "), std::string::npos);
  // HA1 values are secrets: never in the log.
  EXPECT_EQ(log.find(digestHa1(tDigestAlgo::Md5, "op", kDigestRealm, "oppw")), std::string::npos);
}

TEST(RtspAuth, ExemptAddressesPlayWithoutCredentials) {
  // The default exemption is the loopback range.
  Running r(16, "RtspAuth=1\nDefaultPassword=pw1\n");
  ASSERT_TRUE(r.start()) << r.srv->log() << r.srv->err();
  const ToolRun t = ffprobe(r.srv->url(vdid(0)));
  EXPECT_EQ(t.rc, 0) << t.err;
  EXPECT_NE(t.out.find("h264"), std::string::npos) << t.out;
}

TEST(RtspAuth, RepeatedFailuresTripTheSharedBackoff) {
  Running r(16, kAuthIni);
  addUser(*r.srv, "op", "oppw", {{1, 10}});
  ASSERT_TRUE(r.start()) << r.srv->log() << r.srv->err();
  const std::string url = r.srv->url(vdid(0));
  RawRtsp c;
  ASSERT_TRUE(c.connect(r.srv->rtspPort));
  const std::string n = nonceOf(c.request("DESCRIBE", url));
  ASSERT_FALSE(n.empty());
  EXPECT_NE(c.request("DESCRIBE", url, md5Answer("op", "oppw", n, "DESCRIBE", url)).find("200 OK"), std::string::npos);
  std::string last;
  int tries = 0;
  while (tries < 40 && last.find("503") == std::string::npos) {
    last = c.request("DESCRIBE", url, md5Answer("op", "guess" + std::to_string(tries), n, "DESCRIBE", url));
    ++tries;
  }
  EXPECT_NE(last.find("RTSP/1.0 503 Service Unavailable"), std::string::npos) << last;
  EXPECT_GT(tries, 3);
  // Refused without a check now, the right password included.
  EXPECT_NE(c.request("DESCRIBE", url, md5Answer("op", "oppw", n, "DESCRIBE", url)).find("503"), std::string::npos);
  EXPECT_TRUE(r.srv->waitLog("logins refused for a while", 5s));
  // The client port shares the count: its login from this address is refused too.
  const ToolRun client = runTool(
      {binPath("dozivo-client"), "--port", std::to_string(r.srv->port), "--user", "op", "--pass", "oppw", "info"}, 20s);
  EXPECT_EQ(client.rc, 1) << client.out << client.err;
  EXPECT_NE(client.err.find("login refused"), std::string::npos) << client.err;
}
