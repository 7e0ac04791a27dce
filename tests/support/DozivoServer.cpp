#include "support/DozivoServer.h"

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "devices/CellStore.h"
#include "devices/NodeStore.h"
#include "support/Net.h"

namespace dztest {

DozivoServer::DozivoServer(const std::string& name) {
  set("name", name);
  set("Localip", "127.0.0.1");
  set("ListenPort", "");
  set("WaitSeconds", 60);
  set("ConnectRetrySeconds", 1);
  set("LogLevel", "debug");        // the suites follow the server's tracing lines too
  set("ConsolePort", 0);           // suites that test the console open it on a port of their own
  set("GbServerPort", 0);          // the devices' registrar: suites that test it open it on a port of their own
  set("RtspTcpPort", freePort());  // never the shared default, which parallel suites would race for
}

DozivoServer& DozivoServer::set(const std::string& key, const std::string& value) {
  for (auto& kv : fkeys)
    if (kv.first == key) {
      kv.second = value;
      return *this;
    }
  fkeys.emplace_back(key, value);
  return *this;
}

DozivoServer& DozivoServer::addIni(const std::string& lines) {
  fextra += lines;
  if (!fextra.empty() && fextra.back() != '\n') fextra += '\n';
  return *this;
}

int DozivoServer::listenForClients() {
  fclientPort = freePort();
  tClientDb db(dbFile(), "127.0.0.1");
  tclientinfo ci;
  if (db.sys().getsystem(ci)) {
    ci.fserverport = uint16_t(fclientPort);
    ci.frtspenable = 0;  // RtspTcpAlways opens the RTSP listener anyway
    db.sys().UPdatesystem(ci);
  }
  return fclientPort;
}

void DozivoServer::addNvs(int port, const std::string& guid, const std::string& pass) {
  tClientDb db(dbFile(), "127.0.0.1");
  tNatLogin r{};
  setFieldText(r.sip, "127.0.0.1");
  setFieldText(r.suser, "admin");
  setFieldText(r.spass, pass);
  setFieldText(r.DevName, "sim");
  r.port = uint32_t(port);
  selfStringToGUID(guid, r.guid);
  tNodeStore(db.conn()).addDev(r);
}

void DozivoServer::addCascade(int port, const std::string& guid, const std::string& user, const std::string& pass) {
  tClientDb db(dbFile(), "127.0.0.1");
  tNatLogin r{};
  setFieldText(r.sip, "127.0.0.1");
  setFieldText(r.suser, user);
  setFieldText(r.spass, pass);
  setFieldText(r.DevName, "lower");
  r.port = uint32_t(port);
  r.devtype = cnDevtypeCascade;
  selfStringToGUID(guid, r.guid);
  tNodeStore(db.conn()).addDev(r);
}

void DozivoServer::mapSipId(const std::string& vdid, const std::string& name, const std::string& sipId) {
  tClientDb db(dbFile(), "127.0.0.1");
  tSipIdStore(db.conn()).setVdtosipIDinfo(vdid, name, sipId);
  fsipLines += sipId + "," + vdid + "\r\n";
}

bool DozivoServer::startUnder(const std::vector<std::string>& launcher) {
  std::string ini = "[Dozivo]\n";
  for (const auto& [k, v] : fkeys) ini += k + "=" + v + "\n";
  fd.write("Dozivo.ini", ini + fextra);
  if (!fsipLines.empty()) fd.write("VDIDTOSIPID.txt", fsipLines);
  std::vector<std::string> argv = launcher;
  for (const std::string& a : {binPath("dozivo"), std::string("--dir"), fd.path().string()}) argv.push_back(a);
  return fp.start(argv, fd.file("out.txt"), fd.file("err.txt"));
}

bool DozivoServer::waitLog(const std::string& text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
}

}  // namespace dztest
