// The console's ports on the modules below the ports: the user manager,
// the device layer's node edits and recording search, behind thin adapters.
// Made with the web console, they outlive it.
#pragma once

#include <memory>

#include "devices/NodeAdmin.h"
#include "devices/PtzControl.h"
#include "devices/RecordSearch.h"
#include "ports/ConsoleUsersPort.h"
#include "ports/NodeAdminPort.h"
#include "ports/PtzPort.h"
#include "ports/RecordSearchPort.h"

class tuser;

// Console logins in the user manager's remote form (the group's rights
// with them), and the rights a user holds now. users may be null: nobody
// logs in.
class tConsoleUsers final : public dozivo::ports::tLoginPort, public dozivo::ports::tRightsPort {
 public:
  explicit tConsoleUsers(tuser* users) : fusers(users) {}
  std::optional<dozivo::ports::tConsoleUser> login(const std::string& name, const std::string& pass) override;
  std::optional<std::string> rightsNow(const std::string& name) override;

 private:
  tuser* fusers;
};

class tNodeAdminPortOf final : public dozivo::ports::tNodeAdminPort {
 public:
  explicit tNodeAdminPortOf(const tNodeAdmin& admin) : f(admin) {}
  std::optional<std::vector<tNodeEntry>> listNodes() override { return f.listNodes(); }
  tAdminOutcome addNode(const tNodeEntry& n, const std::string& pass) override { return f.addNode(n, pass); }
  tAdminOutcome editNode(const tNodeEntry& n, const std::string& pass) override { return f.editNode(n, pass); }
  tAdminOutcome deleteNode(const std::string& guid) override { return f.deleteNode(guid); }
  tAdminOutcome clearNodeTree(const std::string& guid) override { return f.clearNodeTree(guid); }
  std::optional<std::vector<tDecoderEntry>> listDecoders() override { return f.listDecoders(); }
  tAdminOutcome addDecoders(const std::vector<tDecoderEntry>& d, const std::string& pass) override {
    return f.addDecoders(d, pass);
  }
  std::optional<tSystemEntry> getSystem() override { return f.getSystem(); }
  tAdminOutcome setSystem(const tSystemEntry& s) override { return f.setSystem(s); }

 private:
  tNodeAdmin f;
};

class tRecordSearchPortOf final : public dozivo::ports::tRecordSearchPort {
 public:
  explicit tRecordSearchPortOf(tRecordSearch search) : f(std::move(search)) {}
  tRecordReply search(const tRecordQuery& q) override { return f.search(q); }

 private:
  tRecordSearch f;
};

class tPtzPortOf final : public dozivo::ports::tPtzPort {
 public:
  tPtzPortOf(tDeviceMan& man, std::chrono::milliseconds limit) : f(man, limit) {}
  tPtzSent send(const std::string& vdid, uint8_t type, uint8_t sub, uint8_t data) override {
    return f.send(vdid, type, sub, data);
  }
  tPtzPresetReply presets(const std::string& vdid) override { return f.presets(vdid); }

 private:
  tPtzControl f;
};
