// The catalog this server shares with superior platforms, as plain data:
// offered by the module that publishes it (the SIP cascade's catalog), read
// by every cascade flavour, so that all of them share the same tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dozivo::ports {

struct tSharedCamera {
  std::string vdid;
  std::string name;  // UTF-8
  bool online = true;
};

struct tSharedRegion {
  std::string name;  // UTF-8
  // The local catalog's cell id (the console's regions and groups); -1 for
  // a region of a node's own catalog.
  int32_t cell = -1;
  std::vector<tSharedCamera> cameras;
  std::vector<tSharedRegion> regions;  // at most the catalog's depth limit deep
};

class tSharedCatalogPort {
 public:
  virtual ~tSharedCatalogPort() = default;
  // Any thread: the roots of the published catalog (the local one, or each
  // node's), with every camera whose channel exists.
  virtual std::vector<tSharedRegion> sharedCatalog() const = 0;
};

}  // namespace dozivo::ports
