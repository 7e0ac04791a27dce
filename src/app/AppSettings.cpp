// The application's side of the console's system settings pages: the node
// edits (the device layer's, with what they need of the running server),
// the SIP-id table and starting the services of a server that came up
// without a node.
#include "app/App.h"
#include "app/ConsolePorts.h"
#include "console/ConsoleModel.h"
#include "core/MessageLoop.h"
#include "devices/DeviceMan.h"

void tApp::wireSettingsPages(tConsolePorts& ports) {
  ports.nodes = std::make_unique<tNodeAdminPortOf>(tNodeAdmin(fDb.get(), fDeviceMan.get(), fNvsInfo, *this));
  ports.sipIds = std::make_unique<catalog::tSipIdTable>(fDb.get(), fDeviceMan.get());
}

// Nothing changes while the server starts or stops (factive clear): the
// pool may be stopping.
bool tApp::serving() const {
  return factive;
}

bool tApp::waitsForNode() const {
  return fstageState.load() == int(dozivo::ports::tStageState::NoNode);
}

// A node taken out of the device manager leaves the console's trees.
void tApp::nodeRetired(std::shared_ptr<tNatNvsNodebase> node) {
  if (fConsole && fMainform) fMainform->postTask([this, node] { fConsole->removeNode(node); });
}

// Start services: the second stage of a server that came up without a
// node, once the device manager has one; posted like the waiting panel's
// "取消".
bool tApp::startServices() {
  if (!factive || fstageState.load() != int(dozivo::ports::tStageState::NoNode) || !fDeviceMan ||
      fDeviceMan->getcount() == 0 || !fMainform)
    return false;
  return fMainform->postTask([this] { runSecondStage("services started on the console"); });
}
