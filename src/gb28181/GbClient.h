// One national-standard platform seen from this server: registration
// (REGISTER with the digest answer, refresh at two thirds of the granted
// expiry, back-off after a refusal, unREGISTER at stop) and the keep-alive
// (MESSAGE Keepalive every interval; after the row's miss count without
// an answer the registration is made anew). Every state change and
// refusal is one log line and the status the console reads.
//
// Threads: made, used and stopped on the stack's thread; handlers hold a
// weak reference, so a client dropped by its owner is never called.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gb28181/GbRow.h"
#include "gb28181/GbSipText.h"
#include "gb28181/GbStack.h"

namespace dozivo::gb {

struct tGbClientStatus {
  int32_t index = 0;
  std::string name, platformId, address;
  bool registered = false;
  uint32_t expires = 0;  // granted seconds while registered
  std::string state;     // the last state line, e.g. "registered with … (expires 3600 s)"
  uint32_t keepaliveMisses = 0;
  int64_t lastKeepalive = 0;  // Unix seconds of the last answered keep-alive (0: none yet)
};

// A dialog the platform opened with a SUBSCRIBE: its Call-ID, the
// platform's tag and ours; cseq counts our NOTIFYs in it.
struct tGbDialog {
  std::string callId, peerTag, ourTag;
  uint32_t cseq = 0;
};

class tGbClient : public std::enable_shared_from_this<tGbClient> {
 public:
  using tStateFn = std::function<void(const tGbClientStatus& s, bool warn)>;
  tGbClient(tGbStack& stack, tGbPlatform row, std::string localIp, tStateFn onState);

  void start();
  // Called (no log line) each time the platform answers a keep-alive.
  void onKeepalive(std::function<void(const tGbClientStatus&)> f) { fonKeepalive = std::move(f); }
  // unREGISTER (answering one challenge); `done` runs once it is answered
  // or after two seconds.
  void stop(std::function<void()> done);

  const tGbPlatform& row() const { return frow; }
  const tGbPeer& peer() const { return fpeer; }
  const tGbClientStatus& status() const { return fstatus; }
  // A MESSAGE with a MANSCDP document (UTF-8, converted to the row's charset).
  void sendMessage(const std::string& utf8Doc, const std::string& what);
  uint32_t nextSn() { return ++fsn; }
  // Our Contact URI towards this platform.
  std::string contactUri() const;
  // A NOTIFY in the dialog: headers are whole lines (Event,
  // Subscription-State), the document may be empty. done hears the final
  // status (0: no answer).
  void sendNotify(tGbDialog& d, const std::string& headers, const std::string& utf8Doc, const std::string& what,
                  const std::function<void(int status)>& done);

 private:
  void sendRegister(uint32_t expires, bool withAuth,
                    const std::function<void(int, const tGbMessage*, const std::string&)>& done);
  void registerNow();
  void registered(int status, const tGbMessage* m, const std::string& why, int round);
  void refused(const std::string& line);
  void keepalive();
  void setState(const std::string& line, bool warn);
  std::string uri() const;
  tGbRequestText manscdpMessage(const std::string& utf8Doc) const;
  std::string via() const;

  tGbStack& fstack;
  tGbPlatform frow;
  tGbPeer fpeer;
  std::string flocalIp;
  tStateFn fonState;
  std::function<void(const tGbClientStatus&)> fonKeepalive;
  tGbClientStatus fstatus;
  std::string fcallId, ftag;
  uint32_t fcseq = 0, fsn = 0;
  std::optional<tGbChallenge> fchallenge;
  uint32_t fbackoff = 0;  // seconds of the last back-off (0: none yet)
  bool fstopping = false;
  boost::asio::steady_timer frefresh, fkeep, fstopTimer;
};

}  // namespace dozivo::gb
