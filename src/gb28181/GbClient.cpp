#include "gb28181/GbClient.h"

#include <algorithm>
#include <ctime>

#include "core/LogText.h"

namespace dozivo::gb {

namespace {
constexpr uint32_t kFirstBackoff = 10, kMaxBackoff = 300;
}

tGbClient::tGbClient(tGbStack& stack, tGbPlatform row, std::string localIp, tStateFn onState)
    : fstack(stack),
      frow(std::move(row)),
      fpeer{frow.ip, frow.port, frow.transport == tGbTransport::Tcp},
      flocalIp(std::move(localIp)),
      fonState(std::move(onState)),
      fcallId(sipToken(20)),
      ftag(sipToken(10)),
      frefresh(stack.io()),
      fkeep(stack.io()),
      fstopTimer(stack.io()) {
  fstatus.index = frow.index;
  fstatus.name = frow.name;
  fstatus.platformId = frow.platformId;
  fstatus.address = fpeer.text();
}

std::string tGbClient::uri() const {
  return "sip:" + frow.platformId + "@" + frow.domain;
}

std::string tGbClient::via() const {
  return flocalIp + ":" + std::to_string(fstack.port());
}

void tGbClient::setState(const std::string& line, bool warn) {
  fstatus.state = line;
  if (fonState) fonState(fstatus, warn);
}

void tGbClient::start() {
  setState("registering with " + frow.platformId + " at " + fpeer.text(), false);
  registerNow();
}

void tGbClient::sendRegister(uint32_t expires, bool withAuth,
                             const std::function<void(int, const tGbMessage*, const std::string&)>& done) {
  tGbRequestText r;
  r.method = "REGISTER";
  r.uri = uri();
  r.transport = fpeer.tcp ? "TCP" : "UDP";
  r.viaHost = via();
  r.branch = sipToken(16);
  r.fromUri = "sip:" + frow.deviceId + "@" + frow.domain;
  r.fromTag = ftag;
  r.toUri = r.fromUri;
  r.callId = fcallId;
  r.cseq = ++fcseq;
  r.contact = contactUri();
  r.expires = expires;
  if (withAuth && fchallenge) {
    r.authHeader = fchallenge->proxy ? "Proxy-Authorization" : "Authorization";
    r.authValue = gbAuthorization(*fchallenge, frow.deviceId, frow.pass, "REGISTER", r.uri, sipToken(16));
  }
  std::string why;
  // A copy goes with the request: a request that is not sent hears of it here.
  if (!fstack.request(fpeer, sipRequestText(r), done, why)) done(0, nullptr, why);
}

void tGbClient::registerNow() {
  frefresh.cancel();
  std::weak_ptr<tGbClient> self = weak_from_this();
  sendRegister(frow.expires, fchallenge.has_value(), [self](int st, const tGbMessage* m, const std::string& why) {
    if (auto c = self.lock()) c->registered(st, m, why, 0);
  });
}

// round: 0 for the first answer, 1 after we answered a challenge in it.
void tGbClient::registered(int status, const tGbMessage* m, const std::string& why, int round) {
  if (fstopping) return;
  std::weak_ptr<tGbClient> self = weak_from_this();
  if (status == 0) return refused("no answer from " + frow.platformId + " at " + fpeer.text() + ": " + why);
  if ((status == 401 || status == 407) && m) {
    std::string cwhy;
    auto ch = parseGbChallenge(m->challenge, cwhy);
    if (!ch)
      return refused(std::to_string(status) + " from " + frow.platformId +
                     " with an unusable challenge: " + logEscape(cwhy, 64));
    ch->proxy = status == 407;
    // A second challenge after our answer: the password is not the one the
    // platform has (a new nonce alone would come as stale=true).
    if (round >= 1)
      return refused(std::to_string(status) + " " + logEscape(m->reason, 64) + " from " + frow.platformId +
                     ": wrong password?");
    fchallenge = ch;
    sendRegister(frow.expires, true, [self](int st, const tGbMessage* mm, const std::string& w) {
      if (auto c = self.lock()) c->registered(st, mm, w, 1);
    });
    return;
  }
  if (status == 403 && m)
    return refused("403 " + logEscape(m->reason, 64) + " from " + frow.platformId + ": wrong password?");
  if (status < 200 || status >= 300 || !m)
    return refused(std::to_string(status) + " " + (m ? logEscape(m->reason, 64) : "") + " from " + frow.platformId);
  const uint32_t granted = m->expires.value_or(frow.expires);
  if (granted == 0) return refused("200 from " + frow.platformId + " granted no time (Expires 0)");
  fbackoff = 0;
  const bool was = fstatus.registered;
  fstatus.registered = true;
  fstatus.expires = granted;
  fstatus.keepaliveMisses = 0;
  setState(std::string(was ? "registration refreshed with " : "registered with ") + frow.platformId + " (expires " +
               std::to_string(granted) + " s)",
           false);
  frefresh.expires_after(std::chrono::seconds(std::max<uint64_t>(uint64_t(granted) * 2 / 3, 1)));
  frefresh.async_wait([self](const boost::system::error_code& ec) {
    if (auto c = self.lock(); c && !ec) c->registerNow();
  });
  if (!was) {
    fkeep.expires_after(std::chrono::seconds(frow.keepalive));
    fkeep.async_wait([self](const boost::system::error_code& ec) {
      if (auto c = self.lock(); c && !ec) c->keepalive();
    });
  }
}

void tGbClient::refused(const std::string& line) {
  fstatus.registered = false;
  fstatus.expires = 0;
  fkeep.cancel();
  fbackoff = fbackoff == 0 ? kFirstBackoff : std::min(fbackoff * 2, kMaxBackoff);
  setState(line + "; next try in " + std::to_string(fbackoff) + " s", true);
  fchallenge.reset();
  std::weak_ptr<tGbClient> self = weak_from_this();
  frefresh.expires_after(std::chrono::seconds(fbackoff));
  frefresh.async_wait([self](const boost::system::error_code& ec) {
    if (auto c = self.lock(); c && !ec) c->registerNow();
  });
}

void tGbClient::keepalive() {
  if (fstopping || !fstatus.registered) return;
  std::weak_ptr<tGbClient> self = weak_from_this();
  fkeep.expires_after(std::chrono::seconds(frow.keepalive));
  fkeep.async_wait([self](const boost::system::error_code& ec) {
    if (auto c = self.lock(); c && !ec) c->keepalive();
  });
  const tGbRequestText r = manscdpMessage(gbKeepalive(nextSn(), frow.deviceId, frow.charset));
  std::string why;
  const bool sent = fstack.request(
      fpeer, sipRequestText(r),
      [self](int st, const tGbMessage* m, const std::string& w) {
        auto c = self.lock();
        if (!c || c->fstopping || !c->fstatus.registered) return;
        if (st >= 200 && st < 300) {
          const bool again = c->fstatus.keepaliveMisses > 0;
          c->fstatus.keepaliveMisses = 0;
          c->fstatus.lastKeepalive = std::time(nullptr);
          if (again) c->setState("keep-alive answered again by " + c->frow.platformId, false);
          if (c->fonKeepalive) c->fonKeepalive(c->fstatus);
          return;
        }
        ++c->fstatus.keepaliveMisses;
        const std::string what = st ? std::to_string(st) + " " + (m ? logEscape(m->reason, 64) : "") : w;
        if (c->fstatus.keepaliveMisses < c->frow.missCount) {
          c->setState("keep-alive " + std::to_string(c->fstatus.keepaliveMisses) + " of " +
                          std::to_string(c->frow.missCount) + " unanswered by " + c->frow.platformId + " (" + what +
                          ")",
                      true);
          return;
        }
        c->fstatus.registered = false;
        c->fstatus.expires = 0;
        c->fkeep.cancel();
        c->setState("keep-alive unanswered " + std::to_string(c->fstatus.keepaliveMisses) + " times by " +
                        c->frow.platformId + ": registering again",
                    true);
        c->fstatus.keepaliveMisses = 0;
        c->registerNow();
      },
      why);
  if (!sent) setState("keep-alive not sent to " + frow.platformId + ": " + why, true);
}

// A MESSAGE with a MANSCDP document to the platform, in its character set.
tGbRequestText tGbClient::manscdpMessage(const std::string& utf8Doc) const {
  tGbRequestText r;
  r.method = "MESSAGE";
  r.uri = uri();
  r.transport = fpeer.tcp ? "TCP" : "UDP";
  r.viaHost = via();
  r.branch = sipToken(16);
  r.fromUri = "sip:" + frow.deviceId + "@" + frow.domain;
  r.fromTag = sipToken(10);
  r.toUri = uri();
  r.callId = sipToken(20);
  r.cseq = 1;
  r.contentType = "Application/MANSCDP+xml";
  r.body = gbBodyBytes(utf8Doc, frow.charset);
  return r;
}

void tGbClient::sendMessage(const std::string& utf8Doc, const std::string& what) {
  const tGbRequestText r = manscdpMessage(utf8Doc);
  std::weak_ptr<tGbClient> self = weak_from_this();
  std::string why;
  const bool sent = fstack.request(
      fpeer, sipRequestText(r),
      [self, what](int st, const tGbMessage* m, const std::string& w) {
        auto c = self.lock();
        if (!c || (st >= 200 && st < 300)) return;
        c->setState(what + " not taken by " + c->frow.platformId + ": " +
                        (st ? std::to_string(st) + " " + (m ? logEscape(m->reason, 64) : "") : w),
                    true);
      },
      why);
  if (!sent) setState(what + " not sent to " + frow.platformId + ": " + why, true);
}

std::string tGbClient::contactUri() const {
  return "sip:" + frow.deviceId + "@" + via();
}

void tGbClient::sendNotify(tGbDialog& d, const std::string& headers, const std::string& utf8Doc,
                           const std::string& what, const std::function<void(int status)>& done) {
  tGbRequestText r;
  r.method = "NOTIFY";
  r.uri = uri();
  r.transport = fpeer.tcp ? "TCP" : "UDP";
  r.viaHost = via();
  r.branch = sipToken(16);
  r.fromUri = "sip:" + frow.deviceId + "@" + frow.domain;
  r.fromTag = d.ourTag;
  r.toUri = uri();
  r.toTag = d.peerTag;
  r.callId = d.callId;
  r.cseq = ++d.cseq;
  r.contact = contactUri();
  r.extraHeaders = headers;
  if (!utf8Doc.empty()) {
    r.contentType = "Application/MANSCDP+xml";
    r.body = gbBodyBytes(utf8Doc, frow.charset);
  }
  std::weak_ptr<tGbClient> self = weak_from_this();
  std::string why;
  const bool sent = fstack.request(
      fpeer, sipRequestText(r),
      [self, what, done](int st, const tGbMessage* m, const std::string& w) {
        auto c = self.lock();
        if (!c) return;
        if (st < 200 || st >= 300)
          c->setState(what + " not taken by " + c->frow.platformId + ": " +
                          (st ? std::to_string(st) + " " + (m ? logEscape(m->reason, 64) : "") : w),
                      true);
        if (done) done(st);
      },
      why);
  if (!sent) {
    setState(what + " not sent to " + frow.platformId + ": " + why, true);
    // Heard after this call, like an answer.
    if (done) fstack.post([done] { done(0); });
  }
}

void tGbClient::stop(std::function<void()> done) {
  fstopping = true;
  frefresh.cancel();
  fkeep.cancel();
  if (!fstatus.registered) {
    done();
    return;
  }
  auto once = std::make_shared<std::function<void()>>(std::move(done));
  const auto finish = [once] {
    if (*once) {
      auto f = std::move(*once);
      *once = nullptr;
      f();
    }
  };
  fstopTimer.expires_after(std::chrono::seconds(2));
  fstopTimer.async_wait([finish](const boost::system::error_code&) { finish(); });
  std::weak_ptr<tGbClient> self = weak_from_this();
  sendRegister(0, fchallenge.has_value(), [self, finish](int st, const tGbMessage* m, const std::string&) {
    auto c = self.lock();
    if (c && (st == 401 || st == 407) && m) {
      std::string why;
      if (auto ch = parseGbChallenge(m->challenge, why)) {
        ch->proxy = st == 407;
        c->fchallenge = ch;
        c->sendRegister(0, true, [finish](int, const tGbMessage*, const std::string&) { finish(); });
        return;
      }
    }
    if (c) {
      c->fstatus.registered = false;
      c->setState("unregistered from " + c->frow.platformId, false);
    }
    finish();
  });
}

}  // namespace dozivo::gb
