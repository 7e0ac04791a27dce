// The system settings pages' view of what the server is configured with:
// the downstream nodes, the decoder rows and the settings row. Offered by
// the device layer (devices/NodeAdmin.h holds the rows and the rules).
//
// Threads: every call runs on the console's worker thread (database calls
// may take a while), never on its io thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devices/NodeAdmin.h"

namespace dozivo::ports {

class tNodeAdminPort {
 public:
  virtual ~tNodeAdminPort() = default;
  // The downstream nodes (no passwords); nullopt when the database cannot
  // be read.
  virtual std::optional<std::vector<tNodeEntry>> listNodes() = 0;
  // Stores a new node (node.guid: the one its login test reported) and
  // starts it when the running server can take it.
  virtual tAdminOutcome addNode(const tNodeEntry& node, const std::string& pass) = 0;
  // A node chosen by its GUID (compact text): new address, user and
  // password (empty: kept), delete, clear its stored device tree.
  virtual tAdminOutcome editNode(const tNodeEntry& node, const std::string& pass) = 0;
  virtual tAdminOutcome deleteNode(const std::string& guid) = 0;
  virtual tAdminOutcome clearNodeTree(const std::string& guid) = 0;
  // The decoder rows and adding some (stored only).
  virtual std::optional<std::vector<tDecoderEntry>> listDecoders() = 0;
  virtual tAdminOutcome addDecoders(const std::vector<tDecoderEntry>& decoders, const std::string& pass) = 0;
  // The settings row (nullopt when it cannot be read) and writing it (used
  // from the next start).
  virtual std::optional<tSystemEntry> getSystem() = 0;
  virtual tAdminOutcome setSystem(const tSystemEntry& sys) = 0;
};

}  // namespace dozivo::ports
