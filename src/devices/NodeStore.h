// The node rows and the stored copies of downstream trees, over the one
// database connection: tNodeStore holds VDDev (downstream nodes, cascaded
// servers and decoders as configured) and the channel names of VDDevPort;
// tTreeStore holds the last tree each NVS sent (VDNvsInfo, VDNatDevInfo,
// VDRDNatDevPort), so that a start can show it before the NVS answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DbConn.h"
#include "core/DbRows.h"
#include "core/wire/NvsRecords.h"

class tNodeStore {
 public:
  explicit tNodeStore(tDbConn& db) : fdb(db) {}

  // Rows of VDDev in id order; fid is the row key.
  std::vector<tNatLogin> GetDev();
  // Inserts the login; its fid receives the new key.
  bool addDev(tNatLogin& login);
  bool UpdateDev(const tNatLogin& login);  // row chosen by guid
  bool DelDev(const tNatLogin& login);     // row chosen by guid

  // At most `capacity` named channels of the device, in channel order.
  std::vector<tdevportInfo> getdevPortinfo(const tGUID& dev, size_t capacity);
  void setdevPortinfo(const tGUID& dev, std::string_view name, int32_t port);

 private:
  tDbConn& fdb;
};

class tTreeStore {
 public:
  explicit tTreeStore(tDbConn& db) : fdb(db) {}

  void ClearNatNvs(const tGUID& nvs);
  void ClearNatNvsDev(const tGUID& nvs);
  void ClearNatNvsDevPort(const tGUID& nvs);
  void SaveNatNvs(const tNvsInfo& info);
  void SaveNatNvsDev(const tNatDevInfo& dev, const tGUID& nvs);
  void SaveNatNvsDevPort(const tRDNatDevPort& port, const tGUID& dev, const tGUID& nvs);
  std::vector<tNvsInfo> GetNatNvs();
  std::vector<std::pair<tGUID, tNatDevInfo>> GetNatNvsDev();        // {NVS GUID, device}
  std::vector<std::pair<tGUID, tRDNatDevPort>> GetNatNvsDevPort();  // {device GUID, channel}
  // Replaces the stored copy of one NVS (description, devices, channels as
  // {device GUID, channel}) in one transaction. Logs and returns false on error.
  bool ReplaceNatNvs(const tNvsInfo& info, const std::vector<tNatDevInfo>& devs,
                     const std::vector<std::pair<tGUID, tRDNatDevPort>>& ports) noexcept;

 private:
  tDbConn& fdb;
};

// The stored downstream trees as the start-up uses them.
struct tStoredTrees {
  std::map<tGUID, tNvsInfo> fNatNvsInfoMap;
  std::map<tGUID, std::vector<tNatDevInfo>> fNatDevInfomap;    // NVS GUID -> devices
  std::map<tGUID, std::vector<tRDNatDevPort>> fNatDevPortmap;  // device GUID -> channels
};

// Reads the stored trees: every stored NVS (with an empty device list when it
// has none), its devices in table order, their channels in table order.
// Devices of an NVS that is not stored and channels of an unknown device are
// left out. Throws tDbError.
tStoredTrees LoadStoredTrees(tTreeStore& trees);
