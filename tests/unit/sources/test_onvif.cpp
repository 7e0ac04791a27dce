// The ONVIF pieces that need no peer: the UsernameToken digest against the
// published worked example, SOAP faults, ProbeMatches (also hostile ones),
// our PTZ commands as ONVIF calls, preset numbers and the stream profiles.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "sources/onvif/OnvifClient.h"
#include "sources/onvif/OnvifDiscovery.h"
#include "sources/onvif/OnvifPtz.h"
#include "sources/onvif/OnvifSoap.h"

using namespace dozivo::sources;

namespace {

// A digest is computed from a nonce, a Created time and a password, as in the WS-Security
// UsernameToken profile: Base64 of SHA-1 over the three concatenated. Fixed inputs must give a
// fixed expected digest, and the decoded nonce must re-encode to the same text.
TEST(OnvifToken, DigestMatchesTheWorkedExampleAndTheHeaderVerifies) {
  // The ONVIF programmer's guide example: nonce, Created and password as given there.
  const auto nonce = base64Decode("LKqI6G/AikKCQrN0zqZFlg==");
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 16u);
  EXPECT_EQ(passwordDigest(*nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
  EXPECT_EQ(base64Encode(*nonce), "LKqI6G/AikKCQrN0zqZFlg==");
  // Each one fails for its own reason: a length that is not a multiple of four, a character
  // outside the alphabet, too much padding, padding in the middle, padding at the start.
  for (const char* bad : {"abc", "ab!d", "a===", "ab=c", "=abc"}) EXPECT_FALSE(base64Decode(bad)) << bad;

  // A header made now carries a digest over its own nonce and Created.
  const auto when = std::chrono::system_clock::from_time_t(1284623445);  // 2010-09-16T07:50:45Z
  // The '<' in the password would break the XML if it were ever written raw, so the parse below
  // also shows it stays out.
  const std::string env = soapEnvelope("<X xmlns=\"urn:x\"/>", "admin", "pa<ss", when);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(env.c_str())) << env;
  const pugi::xml_node tok = descendantNamed(doc, "UsernameToken");
  EXPECT_STREQ(childNamed(tok, "Username").text().get(), "admin");
  EXPECT_STREQ(childNamed(tok, "Created").text().get(), "2010-09-16T07:50:45Z");
  const auto n = base64Decode(childNamed(tok, "Nonce").text().get());
  ASSERT_TRUE(n);
  // Recomputing from the header's own Nonce and Created proves those are the values the Password
  // digest was made over.
  EXPECT_EQ(childNamed(tok, "Password").text().get(), passwordDigest(*n, "2010-09-16T07:50:45Z", "pa<ss"));
  EXPECT_EQ(env.find("pa<ss"), std::string::npos) << "the password itself never travels";
  // The caller's payload is the single element under Body.
  EXPECT_EQ(localName(bodyElement(doc)), "X");
  // Without a user there is no token.
  EXPECT_EQ(soapEnvelope("<X/>", "", "p", when).find("UsernameToken"), std::string::npos);
}

// Only the fault detail that names the problem reaches the operator. A SOAP 1.2 Subcode wins over
// the Code value, with the Reason in parentheses. Nested Subcodes resolve to the deepest one. SOAP
// 1.1 faultcode and faultstring are read too, with the newline in "bad\nrequest" coming out as a
// space.
TEST(OnvifFault, CodesAndReasonsBecomeClearErrors) {
  const std::string v12 =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:ter=\"http://www.onvif.org/ver10/error\">"
      "<env:Body><env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:NotAuthorized"
      "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">Sender not authorized</env:Text>"
      "</env:Reason></env:Fault></env:Body></env:Envelope>";
  const std::string nested =
      "<s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>"
      "ter:ActionNotSupported</s:Value><s:Subcode><s:Value>ter:NoPTZ</s:Value></s:Subcode></s:Subcode></s:Code>"
      "</s:Fault></s:Body></s:Envelope>";
  const std::string v11 =
      "<s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>bad\nrequest"
      "</faultstring></s:Fault></s:Body></s:Envelope>";
  // A 5000-character Reason checks the length bound on the stored reason.
  const std::string longReason = "<s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><s:Reason><s:Text>" +
                                 std::string(5000, 'r') + "</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>";
  struct Case {
    std::string xml;
    // Anything that is not a Fault (a normal response, HTML, broken XML, an empty string) must
    // yield no fault at all.
    const char* text;  // nullptr: no fault
  } cases[] = {
      {v12, "ONVIF: GetProfiles refused: ter:NotAuthorized (Sender not authorized)"},
      {nested, "ONVIF: GetProfiles refused: ter:NoPTZ"},
      {v11, "ONVIF: GetProfiles refused: s:Client (bad request)"},
      {"<s:Envelope xmlns:s=\"x\"><s:Body><r:GetProfilesResponse xmlns:r=\"y\"/></s:Body></s:Envelope>", nullptr},
      {"<html>401</html>", nullptr},
      {"not xml at all <", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto f = parseSoapFault(c.xml);
    if (!c.text) {
      EXPECT_FALSE(f) << c.xml;
      continue;
    }
    ASSERT_TRUE(f) << c.xml;
    // The operation name is set into the fixed "ONVIF: <op> refused: " prefix.
    EXPECT_EQ(faultText("GetProfiles", *f), c.text);
  }
  const auto f = parseSoapFault(longReason);
  ASSERT_TRUE(f);
  // The 5000 characters are cut to 200.
  EXPECT_EQ(f->reason.size(), 200u);
}

// One ProbeMatch with its endpoint, space-separated XAddrs and Scopes, typed as a video
// transmitter.
std::string match(const std::string& endpoint, const std::string& xaddrs, const std::string& scopes) {
  return "<d:ProbeMatch><a:EndpointReference><a:Address>" + endpoint +
         "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>" + scopes +
         "</d:Scopes><d:XAddrs>" + xaddrs + "</d:XAddrs></d:ProbeMatch>";
}

// RelatesTo carries the id of the probe being answered, and parseProbeMatches takes only answers
// whose RelatesTo equals the id it is given.
std::string matches(const std::string& relates, const std::string& inner) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:RelatesTo>" +
         relates + "</a:RelatesTo></s:Header><s:Body><d:ProbeMatches>" + inner +
         "</d:ProbeMatches></s:Body></s:Envelope>";
}

TEST(OnvifDiscovery, ProbeMatchesAreReadMergedAndBounded) {
  const std::string id = "urn:uuid:1";
  std::vector<tOnvifDevice> out;
  // One camera: name and hardware from the scopes, https and junk addresses left out.
  ASSERT_TRUE(parseProbeMatches(
      matches(id, match("urn:uuid:cam", "http://10.0.0.5/onvif/device_service https://10.0.0.5/x ftp://y",
                        "onvif://www.onvif.org/name/Gate%20Cam%0A onvif://www.onvif.org/hardware/IPC-1")),
      id, "10.0.0.5:3702", out));
  // Only the plain http address survives out of the three XAddrs.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].endpoint, "urn:uuid:cam");
  EXPECT_EQ(out[0].xaddrs, std::vector<std::string>{"http://10.0.0.5/onvif/device_service"});
  // The name scope is percent-decoded, and the encoded newline turns into a space, giving a
  // trailing space.
  EXPECT_EQ(out[0].name, "Gate Cam ");
  EXPECT_EQ(out[0].hardware, "IPC-1");
  // from records the sender passed in, not anything read from the XML.
  EXPECT_EQ(out[0].from, "10.0.0.5:3702");
  // The same endpoint again (another interface's answer) merges its addresses.
  ASSERT_TRUE(parseProbeMatches(matches(id, match("urn:uuid:cam", "http://192.168.1.5/onvif/device_service", "")), id,
                                "192.168.1.5:3702", out));
  // Still one device, because the endpoint is the key, while its address list grows to two.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].xaddrs.size(), 2u);

  // Answers to another probe, other bodies, no XML: nothing.
  std::vector<tOnvifDevice> none;
  // A RelatesTo for another probe is refused even though the body is a valid match.
  EXPECT_FALSE(parseProbeMatches(matches("urn:uuid:other", match("urn:uuid:x", "http://a/", "")), id, "", none));
  EXPECT_FALSE(parseProbeMatches("<s:Envelope xmlns:s=\"x\"><s:Body><Hello/></s:Body></s:Envelope>", id, "", none));
  EXPECT_FALSE(parseProbeMatches("\x01\x02garbage", id, "", none));
  // Refused answers leave the output list untouched.
  EXPECT_TRUE(none.empty());

  // Hostile sizes: a datagram over the limit is not parsed at all; one
  // datagram counts at most kOnvifMaxMatches matches; long texts and long
  // lists are cut to their bounds.
  std::vector<tOnvifDevice> big;
  // A single scope of kOnvifMaxDatagram characters pushes the whole datagram over the limit, so it
  // is refused before parsing.
  EXPECT_FALSE(parseProbeMatches(matches(id, match("urn:uuid:x", "http://a/", std::string(kOnvifMaxDatagram, 's'))), id,
                                 "", big));
  std::string many;
  // There are 40 distinct endpoints in one datagram, and only kOnvifMaxMatches of them may be
  // counted.
  for (int i = 0; i < 40; ++i) many += match("urn:uuid:m" + std::to_string(i), "http://a/", "");
  EXPECT_TRUE(parseProbeMatches(matches(id, many), id, "", big));
  EXPECT_EQ(big.size(), kOnvifMaxMatches);
  std::string addrs, scopes;
  // The trailing space after each address gives 50 entries, which must be cut to kOnvifMaxAddrs.
  for (int i = 0; i < 50; ++i) addrs += "http://10.0.0." + std::to_string(i) + "/ ";
  for (int i = 0; i < 100; ++i) scopes += "onvif://www.onvif.org/x/" + std::to_string(i) + " ";
  // The name scope sits after 100 other scopes, and the name read for this device must stay empty.
  scopes += "onvif://www.onvif.org/name/" + std::string(kOnvifMaxText, 'n');
  std::vector<tOnvifDevice> lists;
  ASSERT_TRUE(parseProbeMatches(
      matches(id, match("urn:uuid:l", addrs, scopes) + match(std::string(kOnvifMaxText + 1, 'e'), "http://a/", "")), id,
      "", lists));
  ASSERT_EQ(lists.size(), 1u) << "an overlong endpoint is dropped";
  EXPECT_EQ(lists[0].xaddrs.size(), kOnvifMaxAddrs);
  EXPECT_EQ(lists[0].scopes.size(), kOnvifMaxScopes);
  EXPECT_TRUE(lists[0].name.empty());
  // The device list itself stops at its bound.
  std::vector<tOnvifDevice> full;
  // 40 datagrams of 10 distinct endpoints offer 400 devices. The return value is ignored because
  // only the final list size is checked.
  for (int d = 0; d < 40; ++d) {
    std::string m;
    for (int i = 0; i < 10; ++i) m += match("urn:uuid:" + std::to_string(d) + "-" + std::to_string(i), "http://a/", "");
    parseProbeMatches(matches(id, m), id, "", full);
  }
  EXPECT_EQ(full.size(), kOnvifMaxDevices);

  // The probe asks for video transmitters under the message id.
  const std::string probe = probeMessage("urn:uuid:abc");
  // The message id is sent back as MessageID, which answers then echo in RelatesTo.
  EXPECT_NE(probe.find("<a:MessageID>urn:uuid:abc</a:MessageID>"), std::string::npos);
  EXPECT_NE(probe.find("dn:NetworkVideoTransmitter"), std::string::npos);
}

// These are the two command-type bytes that mapPtzCommand treats as move and stop, as the cases
// show; any other type, such as 82, maps to None.
constexpr uint8_t kPtz = 144, kStop = 145;

TEST(OnvifPtzMap, OurCommandsBecomeOnvifCalls) {
  using K = tOnvifPtzKind;
  // running is the velocity already in motion. Moves and stops are merged into it per axis, so one
  // axis can change while the others keep going.
  const tOnvifVelocity idle{}, up{0, 0.5F, 0}, upLeft{-0.3F, 0.5F, 0};
  struct Case {
    const char* what;
    uint8_t type, sub;
    uint32_t data;
    tOnvifVelocity running;
    K kind;
    tOnvifVelocity after;
    int preset;
  } cases[] = {
      {"up at speed 5", kPtz, 2, 5, idle, K::Move, {0, 0.5F, 0}, 0},
      {"down at 10", kPtz, 8, 10, idle, K::Move, {0, -1, 0}, 0},
      {"left at 3", kPtz, 4, 3, idle, K::Move, {-0.3F, 0, 0}, 0},
      {"right at 1", kPtz, 6, 1, idle, K::Move, {0.1F, 0, 0}, 0},
      {"zoom in at 7", kPtz, 12, 7, idle, K::Move, {0, 0, 0.7F}, 0},
      {"zoom out at 2", kPtz, 11, 2, idle, K::Move, {0, 0, -0.2F}, 0},
      {"speed 0 is the slowest", kPtz, 2, 0, idle, K::Move, {0, 0.1F, 0}, 0},
      {"speed 99 is the fastest", kPtz, 6, 99, idle, K::Move, {1, 0, 0}, 0},
      {"left while up runs: a diagonal", kPtz, 4, 3, up, K::Move, {-0.3F, 0.5F, 0}, 0},
      {"stop of up", kStop, 2, 5, up, K::Stop, {}, 0},
      {"stop of left keeps up", kStop, 4, 5, upLeft, K::Move, {0, 0.5F, 0}, 0},
      {"stop of down while up runs: nothing", kStop, 8, 5, up, K::None, up, 0},
      {"stop all", kStop, 255, 4, upLeft, K::Stop, {}, 0},
      {"preset go 3", kPtz, 15, 3, idle, K::GotoPreset, {}, 3},
      {"preset set 7", kPtz, 17, 7, idle, K::SetPreset, {}, 7},
      {"preset 0 is none", kPtz, 15, 0, idle, K::None, {}, 0},
      {"preset list", kPtz, 21, 5, idle, K::PresetList, {}, 0},
      {"focus near", kPtz, 9, 5, idle, K::None, {}, 0},
      {"iris close", kPtz, 14, 5, idle, K::None, {}, 0},
      {"unknown sub-code", kPtz, 77, 5, idle, K::None, {}, 0},
      {"another command type", 82, 2, 5, idle, K::None, {}, 0},
  };
  for (const Case& c : cases) {
    const tOnvifPtzCall got = mapPtzCommand(c.type, c.sub, c.data, c.running);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.velocity, c.after) << c.what;
    EXPECT_EQ(got.preset, c.preset) << c.what;
  }
  // Unsupported commands such as focus come back as None with a reason naming what is missing.
  EXPECT_NE(mapPtzCommand(kPtz, 9, 5, idle).reason.find("focus"), std::string_view::npos);
}

TEST(OnvifPtzMap, PresetNumbersFindTokens) {
  // A preset's number comes from its name when the name is all digits, otherwise from the digits
  // in its token. So "8" with name "20" is preset 20, not 8, and "preset 12" is not 12 because
  // that name is not all digits and the token is "x9".
  const std::vector<tOnvifPreset> presets = {{"1", "Gate"},       {"Preset2", "Door"}, {"abc", "4"},
                                             {"x9", "preset 12"}, {"000003", "three"}, {"8", "20"}};
  struct Case {
    int n;
    const char* token;
  } cases[] = {{1, "1"}, {2, "Preset2"}, {3, "000003"}, {4, "abc"}, {9, "x9"}, {20, "8"},
               {8, ""},  {12, ""},       {5, ""},       {0, ""},    {-1, ""}};
  for (const Case& c : cases) EXPECT_EQ(presetToken(c.n, presets), c.token) << c.n;
  // A token with no digits and a non-numeric name gives number 0.
  EXPECT_EQ(presetNumber({"tok", "none"}), 0);
}

// The main profile is the largest video profile by width times height, and the sub profile is the
// next largest. JPEG and encoding-less profiles are never picked, a size tie keeps list order, and
// -1 means none.
TEST(OnvifProfiles, MainAndSubAreTheTwoLargestVideoProfiles) {
  auto p = [](const char* tok, const char* enc, int w, int h) { return tOnvifProfile{tok, tok, enc, w, h, false}; };
  struct Case {
    std::vector<tOnvifProfile> profiles;
    int main, sub;
  } cases[] = {
      {{p("a", "H264", 1920, 1080), p("b", "H264", 640, 360)}, 0, 1},
      {{p("sub", "H264", 640, 360), p("main", "H265", 2560, 1440), p("mid", "H264", 1280, 720)}, 1, 2},
      {{p("jpeg", "JPEG", 3840, 2160), p("only", "H264", 704, 576)}, 1, -1},
      {{p("a", "H264", 1280, 720), p("b", "H264", 1280, 720)}, 0, 1},
      {{p("meta", "", 0, 0)}, -1, -1},
      {{}, -1, -1},
  };
  for (const Case& c : cases) {
    // Both start at -2 so that every case proves pickStreamProfiles writes both outputs, including
    // the -1 results.
    int main = -2, sub = -2;
    pickStreamProfiles(c.profiles, main, sub);
    EXPECT_EQ(main, c.main);
    EXPECT_EQ(sub, c.sub);
  }
}

}  // namespace
