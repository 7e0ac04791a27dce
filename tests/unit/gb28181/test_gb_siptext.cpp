// The SIP texts without a stack: TCP framing at every split point and its
// limits, the digest challenge and answer (RFC 2617's own example), and
// the request text we send read back by libosip2's parser.
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include "gb28181/GbSipText.h"

using namespace dozivo::gb;

namespace {
const std::string kMsg1 =
    "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP 1.2.3.4:5060;branch=z9hG4bK1\r\nContent-Length: 5\r\n\r\nhello";
const std::string kMsg2 = "SIP/2.0 200 OK\r\nl: 0\r\n\r\n";
}  // namespace

TEST(GbSipText, FramerCutsAStreamAtEverySplit) {
  const std::string stream = "\r\n" + kMsg1 + "\r\n\r\n" + kMsg2 + kMsg1;
  for (size_t a = 0; a <= stream.size(); ++a) {
    tGbSipFramer f;
    std::vector<std::string> out;
    std::string why;
    ASSERT_TRUE(f.feed(std::string_view(stream).substr(0, a), out, why)) << why;
    ASSERT_TRUE(f.feed(std::string_view(stream).substr(a), out, why)) << why;
    ASSERT_EQ(out.size(), 3u) << a;
    EXPECT_EQ(out[0], kMsg1);
    EXPECT_EQ(out[1], kMsg2);
    EXPECT_EQ(out[2], kMsg1);
    EXPECT_EQ(f.buffered(), 0u);
  }
}

TEST(GbSipText, FramerRefusesUnboundedOrUnframedInput) {
  const std::string cases[] = {
      "MESSAGE sip:a@b SIP/2.0\r\nVia: x\r\n\r\nbody",                              // no Content-Length
      "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: abc\r\n\r\n",                     // not a number
      "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",  // two values
      "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 900000\r\n\r\n",                  // too large
      "MESSAGE sip:a@b SIP/2.0\r\nX: " + std::string(9000, 'a'),                    // endless headers
  };
  for (const std::string& c : cases) {
    tGbSipFramer f;
    std::vector<std::string> out;
    std::string why;
    EXPECT_FALSE(f.feed(c, out, why)) << c.substr(0, 60);
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(f.feed(kMsg2, out, why));  // broken for good
  }
}

TEST(GbSipText, DigestAnswerFollowsRfc2617) {
  std::string why;
  auto c = parseGbChallenge(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
      why);
  ASSERT_TRUE(c) << why;
  EXPECT_EQ(c->qop, "auth");
  const std::string v = gbAuthorization(*c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
  EXPECT_NE(v.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << v;
  EXPECT_NE(v.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
  EXPECT_NE(v.find("nc=00000001"), std::string::npos);
  // A stored HA1 gives the same answer.
  const std::string ha1 = "{939e7578ed9e3c518a452acee763bce9}";
  EXPECT_EQ(gbAuthorization(*c, "Mufasa", ha1, "GET", "/dir/index.html", "0a4f113b"), v);
  // Without qop (RFC 2069 form): no cnonce, no nc.
  auto plain = parseGbChallenge("Digest realm=\"3402000000\",nonce=\"abc\",algorithm=MD5", why);
  ASSERT_TRUE(plain) << why;
  const std::string p = gbAuthorization(*plain, "34020000001320000001", "12345678", "REGISTER",
                                        "sip:34020000002000000001@3402000000", "x");
  EXPECT_EQ(p.find("cnonce"), std::string::npos);
}

TEST(GbSipText, ChallengesWeCannotAnswerAreRefused) {
  for (const char* v : {"Basic realm=\"x\"", "Digest realm=\"x\"", "Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256",
                        "Digest realm=\"x\", nonce=\"n\", qop=\"auth-int\"", "Digest realm=\"x\", nonce=\"n"}) {
    std::string why;
    EXPECT_FALSE(parseGbChallenge(v, why)) << v;
    EXPECT_FALSE(why.empty());
  }
}

TEST(GbSipText, RequestTextIsReadBackByTheParser) {
  parser_init();
  tGbRequestText r;
  r.method = "REGISTER";
  r.uri = "sip:34020000002000000001@3402000000";
  r.viaHost = "127.0.0.1:5070";
  r.branch = sipToken();
  r.fromUri = "sip:34020000001320000001@3402000000";
  r.fromTag = sipToken(10);
  r.toUri = r.fromUri;
  r.callId = sipToken(20);
  r.cseq = 3;
  r.contact = "sip:34020000001320000001@127.0.0.1:5070";
  r.expires = 3600;
  r.contentType = "Application/MANSCDP+xml";
  r.body = "<Query/>";
  const std::string text = sipRequestText(r);
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  ASSERT_EQ(osip_message_parse(m, text.data(), text.size()), 0) << text;
  EXPECT_STREQ(m->sip_method, "REGISTER");
  EXPECT_STREQ(m->cseq->number, "3");
  EXPECT_STREQ(m->from->url->username, "34020000001320000001");
  osip_body_t* b = nullptr;
  ASSERT_GE(osip_message_get_body(m, 0, &b), 0);
  EXPECT_EQ(std::string(b->body, b->length), "<Query/>");
  osip_message_free(m);
  EXPECT_EQ(sipToken(16).size(), 16u);
  EXPECT_NE(sipToken(), sipToken());
}

TEST(GbSipText, EventHeaderOfASubscription) {
  parser_init();
  struct Case {
    const char* value;
    bool ok;
    const char* package;
    const char* id;
  };
  const Case cases[] = {
      {"Catalog", true, "Catalog", ""},
      {"Catalog;id=3177", true, "Catalog", "3177"},
      {" Catalog ; id = 12 ", true, "Catalog", "12"},
      {"presence", true, "presence", ""},
      {"Catalog;expires=5;id=a.b-c_d", true, "Catalog", "a.b-c_d"},
      {"", false, "", ""},
      {"Catalog;id=12\r\nX-Evil: 1", false, "", ""},
      {"Catalog;id=<script>", false, "", ""},
      {"Cat alog", false, "", ""},
      {"Catalog;id=123456789012345678901234567890123", false, "", ""},  // 33 characters
  };
  for (const Case& c : cases) {
    const auto e = parseGbEvent(c.value);
    EXPECT_EQ(e.has_value(), c.ok) << c.value;
    if (!e) continue;
    EXPECT_EQ(e->package, c.package);
    EXPECT_EQ(e->id, c.id);
  }
}

TEST(GbSipText, NotifyInADialogReadsBack) {
  parser_init();
  tGbRequestText r;
  r.method = "NOTIFY";
  r.uri = "sip:34020000002000000001@3402000000";
  r.viaHost = "10.0.0.2:5070";
  r.branch = "abc";
  r.fromUri = "sip:34020000001180000001@3402000000";
  r.fromTag = "ours";
  r.toUri = r.uri;
  r.toTag = "theirs";
  r.callId = "sub-1";
  r.cseq = 3;
  r.extraHeaders = "Event: Catalog;id=7\r\nSubscription-State: active;expires=600\r\n";
  r.contentType = "Application/MANSCDP+xml";
  r.body = "<Notify/>";
  const std::string text = sipRequestText(r);
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  ASSERT_EQ(osip_message_parse(m, text.data(), text.size()), 0) << text;
  osip_generic_param_t* tag = nullptr;
  ASSERT_EQ(osip_to_get_tag(m->to, &tag), 0);
  EXPECT_STREQ(tag->gvalue, "theirs");
  osip_header_t* h = nullptr;
  ASSERT_GE(osip_message_header_get_byname(m, "subscription-state", 0, &h), 0);
  EXPECT_STREQ(h->hvalue, "active;expires=600");
  h = nullptr;
  ASSERT_GE(osip_message_header_get_byname(m, "event", 0, &h), 0);
  EXPECT_STREQ(h->hvalue, "Catalog;id=7");
  EXPECT_STREQ(m->cseq->number, "3");
  osip_message_free(m);
}
