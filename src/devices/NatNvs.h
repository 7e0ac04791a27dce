// Downstream NVS session (kind 7), its devices (kind 6) and alarm hosts
// (kind 3 with inputs 1 and outputs 2), and the wire forms of the device
// tree and the state reports.
//
// An alarm host's inputs and outputs keep the last reported state byte in an atomic, so any thread reads it without a
// lock.
//
// Threads: every downstream message of a session is handled on the
// completion worker of its command connection, one at a time. The tree
// (devices and alarm hosts) is built once per run, completely, and then
// published as an immutable snapshot; readers on any thread take the
// snapshot and never see a half-built tree. A second tree is refused, so
// channels that viewers, maps or decoder links hold stay valid.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/ReplayRecords.h"
#include "devices/NatDevPort.h"
#include "devices/VdNode.h"

class tNatNvs;

// ---------------------------------------------------------------------------
// Wire forms (pure; no nodes involved)
// ---------------------------------------------------------------------------

// Limits that protect memory against lying counts.
inline constexpr uint32_t cnMaxChannelsPerDev = 1024;
inline constexpr uint32_t cnMaxSensorPoints = 1024;

struct tTreeSensorPoint {
  char fname[32] = {};
  uint8_t fstate = 0;
};
struct tTreeSensor {
  tRDDevSensor info{};
  std::vector<tTreeSensorPoint> inputs, outputs;
  std::vector<trayinfo> trays;  // one per input
};
struct tTreeDevice {
  tNatDevInfo info{};
  std::vector<tRDNatDevPort> ports;
};
struct tDevTree {
  bool currentLayout = true;
  std::vector<tTreeDevice> devices;
  std::vector<tTreeSensor> sensors;
};

// The GUIDs a tree brings (its devices, then its alarm hosts), in order.
std::vector<tGUID> treeIdentities(const tDevTree& t);
// A GUID that a list holds twice (the first one repeated), if any.
std::optional<tGUID> repeatedGuid(const std::vector<tGUID>& guids);

// Parses the device-tree message (the bytes after the command record). Every
// count is checked against the bytes present before anything is allocated.
// False with a reason on a short, lying or oversized message.
bool parseDevTree(const uint8_t* p, size_t n, tDevTree& out, std::string& why);
// Writes the current layout (the reply to a client's tree request).
void writeDevTree(const tDevTree& t, std::vector<uint8_t>& out);

// A state message: one device description and its channels (only guid,
// fstate, cammers and flost, fport are used).
struct tStateReport {
  tNatDevInfo dev{};
  std::vector<tRDNatDevPort> ports;
};
bool parseStateReport(const uint8_t* p, size_t n, bool currentLayout, tStateReport& out, std::string& why);

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

class tNatNvsDev : public tVdNodebase {
 public:
  // Creates cammers channels (all zero) and the cell holder.
  tNatNvsDev(const tNatDevInfo& info, tNatNvs* nvs, uint32_t channels);
  ~tNatNvsDev() override;

  tNatDevInfo NatDevInfo() const;
  tGUID guid() const { return fguid; }
  size_t getportcount() const { return fportls.size(); }
  std::shared_ptr<tNatDevPort> readportbyidx(size_t i) const;
  const std::vector<std::shared_ptr<tNatDevPort>>& ports() const { return fportls; }
  const std::shared_ptr<tNatNvsDevCell>& NatNvsDevCell() const { return fNatNvsDevCell; }
  tNatNvs* nvs() const;
  int32_t State() const;

  void dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) override;
  void DVMRemoteCam(const tRemoteCtrl& cmd);
  // DVM_RemoteStateChanged (89): applies the report; false when ignored.
  bool UpdateDevState(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n);

  // Client requests for a channel (live video lands with the fan-out).
  bool NatDeviceAddClientDev(const tRemoteCtrl& cmd, tConnRef viewer);
  // Replays (devices/Replay.cpp): a client's DVM_PlayHis for channel
  // cmd.fport (false when out of range); file replays always on channel 0.
  bool NatPlayAddClient(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef conn);
  std::shared_ptr<tReplayViewer> NatDeviceAddClientDevReplay(const tVDPlayFileinfo& file, const tRemoteCtrl& cmd,
                                                             tReplayRequester up);
  std::shared_ptr<tReplayViewer> NatDeviceAddClientDevPlayHis(const tVDPlayFileinfox& found, const tRemoteCtrl& cmd,
                                                              tReplayRequester up);

 private:
  const tGUID fguid;
  mutable std::mutex fstateLock;  // fState, tmUpdate, fNatDevInfo
  int32_t fState = -1;            // none applied yet
  double tmUpdate = 0;
  tNatDevInfo fNatDevInfo{};
  std::vector<std::shared_ptr<tNatDevPort>> fportls;  // fixed at creation
  std::shared_ptr<tNatNvsDevCell> fNatNvsDevCell;
};

// Alarm input / output of an alarm host, addressed as (host GUID, index);
// fstate holds the last reported state sub-code (15-18 inputs, 19/20 outputs).
class tSensorIN : public tVdNodebase {
 public:
  tSensorIN(tVdNodebase* host, const tTreeSensorPoint& p, int32_t port, const trayinfo& ray);
  std::string name() const { return fieldText(fname); }
  char fname[32] = {};
  std::atomic<uint8_t> fstate{0};
  const int32_t fport;
  std::vector<trayinfo> frays;
};
class tSensorOut : public tVdNodebase {
 public:
  tSensorOut(tVdNodebase* host, const tTreeSensorPoint& p, int32_t port);
  std::string name() const { return fieldText(fname); }
  char fname[32] = {};
  std::atomic<uint8_t> fstate{0};
  const int32_t fport;
};
class tdevsensor : public tVdNodebase {
 public:
  tdevsensor(tNatNvs* nvs, const tTreeSensor& s);
  std::shared_ptr<tSensorIN> GetSensorIN(int32_t i) const;
  std::shared_ptr<tSensorOut> GetSensorOut(int32_t i) const;
  // A state report (DVM_RemoteInfo) from downstream: stores the input's or
  // output's new state when the index exists and always passes the record
  // on to the console. The clients got it before (the carrier broadcasts).
  // Runs on the carrier's completion worker; the state bytes are atomic, so
  // the console reads them from the loop thread without a lock.
  void dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) override;
  bool DVMRemoteSensor(const tRemoteCtrl& cmd);
  bool DVMRemoteSensorOut(const tRemoteCtrl& cmd);
  const tRDDevSensor fRDDevSensor;
  std::vector<std::shared_ptr<tSensorIN>> fins;    // fixed at creation
  std::vector<std::shared_ptr<tSensorOut>> fouts;  // fixed at creation
};

class tNatNvs : public tNatNvsNodebase {
 public:
  explicit tNatNvs(tVdNodebase* owner);
  ~tNatNvs() override;

  struct tTree {
    std::vector<std::shared_ptr<tNatNvsDev>> devs;
    std::vector<std::shared_ptr<tdevsensor>> sensors;
  };
  // The published tree (empty until one arrived); never null.
  std::shared_ptr<const tTree> tree() const;
  bool LoadCamOver() const { return fLoadCamOver; }
  bool treeLoaded() const;

  size_t GetDevCount() const { return tree()->devs.size(); }
  std::shared_ptr<tNatNvsDev> GetNatDevInfobyID(size_t i) const;
  size_t GetSensorcount() const { return tree()->sensors.size(); }
  std::shared_ptr<tdevsensor> Getdevsensor(size_t i) const;
  std::shared_ptr<tNatNvsDev> getdev(const tGUID& g) const;

  std::shared_ptr<tVdNodebase> findchildguid(const tGUID& g) const override;
  std::shared_ptr<tVdNodebase> findnvsnode(const tRemoteCtrl& cmd) const override;

  void dealcallcmddata(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                       tConnRef conn) override;
  void dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) override;
  void DVMUserloginBack(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) override;
  void DVMDVLoadNvs(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) override;
  void DVMDVLoadNvsCell(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) override;
  std::vector<uint8_t> getNatinfo(const tRemoteCtrl& cmd) const override;
  std::vector<uint8_t> getNatCell(const tRemoteCtrl& cmd) const;
  void getnatinfoWEB(tRemoteCtrl& cmd, std::vector<uint8_t>& buf) const override;
  bool isLoaded() const override;

  // Builds the tree from the stored copy; the result becomes fLoadCamOver.
  bool GetDevFromDB();
  bool SaveDevtoDB();
  bool ClearDevDB();

  // DVM_RemoteRequestState (88) reply from downstream.
  void UpdateDevState(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n);
  // A client's DVM_RemoteRequestState addressed to this session.
  void SetNatState(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len);

  // Sets fLoadCamOver (addNvsNode).
  void setLoadCamOver(bool v) { fLoadCamOver = v; }

 protected:
  // One GUID once: publishes t unless one of its GUIDs is already in the
  // device tree (another node or its tree) or listed twice in it; the
  // refusal is logged and shown on the console, and the first holder's
  // tree stays as it is. `from` says where the tree came from, for the log.
  bool adoptTree(const tDevTree& t, const char* from);
  // After the tree: request the cells, or tell the console it is complete.
  void afterTree();

 private:
  // Publishes a tree once; false (and nothing changed) when one exists.
  bool publish(std::shared_ptr<const tTree> t);
  std::shared_ptr<const tTree> build(const tDevTree& t);
  bool wantsCells() const;
  void askCellsIfMissing();

  std::atomic<bool> fLoadCamOver{false};
  std::atomic<bool> fcellsLoaded{false};
  std::atomic<bool> ftreeRefusedReported{false};
  mutable std::mutex ftreeLock;
  std::shared_ptr<const tTree> ftree;
  bool ftreeSet = false;
};
