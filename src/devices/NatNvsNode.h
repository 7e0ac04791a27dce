// Cascaded server node (kind 8): a lower server of this same kind, logged
// into as a viewing client over the command connection of the top-level
// node. Its top-level nodes (NVS sessions and further cascaded servers)
// become children here; their trees, state reports and relayed commands all
// travel over that one connection; live video opens its own connections to
// the same address.
//
// The child list is bounded; children that are this server or a server above it are skipped, so a cascade that loops
// back is not nested again. A lower server's TV-wall description is handed to the tDevEnv::cascadeWall hook (the TV
// wall mirrors it).
//
// Threads: the login reply, the child list and the children's trees are
// handled on the completion worker of the top-level connection. The child
// list is accepted once per run and published as an immutable snapshot that
// lookups on any thread read without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/VdNode.h"

// The most children one child list may announce (a longer list is refused
// whole); the count field itself allows 32767.
inline constexpr uint32_t cnMaxCascadeChildren = 256;
// TV-wall description of a lower server: command record, wall, uint16 m,
// m output records; m is bounded like the wall's own outputs.
inline constexpr size_t cnCascadeWallSize = 17124;
inline constexpr size_t cnCascadeWallOutputSize = 32;
inline constexpr uint32_t cnMaxCascadeWallOutputs = 1024;

// Parses a child list (the bytes after the command record): uint16 head
// (low 15 bits the count), then count 148-byte node descriptions. False
// with a reason when the count is above the cap or the bytes do not match it.
bool parseChildList(const uint8_t* p, size_t n, std::vector<tNvsInfo>& out, std::string& why);
// The wall message of a lower server (after the command record); false with
// a reason when it is short, lying or oversized. Outputs are 32-byte records.
bool parseCascadeWall(const uint8_t* p, size_t n, std::vector<uint8_t>& wall,
                      std::vector<std::vector<uint8_t>>& outputs, std::string& why);

class tNatNvsNode : public tNatNvsNodebase {
 public:
  using tChildren = std::vector<std::shared_ptr<tNatNvsNodebase>>;
  explicit tNatNvsNode(tVdNodebase* owner);
  ~tNatNvsNode() override;

  // The children (empty until the child list arrived); never null.
  std::shared_ptr<const tChildren> children() const;
  size_t getcount() const { return children()->size(); }
  std::shared_ptr<tNatNvsNodebase> getNatNvsLs(size_t i) const;
  // True once a child list was accepted (it may have been all loops).
  bool childrenSet() const;

  std::shared_ptr<tVdNodebase> findchildguid(const tGUID& g) const override;
  std::shared_ptr<tVdNodebase> findnvsnode(const tRemoteCtrl& cmd) const override;
  void dealcallcmddata(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                       tConnRef conn) override;
  void dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) override;
  void DVMUserloginBack(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) override;
  void DVMDVLoadNvs(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) override;
  void DVMDVLoadNvsCell(const tRemoteCtrl&, const uint8_t*, int32_t, int32_t) override {}
  std::vector<uint8_t> getNatinfo(const tRemoteCtrl& cmd) const override;
  void getnatinfoWEB(tRemoteCtrl& cmd, std::vector<uint8_t>& buf) const override;
  // At least one child and every child loaded.
  bool isLoaded() const override;

  // Asks again for the trees of children that have none (a request or its
  // answer lost with an earlier connection, or a lower server that had not
  // loaded them yet). Top-level node only; run at each login.
  void askMissingTrees();
  // Link supervision beat (about once a second): while logged in and not
  // complete, asks for what is missing once per ConnectRetrySeconds.
  void retryMissing(int64_t nowMs);

 private:
  // True when g is the local GUID or the GUID of this node or a cascaded
  // node above it: such a child would make a loop.
  bool wouldLoop(const tGUID& g) const;
  // DVM_NatCode reply: the lower server's TV-wall description.
  void NatdecoeInfo(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len);

  mutable std::mutex fchildLock;
  std::shared_ptr<const tChildren> fchildren;
  bool fchildrenSet = false;
  std::atomic<int64_t> flastAsk{0};
};
