// A national-standard device for the tests of the device role: a SIP stack
// of its own on loopback that registers (answering one challenge), sends
// MESSAGEs, and answers every request 200, keeping them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gb28181/GbSipText.h"
#include "gb28181/GbStack.h"

namespace gbtest {

using namespace dozivo::gb;
using namespace std::chrono_literals;

inline constexpr const char* kServerId = "34020000002000000001";
inline constexpr const char* kDomain = "3402000000";

// Posts f to the stack's own thread and blocks the caller until that task has run, then returns
// f's result. The promise and f are captured by reference, which only holds because get() waits
// for the posted task to finish.
template <class T>
T onStack(tGbStack& s, std::function<T()> f) {
  std::promise<T> p;
  s.post([&] { p.set_value(f()); });
  return p.get_future().get();
}

// A device: its own stack, answering every request 200 and keeping them.
class tFakeDevice {
 public:
  // Port 0 lets the system choose the port. port() then reports it, and base and registerWith put
  // it in Via and Contact. A failed start is recorded as a test failure, but the object is still
  // built.
  explicit tFakeDevice(std::string id, bool tcp = false) : fid(std::move(id)), ftcp(tcp) {
    std::string why;
    tGbStack::tOptions o;
    o.bindIp = "127.0.0.1";
    o.port = 0;
    EXPECT_TRUE(fstack.start(o, why)) << why;
  }
  ~tFakeDevice() { fstack.stop(); }

  // Fills the headers every request shares: a fresh branch each time, the object's fixed From tag,
  // and a CSeq that rises by one for each request built. A REGISTER is addressed To the device
  // itself and keeps one Call-ID for the object's whole life, so a challenged REGISTER and its
  // retry share it. Every other method gets a new Call-ID.
  tGbRequestText base(const std::string& method) {
    tGbRequestText r;
    r.method = method;
    r.transport = ftcp ? "TCP" : "UDP";
    r.uri = std::string("sip:") + kServerId + "@" + kDomain;
    r.viaHost = "127.0.0.1:" + std::to_string(fstack.port());
    r.branch = sipToken();
    r.fromUri = "sip:" + fid + "@" + kDomain;
    r.fromTag = ftag;
    r.toUri = method == "REGISTER" ? r.fromUri : r.uri;
    r.callId = method == "REGISTER" ? fcallId : sipToken(20);
    r.cseq = ++fcseq;
    return r;
  }
  // One request, its final status (and the response).
  int send(uint16_t to, const tGbRequestText& r, tGbMessage* out = nullptr) {
    std::promise<std::pair<int, tGbMessage>> p;
    // request runs on the stack's thread. Its callback fills the promise with the final status and
    // a copy of the response, or an empty message when none came. If request refuses at once, the
    // status is 0.
    fstack.post([&] {
      std::string w;
      const bool ok = fstack.request(
          tGbPeer{"127.0.0.1", to, ftcp}, sipRequestText(r),
          [&](int st, const tGbMessage* m, const std::string&) {
            p.set_value({st, m ? *m : tGbMessage{}});
          },
          w);
      if (!ok) p.set_value({0, {}});
    });
    auto f = p.get_future();
    // After 10 seconds with no answer, -1 is returned, and out is left untouched.
    if (f.wait_for(10s) != std::future_status::ready) return -1;
    auto [st, m] = f.get();
    if (out) *out = m;
    return st;
  }
  // REGISTER, answering one challenge with pass.
  int registerWith(uint16_t to, const std::string& pass, uint32_t expires = 3600, tGbMessage* out = nullptr) {
    auto r = base("REGISTER");
    r.expires = expires;
    r.contact = "sip:" + fid + "@127.0.0.1:" + std::to_string(fstack.port());
    tGbMessage m;
    int st = send(to, r, &m);
    if (st != 401) {
      if (out) *out = m;
      return st;
    }
    std::string why;
    const auto c = parseGbChallenge(m.challenge, why);
    EXPECT_TRUE(c) << why;
    if (!c) return -2;
    EXPECT_EQ(c->realm, kDomain);
    EXPECT_EQ(c->qop, "auth");
    r = base("REGISTER");
    r.expires = expires;
    r.contact = "sip:" + fid + "@127.0.0.1:" + std::to_string(fstack.port());
    r.authHeader = "Authorization";
    r.authValue = gbAuthorization(*c, fid, pass, "REGISTER", r.uri, sipToken(8));
    return send(to, r, out);
  }
  int message(uint16_t to, const std::string& body) {
    auto r = base("MESSAGE");
    r.contentType = "Application/MANSCDP+xml";
    r.body = body;
    return send(to, r);
  }
  // A MANSCDP Notify keep-alive naming this device, always with SN 1.
  std::string keepalive() {
    return "<?xml version=\"1.0\"?>\r\n<Notify><CmdType>Keepalive</CmdType><SN>1</SN><DeviceID>" + fid +
           "</DeviceID><Status>OK</Status></Notify>";
  }
  // Returns a copy taken under the lock, because the stack's thread appends while the test reads.
  std::vector<tGbMessage> received() {
    std::lock_guard g(fmu);
    return fgot;
  }
  const std::string fid;
  const bool ftcp;

 private:
  std::mutex fmu;
  std::vector<tGbMessage> fgot;
  // Each incoming request is stored first and only then answered 200 OK. So when a sender sees
  // 200, the message is already in fgot. Members are initialised in declaration order, so fmu and
  // fgot exist before this stack is built.
  tGbStack fstack{[this](uint64_t id, const tGbPeer&, const tGbMessage& m) {
                    {
                      std::lock_guard g(fmu);
                      fgot.push_back(m);
                    }
                    fstack.respond(id, 200, "OK");
                  },
                  [](const std::string&) {}};
  // ftag and fcallId are fixed for each object. fcseq starts at 0, so the first request carries
  // CSeq 1.
  std::string ftag = sipToken(8), fcallId = sipToken(20);
  uint32_t fcseq = 0;
};

}  // namespace gbtest
