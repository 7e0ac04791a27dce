// The SIP wire layer: every layout byte for byte, the readers, the datagram
// split and the digest (RFC 2617's own example for the qop path).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sip/SipText.h"

using namespace dozivo::sip;

namespace {

// L 10.0.0.5:5070, platform 10.0.0.9:5060, C (ours) ...01, D (platform) ...02.
tSipPieces pieces() {
  // Our address and port come first, then the platform's, then our id and the platform's id. Every
  // expected text below follows from these six values.
  return tSipPieces::make("10.0.0.5", 5070, "10.0.0.9", 5060, "34020000002000000001", "34020000002000000002");
}

// Joins head and body with the CRLF of the blank line, since each head constant ends with its last
// header's CRLF. The source is set to the platform's address and port, as a received datagram
// would carry it.
tSipMessage parsed(const std::string& head, const std::string& body = "") {
  tSipMessage m;
  const std::string d = head + "\r\n" + body;
  // The whole datagram is printed if the split fails.
  EXPECT_EQ(splitDatagram(d, m), tSplit::ok) << d;
  m.srcIp = "10.0.0.9";
  m.srcPort = 5060;
  return m;
}

// A request of the platform with three Via lines and a tagged To.
const std::string kDoHead =
    "DO sip:34020000002000000001@10.0.0.5:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bK2\r\n"
    "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK3\r\n"
    "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=f1\r\n"
    "To: <sip:34020000002000000001@10.0.0.5:5070>;tag=t1\r\n"
    "Call-ID: abc@10.0.0.9\r\n"
    "CSeq: 20 DO\r\n"
    "Expires: 90\r\n"
    "Content-Length: 0\r\n";

// An INVITE whose To has no tag; the session head built from it adds the tag "999".
const std::string kInviteHead =
    "INVITE sip:34020000001310000001@10.0.0.5:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKi\r\n"
    "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=fi\r\n"
    "To: <sip:34020000001310000001@10.0.0.5:5070>\r\n"
    "Call-ID: inv1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n";

// A BYE in the same dialog as the INVITE above (Call-ID inv1, From tag fi), whose To already
// carries tag 999.
const std::string kByeHead =
    "BYE sip:34020000001310000001@10.0.0.5:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKb\r\n"
    "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=fi\r\n"
    "To: <sip:34020000001310000001@10.0.0.5:5070>;tag=999\r\n"
    "Call-ID: inv1\r\n"
    "CSeq: 2 BYE\r\n"
    "Content-Length: 0\r\n";

// The four lines tSessionHead::block gives for that INVITE with tag 999: the INVITE's From, its To
// with the tag added, then Call-ID and User-Agent. Layouts 7 to 9 place this block right after
// Via.
const std::string kSessionBlock =
    "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=fi\r\n"
    "To: <sip:34020000001310000001@10.0.0.5:5070>;tag=999\r\n"
    "Call-ID: inv1\r\n"
    "User-Agent: RiZur\r\n";

}  // namespace

// Via and From end open so that a branch or tag can be appended. Contact carries its own CRLF, and
// the other pieces carry none.
TEST(SipPieces, PrebuiltTexts) {
  const tSipPieces p = pieces();
  EXPECT_EQ(p.Via, "Via: SIP/2.0/UDP 10.0.0.5:5070;rport;branch=z9hG4bK");
  EXPECT_EQ(p.From, "From: <sip:34020000002000000001@10.0.0.5:5070>;tag=");
  EXPECT_EQ(p.Contact, "Contact: <sip:34020000002000000001@10.0.0.5:5070>\r\n");
  EXPECT_EQ(p.URI, "sip:34020000002000000002@10.0.0.9:5060");
  EXPECT_EQ(p.Target, "<sip:34020000002000000002@10.0.0.9:5060>");
  // LocalSDP names port 2360 and closes Socket with blanks inside the tag, unlike the session body
  // of layout 8.
  EXPECT_EQ(p.LocalSDP,
            "<?xml version=\"1.0\"?>\r\n<Response>\r\n<Variable>RealMedia</Variable>\r\n<Video>H.264</Video>\r\n"
            "<Socket> 10.0.0.5 UDP 2360</ Socket >\r\n</Response>\r\n");
}

// The single id "123456" serves as the branch suffix, the From tag and the Call-ID. Max-Forwards
// 70 follows CSeq, the extra headers are inserted verbatim after it, and Content-Length is counted
// from the body.
TEST(SipLayout, L1RegisterAsExecRequestBuildsIt) {
  const std::string m = layoutRequest(pieces(), "REGISTER", pieces().Target, "", "123456", 5,
                                      "Expires: 3600\r\nUser-Agent: RiZur\r\nContent-Type: Application/DDCP\r\n", "");
  EXPECT_EQ(m,
            "REGISTER sip:34020000002000000002@10.0.0.9:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.5:5070;rport;branch=z9hG4bK123456\r\n"
            "From: <sip:34020000002000000001@10.0.0.5:5070>;tag=123456\r\n"
            "To: <sip:34020000002000000002@10.0.0.9:5060>\r\n"
            "Call-ID: 123456\r\n"
            "Contact: <sip:34020000002000000001@10.0.0.5:5070>\r\n"
            "CSeq: 5 REGISTER\r\n"
            "Max-Forwards: 70\r\n"
            "Expires: 3600\r\n"
            "User-Agent: RiZur\r\n"
            "Content-Type: Application/DDCP\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(SipLayout, L1RetryCarriesToTag) {
  // With no extra headers and a one-byte body, the To tag passed in is appended right after the
  // target.
  const std::string m = layoutRequest(pieces(), "REGISTER", pieces().Target, ";tag=77", "9", 2, "", "B");
  EXPECT_NE(m.find("\r\nTo: <sip:34020000002000000002@10.0.0.9:5060>;tag=77\r\n"), std::string::npos);
  // 22 bytes are "Content-Length: 1\r\n" (19), the blank line's CRLF (2) and the body "B" (1).
  EXPECT_EQ(m.substr(m.size() - 22), "Content-Length: 1\r\n\r\nB");
}

TEST(SipLayout, L2SubscriptionRequestSwapsFromAndTo) {
  // The Via is taken as given, with no rport and no added branch. The fourth argument goes into
  // From and the third into To, while our Contact stays.
  const std::string m = layoutSubscriptionRequest(pieces(), "NOTIFY", "SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKa",
                                                  "<sip:plat@10.0.0.9>;tag=1", "<sip:me@10.0.0.5>", "777", 3,
                                                  "Content-Type: Application/DDCP\r\n", "<x/>");
  EXPECT_EQ(m,
            "NOTIFY sip:34020000002000000002@10.0.0.9:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKa\r\n"
            "From: <sip:me@10.0.0.5>\r\n"
            "To: <sip:plat@10.0.0.9>;tag=1\r\n"
            "Call-ID: 777\r\n"
            "Contact: <sip:34020000002000000001@10.0.0.5:5070>\r\n"
            "CSeq: 3 NOTIFY\r\n"
            "Max-Forwards: 70\r\n"
            "Content-Type: Application/DDCP\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "<x/>");
}

TEST(SipLayout, L3CatalogNotifyHasBlankBeforeCrlfOfCSeqAndNoContact) {
  // The method text "NOTIFY " with its trailing blank reaches CSeq verbatim, giving "6 NOTIFY
  // \r\n", while the request line shows a single blank. There is no Contact, and Content-Type and
  // User-Agent are fixed.
  EXPECT_EQ(layoutCatalogNotify(pieces(), "NOTIFY ", "888", 6, "<a/>"),
            "NOTIFY sip:34020000002000000002@10.0.0.9:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.5:5070;rport;branch=z9hG4bK888\r\n"
            "From: <sip:34020000002000000001@10.0.0.5:5070>;tag=888\r\n"
            "To: <sip:34020000002000000002@10.0.0.9:5060>\r\n"
            "Call-ID: 888\r\n"
            "CSeq: 6 NOTIFY \r\n"
            "Max-Forwards: 70\r\n"
            "Content-Type: Application/DDCP\r\n"
            "User-Agent: RiZur\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "<a/>");
}

TEST(SipLayout, L4ReplyJoinsTwoViasDropsThirdAndAddsSecondTag) {
  // kDoHead brings three Via lines; the reply keeps the first two and drops the third.
  const tSipMessage req = parsed(kDoHead);
  const std::string head =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
      "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bK2\r\n"
      "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=f1\r\n"
      "To: <sip:34020000002000000001@10.0.0.5:5070>;tag=t1;tag=555\r\n"
      "Call-ID: abc@10.0.0.9\r\n"
      "CSeq: 20 DO\r\n";
  // The reply's To keeps the request's tag t1 and adds ";tag=555", so two tags appear. A non-empty
  // body adds a lower-case "Content-type" line, while an empty one gives only Content-Length: 0.
  EXPECT_EQ(layoutReply(req, "200 OK", "555", "<R/>"),
            head + "Content-type: Application/DDCP\r\nContent-Length: 4\r\n\r\n<R/>");
  EXPECT_EQ(layoutReply(req, "200 OK", "555", ""), head + "Content-Length: 0\r\n\r\n");
}

TEST(SipLayout, L5AlarmSubReplyEchoesExpiresWithoutBlank) {
  const tSipMessage req = parsed(kDoHead);
  // The request's Expires value 90 is echoed with no blank after the colon, and Content-type is
  // present even with a zero length.
  EXPECT_EQ(layoutAlarmSubReply(req, "200 OK", "6"),
            "SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bK2\r\n"
            "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=f1\r\n"
            "To: <sip:34020000002000000001@10.0.0.5:5070>;tag=t1;tag=6\r\n"
            "Call-ID: abc@10.0.0.9\r\n"
            "CSeq: 20 DO\r\n"
            "Expires:90\r\n"
            "Content-type: Application/DDCP\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(SipLayout, L6SdpReplyWithoutBlanksAfterColons) {
  const tSipMessage req = parsed(kInviteHead);
  // Via, From, To, Call-ID and CSeq are written with no blank after the colon. Via gains
  // ";received=" with the source address set by parsed, the body is always LocalSDP, and 141 is
  // that body's length.
  EXPECT_EQ(layoutSdpReply(pieces(), req, "200 OK"),
            "SIP/2.0 200 OK\r\n"
            "Via:SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKi;received=10.0.0.9\r\n"
            "From:<sip:34020000002000000002@10.0.0.9:5060>;tag=fi\r\n"
            "To:<sip:34020000001310000001@10.0.0.5:5070>\r\n"
            "Call-ID:inv1\r\n"
            "CSeq:1 INVITE\r\n"
            "Contact: <sip:34020000002000000001@10.0.0.5:5070>\r\n"
            "Content-Type: Application/DDCP\r\n"
            "Content-Length: 141\r\n"
            "\r\n"
            "<?xml version=\"1.0\"?>\r\n<Response>\r\n<Variable>RealMedia</Variable>\r\n<Video>H.264</Video>\r\n"
            "<Socket> 10.0.0.5 UDP 2360</ Socket >\r\n</Response>\r\n");
}

TEST(SipLayout, L7SessionReplyHasNoContentType) {
  // The reply takes Via and CSeq from the BYE and everything between them from the session head.
  const tSessionHead s = tSessionHead::fromInvite(parsed(kInviteHead), "999");
  EXPECT_EQ(s.block(), kSessionBlock);
  const tSipMessage bye = parsed(kByeHead);
  const std::string head = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKb;received=10.0.0.9\r\n" +
                           kSessionBlock + "CSeq: 2 BYE\r\n";
  // There is no Content-Type line in either case; only Content-Length follows the body.
  EXPECT_EQ(layoutSessionReply(bye, s, "200 OK", ""), head + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(layoutSessionReply(bye, s, "200 OK", "<b/>"), head + "Content-Length: 4\r\n\r\n<b/>");
}

TEST(SipLayout, L8SessionSdpReplyNamesRtpPort) {
  const tSipMessage inv = parsed(kInviteHead);
  const tSessionHead s = tSessionHead::fromInvite(inv, "999");
  // The port argument 20002 lands in the body's Socket line next to our address. Here Via keeps
  // its blank after the colon while CSeq loses it, and 207 is the body's length.
  EXPECT_EQ(layoutSessionSdpReply(pieces(), inv, s, "200 OK", 20002),
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKi;received=10.0.0.9\r\n" + kSessionBlock +
                "CSeq:1 INVITE\r\n"
                "Contact: <sip:34020000002000000001@10.0.0.5:5070>\r\n"
                "Content-Type: Application/DDCP\r\n"
                "Content-Length: 207\r\n"
                "\r\n"
                "<?xml version=\"1.0\"?>\r\n<Response>\r\n<Variable>RealMedia</Variable>\r\n<Format>CIF</Format>\r\n"
                "<Video>H.264</Video>\r\n<Audio>G.711</Audio>\r\n<Bitrate>300</Bitrate>\r\n"
                "<Socket>10.0.0.5 UDP 20002</Socket>\r\n</Response>\r\n");
}

TEST(SipLayout, L9SessionSdpReplyWithoutBody) {
  const tSipMessage inv = parsed(kInviteHead);
  const tSessionHead s = tSessionHead::fromInvite(inv, "999");
  // This is layout 8 without the body: the same Via, block, CSeq and Contact, with Content-Type
  // kept and Content-Length 0.
  EXPECT_EQ(layoutSessionSdpReply1(pieces(), inv, s, "100 Trying"),
            "SIP/2.0 100 Trying\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKi;received=10.0.0.9\r\n" +
                kSessionBlock +
                "CSeq:1 INVITE\r\n"
                "Contact: <sip:34020000002000000001@10.0.0.5:5070>\r\n"
                "Content-Type: Application/DDCP\r\n"
                "Content-Length: 0\r\n"
                "\r\n");
}

// The body is exactly the Content-Length bytes after the blank line. Extra bytes are dropped, and
// too few give shortBody.
TEST(SipSplit, Cases) {
  struct tCase {
    std::string data;
    tSplit want;
    std::string body;
  };
  // The name Content-Length is matched with its case and only in the head. More than nine digits
  // give badContentLength, even with leading zeros as in 0000000001, while nine digits beyond the
  // data give shortBody.
  const tCase cases[] = {
      {"SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", tSplit::ok, ""},
      {"SIP/2.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", tSplit::ok, "abc"},
      {"SIP/2.0 200 OK\r\nContent-Length:   2\r\n\r\nab", tSplit::ok, "ab"},
      {"SIP/2.0 200 OK\r\nContent-Length: 0\r\n", tSplit::noBlankLine, ""},
      {"SIP/2.0 200 OK\r\nCall-ID: 1\r\n\r\n", tSplit::noContentLength, ""},  // even bodiless
      {"SIP/2.0 200 OK\r\ncontent-length: 0\r\n\r\n", tSplit::noContentLength, ""},
      {"SIP/2.0 200 OK\r\nContent-Length: 4\r\n\r\nabc", tSplit::shortBody, ""},
      {"SIP/2.0 200 OK\r\nContent-Length: 999999999\r\n\r\nabc", tSplit::shortBody, ""},
      {"SIP/2.0 200 OK\r\nContent-Length: 4294967297\r\n\r\nabc", tSplit::badContentLength, ""},
      {"SIP/2.0 200 OK\r\nContent-Length: 0000000001\r\n\r\nx", tSplit::badContentLength, ""},
      // The length is read in the head only: a body's header text is not it.
      {"SIP/2.0 200 OK\r\nCall-ID: 1\r\n\r\nContent-Length: 0", tSplit::noContentLength, ""},
  };
  for (const auto& c : cases) {
    tSipMessage m;
    EXPECT_EQ(splitDatagram(c.data, m), c.want) << c.data;
    // The body is compared only where the split succeeded.
    if (c.want == tSplit::ok) {
      EXPECT_EQ(m.body, c.body);
    }
  }
}

TEST(SipSplit, HeadEndsWithFirstCrlfOfBlankLine) {
  tSipMessage m;
  ASSERT_EQ(splitDatagram("DO x SIP/2.0\r\nContent-Length: 2\r\n\r\nhi", m), tSplit::ok);
  // m.head keeps the CRLF of the last header but not the CRLF of the blank line.
  EXPECT_EQ(m.head, "DO x SIP/2.0\r\nContent-Length: 2\r\n");
  EXPECT_FALSE(m.response);
  // classify reads the start line: a status line gives response, SUBSCRIBE, INVITE and BYE have
  // kinds of their own, and any other method is a plain request.
  EXPECT_EQ(classify(m.head), tSipKind::request);
  EXPECT_EQ(methodOf(m.head), "DO");
  EXPECT_EQ(classify("SIP/2.0 100 Trying\r\n"), tSipKind::response);
  EXPECT_EQ(classify("SUBSCRIBE sip:a SIP/2.0\r\n"), tSipKind::subscribe);
  EXPECT_EQ(classify("INVITE sip:a SIP/2.0\r\n"), tSipKind::invite);
  EXPECT_EQ(classify("BYE sip:a SIP/2.0\r\n"), tSipKind::bye);
  // Only "SIP/2.0" counts as a status line, so another version is taken for a request.
  EXPECT_EQ(classify("SIP/2.1 200 OK\r\n"), tSipKind::request);
}

TEST(SipReaders, GetHeader) {
  const std::string h = kDoHead;
  // The name must open a header line and be followed by a colon; the value is the rest of that
  // line after the blanks.
  EXPECT_EQ(getHeader(h, "Call-ID"), "abc@10.0.0.9");
  EXPECT_EQ(getHeader(h, "CSeq"), "20 DO");
  // With the three Via lines of kDoHead, the answer is the first value plus the second line whole,
  // joined by CRLF, and it stops before the third.
  EXPECT_EQ(getHeader(h, "Via"),
            "SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bK2");
  EXPECT_EQ(getHeader(h, "Missing"), "");
  // The start line is never a header line.
  EXPECT_EQ(getHeader("DO: x\r\nCSeq: 1\r\n", "DO"), "");
  // Blanks after the colon are skipped; a header at the end without CR runs to the end.
  EXPECT_EQ(getHeader("X\r\nA:    v w\r\n", "A"), "v w");
  EXPECT_EQ(getHeader("X\r\nA: tail", "A"), "tail");
  // getHeaderx stops at the first blank of the value, yet for Via it returns the same text as
  // getHeader.
  EXPECT_EQ(getHeaderx("X\r\nA: v w\r\n", "A"), "v");
  EXPECT_EQ(getHeaderx(h, "Via"), getHeader(h, "Via"));
}

TEST(SipReaders, GetItemKey) {
  // The value is the text after the opening tag up to the next '<'. A nested tag therefore cuts it
  // short, and an unterminated value runs to the end.
  EXPECT_EQ(getitemkey("<Action><Command>0402</Command></Action>", "Command"), "0402");
  EXPECT_EQ(getitemkey("<Action><Other>1</Other></Action>", "Command"), "");
  EXPECT_EQ(getitemkey("<A><B>x<C>y</C></B></A>", "B"), "x");
  EXPECT_EQ(getitemkey("<B>unterminated", "B"), "unterminated");
}

TEST(SipReaders, IntegerAtAndStatus) {
  // The position is 1-based: 3 is the first blank of "ab  42x". Blanks are skipped, then digits
  // are read up to the first non-digit.
  EXPECT_EQ(IntegerAt("ab  42x", 3), 42u);
  EXPECT_EQ(IntegerAt("abc", 2), 0u);  // no digit
  EXPECT_EQ(IntegerAt("abc", 4), 0u);  // just past the end
  // Position 0, or one more than just past the end, gives no value at all, unlike a position with
  // no digit, which gives 0. Ten digits are refused, and nine are read.
  EXPECT_FALSE(IntegerAt("abc", 5));
  EXPECT_FALSE(IntegerAt("abc", 0));
  EXPECT_FALSE(IntegerAt("1234567890", 1));
  EXPECT_EQ(IntegerAt("123456789", 1), 123456789u);

  // Only a three-digit code after the version is accepted, from 100 up to 699. Two or four digits,
  // a missing code or a request line give -1.
  EXPECT_EQ(GetStatus("SIP/2.0 401 Unauthorized\r\n"), 401);
  EXPECT_EQ(GetStatus("SIP/2.0 699 x\r\n"), 699);
  EXPECT_EQ(GetStatus("SIP/2.0 700 x\r\n"), -1);
  EXPECT_EQ(GetStatus("SIP/2.0 99 x\r\n"), -1);
  EXPECT_EQ(GetStatus("SIP/2.0 2000 x\r\n"), -1);
  EXPECT_EQ(GetStatus("SIP/2.0 \r\n"), -1);
  EXPECT_EQ(GetStatus("REGISTER sip:x SIP/2.0\r\n"), -1);
  // The phrase is the start line after the version, without its CRLF.
  EXPECT_EQ(statusPhrase("SIP/2.0 403 Forbidden\r\nVia: x\r\n"), "403 Forbidden");
}

TEST(SipReaders, GetValue) {
  // Values may be quoted or bare, and a quoted value keeps its commas, so nonce gives "n,1".
  const std::string c = "Digest realm=\"r1\", nonce=\"n,1\", opaque=op, algorithm=MD5, qop=\"auth\"";
  EXPECT_EQ(getValue("realm", c), "r1");
  EXPECT_EQ(getValue("nonce", c), "n,1");
  EXPECT_EQ(getValue("opaque", c), "op");
  EXPECT_EQ(getValue("algorithm", c), "MD5");
  EXPECT_EQ(getValue("qop", c), "auth");
  EXPECT_EQ(getValue("stale", c), "");
  // A key inside another key or a value is not it.
  EXPECT_EQ(getValue("nonce", "Digest cnonce=\"x\", nonce=\"y\""), "y");
  EXPECT_EQ(getValue("realm", "Digest nonce=\"realm=z\""), "");
  // A key with no '=' gives an empty value, and an unclosed quote runs to the end.
  EXPECT_EQ(getValue("realm", "Digest realm"), "");
  EXPECT_EQ(getValue("realm", "Digest realm=\"open"), "open");
}

TEST(SipIds, StrictlyIncreasingInTheSameMillisecondAndAcrossWrap) {
  tSipIds ids;
  static uint32_t fixed = 1000;
  // A fixed tick source makes the sequence of ids traceable.
  ids.setTickSource([] { return fixed; });
  // While the tick stays at 1000, each id is one above the last. Once the tick moves past the last
  // id, the tick itself is returned.
  EXPECT_EQ(ids.next(), 1000u);
  EXPECT_EQ(ids.next(), 1001u);
  EXPECT_EQ(ids.next(), 1002u);
  fixed = 5000;
  EXPECT_EQ(ids.next(), 5000u);
  tSipIds wrap;
  static uint32_t late = 0xFFFFFFFEu;
  wrap.setTickSource([] { return late; });
  // At the top of the 32-bit range the id wraps to 0, which still counts as later. The new tick 3
  // is later than 0, so it is used.
  EXPECT_EQ(wrap.next(), 0xFFFFFFFEu);
  EXPECT_EQ(wrap.next(), 0xFFFFFFFFu);
  EXPECT_EQ(wrap.next(), 0u);  // later than 0xFFFFFFFF in wrap-around order
  late = 3;                    // the tick wrapped too
  EXPECT_EQ(wrap.next(), 3u);
  std::set<uint32_t> seen;
  tSipIds real;
  // With the real tick, 1000 calls in a row give no repeated id.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(real.next()).second);
  }
  // CreateID gives 32 characters and differs from one call to the next.
  EXPECT_EQ(CreateID().size(), 32u);
  EXPECT_NE(CreateID(), CreateID());
}

TEST(SipDigest, Rfc2617ExampleOnTheQopPath) {
  const std::string head =
      "SIP/2.0 401 Unauthorized\r\n"
      "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
      "Content-Length: 0\r\n";
  // On the qop path the response uses the given nc and cnonce, while realm, nonce and opaque come
  // from the challenge. qop is answered as "auth" although the challenge lists auth and auth-int.
  tDigestInput in;
  in.status = 401;
  in.head = head;
  in.method = "GET";
  in.uri = "/dir/index.html";
  in.user = "Mufasa";
  in.password = "Circle Of Life";
  in.nc = "00000001";
  in.cnonce = "0a4f113b";
  // The challenge offers qop with auth, so this is true.
  EXPECT_TRUE(challengeOffersAuth(head, 401));
  // The separators differ: ", " follows the quoted fields, and a bare comma precedes qop, nc,
  // cnonce and opaque. response is the digest in hex.
  EXPECT_EQ(GetAuthorization(in),
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\",qop=auth,nc=00000001,"
            "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5,"
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");
}

TEST(SipDigest, DialectPathWithoutQop) {
  const std::string uri = "sip:34020000002000000002@10.0.0.9:5060";
  // nc and cnonce are not set in this input, yet the header carries 00000001 and 0a4f113b along
  // with qop=auth and an empty opaque, with or without algorithm=MD5 in the challenge.
  const std::string expect =
      "Authorization: Digest username=\"34020000002000000001\", realm=\"3402000000\", nonce=\"abcdef0123\", "
      "uri=\"sip:34020000002000000002@10.0.0.9:5060\",qop=auth,nc=00000001,cnonce=\"0a4f113b\", "
      "response=\"13da4f1693fd8b2edaba99bfa2082ea9\", algorithm=MD5,opaque=\"\"\r\n";
  for (const char* alg : {"", ", algorithm=MD5"}) {
    const std::string head = std::string(
                                 "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"3402000000\", "
                                 "nonce=\"abcdef0123\"") +
                             alg + "\r\nContent-Length: 0\r\n";
    tDigestInput in;
    in.head = head;
    in.method = "REGISTER";
    in.uri = uri;
    in.user = "34020000002000000001";
    in.password = "12345678";
    // No qop is offered, so this is false.
    EXPECT_FALSE(challengeOffersAuth(head, 401));
    EXPECT_EQ(GetAuthorization(in), expect) << alg;
    // The stored HA1 form gives the same answer.
    in.password = "{b50d9f3d00373738c6d7c22094ff3b0a}";
    EXPECT_EQ(GetAuthorization(in), expect);
    // 35 characters is a password, not an HA1.
    in.password = "{b50d9f3d00373738c6d7c22094ff3b0a}x";
    EXPECT_NE(GetAuthorization(in), expect);
  }
}

TEST(SipDigest, ProxyChallengeAndRefusedForms) {
  const std::string proxy =
      "SIP/2.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n\", "
      "opaque=\"o\"\r\nContent-Length: 0\r\n";
  // A 407 is answered with Proxy-Authorization, built from Proxy-Authenticate.
  tDigestInput in;
  in.status = 407;
  in.head = proxy;
  in.method = "REGISTER";
  in.uri = "sip:a@b";
  in.user = "u";
  in.password = "p";
  const std::string h = GetAuthorization(in);
  EXPECT_EQ(h.rfind("Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\"", 0), 0u) << h;
  EXPECT_NE(h.find(",opaque=\"o\"\r\n"), std::string::npos);
  // A 407 reads Proxy-Authenticate only, a 401 WWW-Authenticate only.
  in.status = 401;
  // With status 401, the proxy head has no WWW-Authenticate line, so no header is produced.
  EXPECT_EQ(GetAuthorization(in), "");
  // algorithm=md5 (lower case) and other algorithms give no header.
  for (const char* alg : {"md5", "SHA-256", "MD5-sess"}) {
    const std::string head =
        std::string("SIP/2.0 401 U\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=") + alg +
        "\r\nContent-Length: 0\r\n";
    // Only MD5 written in upper case, or no algorithm at all, is answered.
    in.head = head;
    EXPECT_EQ(GetAuthorization(in), "") << alg;
  }
  // The password never appears in the header.
  in.password = "s3cr3t-pass";
  // in.status is still 401, so this WWW-Authenticate challenge is the one read.
  in.head = "SIP/2.0 401 U\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n";
  EXPECT_EQ(GetAuthorization(in).find("s3cr3t"), std::string::npos);
}

// A datagram cut short anywhere is never taken for a message.
TEST(SipSplit, EveryTruncationIsRefused) {
  // The full message is kDoHead with its Content-Length line replaced and a five-byte body added.
  const std::string full = kDoHead.substr(0, kDoHead.find("Content-Length")) + "Content-Length: 5\r\n\r\nhello";
  tSipMessage m;
  ASSERT_EQ(splitDatagram(full, m), tSplit::ok);
  EXPECT_EQ(m.body, "hello");
  // Every prefix from empty to one byte short must be refused. A cut in the head loses the blank
  // line or the length, and a cut in the body leaves it short.
  for (size_t n = 0; n < full.size(); ++n) {
    tSipMessage part;
    EXPECT_NE(splitDatagram(std::string_view(full).substr(0, n), part), tSplit::ok) << n;
  }
}
