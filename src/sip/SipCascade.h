// The SIP cascade: one tRIZurClient per configured superior platform, in
// configuration order (the position is the client index). Owned by the
// application object; created and started by the second start-up stage,
// beaten by the application worker, destroyed at shut-down. The catalog
// push runs on a push thread of the cascade (one push at a time), joined by
// the next push and by Destroy.
//
// The catalog push (pushCatalog: the console's "推目录" through /api/sip/push) sends the documents of
// getputnodecatlog over the snapshot as NOTIFY (layout 3), 500 ms apart, with a keep-alive after documents 0, 30, 60
// and so on; keeplive pauses meanwhile. The app publishes the snapshot (tApp::fCatalog: local cells from the
// database, the nodes' catalogs) in the second stage and again at each push.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/RIZurClient.h"
#include "sip/SipDeviceLink.h"

namespace dozivo::sip {

class tSipCascade : public tSipClients {
 public:
  // Client indices 0 .. kMaxClients-1: the requester tags claimed for the
  // platforms and the media port blocks (200 ports each) they may use.
  static constexpr int kMaxClients = 64;

  explicit tSipCascade(tSipEnv env) : fenv(std::move(env)) {}
  ~tSipCascade() override { Destroy(); }
  tSipCascade(const tSipCascade&) = delete;
  tSipCascade& operator=(const tSipCascade&) = delete;

  // Owner (message loop): one client per usable row, started at once. A row
  // without a usable address or ports is logged and skipped.
  void Sipclientstart(const std::vector<tSipPlatform>& rows);
  // One more client for a row, started at once, on the lowest client index
  // no running client holds (below kMaxClients: the index names its
  // requester tag and its media ports). Null when the row is not usable or
  // every index is taken (logged).
  std::shared_ptr<tRIZurClient> startClient(const tSipPlatform& row);
  // The client of row id `index` taken out and stopped as at shut-down
  // (sessions released, receive thread joined); null when none runs.
  std::shared_ptr<tRIZurClient> stopClient(int32_t index);
  // Application worker: every client's keep-alive step.
  void SipAlive();
  // Owner: every client stopped (receive threads joined).
  void Destroy();
  // Any thread: starts the catalog push to the platform whose row id is
  // `index` (-1: every platform, one after the other) on the push thread;
  // docs builds the documents there. "" when started, else why not.
  std::string pushCatalog(int32_t index, std::function<std::vector<std::string>()> docs);
  struct tPushState {
    bool running = false;
    int32_t index = -1;  // the platform being pushed to
    size_t sent = 0, total = 0;
    std::string text;  // the last outcome
  };
  tPushState pushState() const;
  // Any thread: the client with this index (the requester tag's), or null.
  std::shared_ptr<tRIZurClient> client(int idx) const override;
  // Any thread: every client.
  std::vector<std::shared_ptr<tRIZurClient>> clients() const override;

  // Any thread.
  std::vector<tSipPlatformState> states() const;
  size_t count() const;

 private:
  tSipEnv fenv;
  mutable std::mutex fmu;  // guards the list (clients leave it by stopClient and Destroy)
  std::vector<std::shared_ptr<tRIZurClient>> fclients;
  std::mutex fstartMu;  // startClient: index choice and listing together
  // fpushMu: the push thread and its state.
  mutable std::mutex fpushMu;
  std::thread fpush;
  tPushState fpushState;
};

}  // namespace dozivo::sip
