// The names of the operator's map pictures (VDMaps), over the one database
// connection; the client service lists them, the web pages edit them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"

class tMapStore {
 public:
  explicit tMapStore(tDbConn& db) : fdb(db) {}

  void getmaps(std::vector<std::string>& list);
  void insertmap(std::string_view name);
  void renamemap(std::string_view oldName, std::string_view newName);
  void deletemap(std::string_view name);

 private:
  tDbConn& fdb;
};
