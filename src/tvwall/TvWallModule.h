// The TV wall as a module of the process: decoder rows and cascaded walls
// become the wall service (made with the first such row), its pushed
// outputs, its services, and the wall control the linkage server drives.
#pragma once

#include <memory>

#include "ports/Module.h"
#include "ports/WallControl.h"
#include "tvwall/TvWallConfig.h"

class tTvWallService;
class tWallPush;
class tWallLinkage;
class tWallDeviceLink;
class tWallConsole;

namespace dozivo {

class tTvWallModule final : public tModule, public ports::tWallControl {
 public:
  // The module's block of Dozivo.ini.
  static tConfigBlockKind configBlock() { return ::configBlock<tTvWallConfig>(); }

  tTvWallModule();
  ~tTvWallModule() override;

  void registerIn(tModuleContext& r) override;

  // The wall service (null: the site has no decoder and no lower server).
  // Made while the "devices" service adds its rows, released in the last
  // shut-down step.
  tTvWallService* wall() const { return fwall.get(); }

  // ports::tWallControl, on decoder 0 (false / nothing without it).
  bool hasDecoder() override;
  bool setInput(int window, int input) override;
  bool show(int window, const std::string& vdid) override;
  std::vector<int32_t> monitorList() override;
  bool setSize(int window, int cols, int rows) override;
  std::vector<ports::tWallWindow> windows() override;
  bool dlpMode(int region, int mode) override;
  int cellPixelsX() const override;
  int cellPixelsY() const override;

 private:
  bool takeRow(const tNatLogin& row);
  void create();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  // The clients' wall commands and lower servers' walls, registered with
  // the device layer for the whole run (whether or not this site has a
  // wall, they are never passed on as they came); the wall is attached
  // while it exists.
  std::unique_ptr<tWallDeviceLink> fdeviceLink;
  std::unique_ptr<tWallConsole> fconsole;  // the console's view; the wall joins it when made
  std::unique_ptr<tTvWallService> fwall;
  std::unique_ptr<tWallPush> fpush;        // its pushed outputs (pool connections of kind 18)
  std::unique_ptr<tWallLinkage> flinkage;  // made with the wall, for the linkage server
};

}  // namespace dozivo
