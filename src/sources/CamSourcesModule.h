// The standard cameras (RTSP, ONVIF) as a module of the process: the rows
// of VDCamSource become top-level nodes of the device tree (tCamNode) in
// the "camera sources" service, right after the device manager's own rows;
// the console edits them live through ports::tCamSourcesPort (no restart);
// PTZ commands for cameras with an ONVIF address run on the module's own
// worker thread (the ONVIF client waits for the device).
//
// Shut-down: every pull stops before the device manager (step 4, rank 0),
// the PTZ worker is joined and the nodes released before the device tree
// goes (step 6, rank 0).
//
// Threads: the port's calls run on the console's worker thread; nodes are
// added and removed under fmu (never held while calling into a node or the
// device manager's lists for long); tick and metrics read a copy of the list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ports/CamSourcesPort.h"
#include "ports/Module.h"
#include "sources/CamNode.h"
#include "sources/CamSourcesConfig.h"

namespace dozivo {

class tCamSourcesModule final : public tModule, public ports::tCamSourcesPort {
 public:
  static tConfigBlockKind configBlock() { return ::configBlock<tCamSourcesConfig>(); }

  tCamSourcesModule();
  ~tCamSourcesModule() override;

  void registerIn(tModuleContext& r) override;

  // --- ports::tCamSourcesPort ---
  std::optional<std::vector<ports::tCamSourceEntry>> listCams() override;
  ports::tCamOutcome addCam(const ports::tCamSourceEntry& e, const std::string& pass) override;
  ports::tCamOutcome editCam(const ports::tCamSourceEntry& e, const std::string& pass, bool clearPass) override;
  ports::tCamOutcome deleteCam(const std::string& guid) override;
  ports::tCamOutcome testCam(const ports::tCamSourceEntry& e, const std::string& pass) override;
  std::vector<ports::tOnvifFound> searchOnvif(const std::string& iface, int waitMs, std::string& error) override;
  ports::tOnvifUris onvifStreams(const std::string& address, const std::string& user, const std::string& pass) override;

  // The running camera nodes (tests, status).
  std::vector<std::shared_ptr<sources::tCamNode>> nodes() const;
  // Reads the rows and adds their nodes ("camera sources" service).
  void loadAll();
  // Stops every pull (shut-down).
  void stopAll();

 private:
  sources::tCamEnv camEnv();
  // A node for the row joins the device tree; null when its tree was refused.
  std::shared_ptr<sources::tCamNode> addNode(const sources::tCamSourceRow& row);
  // Takes the node of that device out of the tree (and the console's).
  void retireNode(const tGUID& device);
  std::shared_ptr<sources::tCamNode> nodeOf(const tGUID& device) const;
  bool serving() const;
  void runPtz(const std::shared_ptr<sources::tCamNode>& node, uint8_t type, uint8_t sub, uint8_t data);
  void ptzLoop();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  tCamSourcesConfig fcfg;
  std::atomic<bool> fstarted{false};  // the service ran: live edits join the tree

  mutable std::mutex fmu;
  std::vector<std::shared_ptr<sources::tCamNode>> fnodes;

  // PTZ worker: one thread, a bounded queue of commands.
  std::mutex fptzMu;
  std::condition_variable fptzCv;
  std::deque<std::function<void()>> fptzQueue;
  bool fptzStop = false;
  std::thread fptzThread;
};

}  // namespace dozivo
