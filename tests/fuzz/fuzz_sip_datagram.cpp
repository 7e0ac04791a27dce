// Fuzz target of the SIP wire layer and a platform client's receive path:
// the datagram split, classification, header and XML readers, the digest
// answer and the replies built from whatever arrived. Checks: nothing reads
// beyond the datagram, a split message is consistent with its bytes, and
// the client survives any datagram from its platform.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "sip/RIZurClient.h"
#include "sip/SipText.h"

using namespace dozivo::sip;

namespace {

class tNullLink : public tSipLink {
 public:
  bool start(tOnDatagram) override { return true; }
  bool send(std::string_view b) override {
    if (b.empty() || b.size() > 2 * kMaxDatagram + 4096) std::abort();
    return true;
  }
  void rebuildThen(std::function<void(bool)> then) override { then(true); }
  void stop() override {}
};

tRIZurClient& client() {
  static std::unique_ptr<tRIZurClient> c = [] {
    tSipPlatform row;
    row.name = "fuzz";
    row.ip = "127.0.0.1";
    row.sipId = "34020000002000000002";
    row.user = "34020000002000000001";
    row.pass = "12345678";
    tSipEnv env;
    env.localIp = "127.0.0.1";
    env.clientSipId = "34020000002000000001";
    env.nowMs = [] { return int64_t(0); };
    auto p = std::make_unique<tRIZurClient>(row, 0, env, std::make_unique<tNullLink>());
    p->start();
    return p;
  }();
  return *c;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxDatagram) return 0;
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  tSipMessage m;
  if (splitDatagram(d, m) == tSplit::ok) {
    check(m.head.size() >= 2 && m.head.compare(m.head.size() - 2, 2, "\r\n") == 0);
    check(m.head.size() + 2 + m.body.size() <= size);
    check(d.substr(m.head.size() + 2, m.body.size()) == m.body);
    m.srcIp = "127.0.0.1";
    (void)classify(m.head);
    check(methodOf(m.head).size() <= 32);
    for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq", "Expires", "WWW-Authenticate"}) {
      check(getHeader(m.head, h).size() <= 2 * m.head.size() + 8);
      (void)getHeaderx(m.head, h);
    }
    const int st = GetStatus(m.head);
    check(st == -1 || (st >= 100 && st <= 699));
    (void)statusPhrase(m.head);
    (void)getitemkey(m.body, "Variable");
    (void)getValue("nonce", getHeader(m.head, "WWW-Authenticate"));
    tDigestInput in;
    in.head = m.head;
    in.method = "REGISTER";
    in.uri = "sip:a@b";
    in.user = "u";
    in.password = "p";
    (void)GetAuthorization(in);
    in.status = 407;
    (void)GetAuthorization(in);
    (void)layoutReply(m, "200 OK", "1", m.body);
    (void)layoutAlarmSubReply(m, "200 OK", "1");
    const tSessionHead s = tSessionHead::fromInvite(m, "2");
    (void)layoutSessionReply(m, s, "200 OK", "");
  }
  client().DealNatdata(d, "127.0.0.1", 5060);
  return 0;
}
