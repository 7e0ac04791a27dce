// Test support: the real dozivo binary in a run folder of its own, with its
// Dozivo.ini and database rows written before the start (through the
// server's own database layer), on free loopback ports; stopped by PID.
//
// waitLog waits for a line of the server's log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/Process.h"

namespace dztest {

class DozivoServer {
 public:
  // name: the instance name (also the single-instance lock).
  explicit DozivoServer(const std::string& name = "Test");
  ~DozivoServer() { stop(); }
  DozivoServer(const DozivoServer&) = delete;
  DozivoServer& operator=(const DozivoServer&) = delete;

  // A Dozivo.ini key, written at start(); a later value replaces an earlier one.
  // Defaults: Localip=127.0.0.1, no framed listener, WaitSeconds=60,
  // ConnectRetrySeconds=1, LogLevel=debug.
  DozivoServer& set(const std::string& key, const std::string& value);
  DozivoServer& set(const std::string& key, int value) { return set(key, std::to_string(value)); }
  // Extra lines appended to Dozivo.ini as they are ("Key=value\n...").
  DozivoServer& addIni(const std::string& lines);

  // Opens the client service on a free port (the settings row) and returns it.
  int listenForClients();
  // A configured downstream NVS (a VDDev row).
  void addNvs(int port, const std::string& guid = "4E565300000040008000000000000000",
              const std::string& pass = "admin");
  // A configured lower server of this kind (a VDDev row with devtype 1),
  // logged into with user / pass as a viewing client.
  void addCascade(int port, const std::string& guid, const std::string& user, const std::string& pass);
  // A SIP id for a channel: the database row and a line of VDIDTOSIPID.txt.
  void mapSipId(const std::string& vdid, const std::string& name, const std::string& sipId);

  bool start() { return startUnder({}); }
  // The same, with the server run by a launcher (e.g. {"/usr/bin/prlimit", "--nofile=160"}).
  bool startUnder(const std::vector<std::string>& launcher);
  bool running() { return fp.running(); }
  // SIGTERM and the exit code (-1: still running after the limit, then killed).
  int stop(std::chrono::milliseconds limit = 30s) { return fp.stop(limit); }

  std::string log() const { return fd.read("DozivoLog.txt"); }
  std::string err() const { return fd.read("err.txt"); }
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 30s) const;
  const TempDir& dir() const { return fd; }
  std::string dbFile() const { return fd.file("DozivoDb.dat"); }
  int clientPort() const { return fclientPort; }
  // The server's process id while it runs (benchmarks read its CPU time).
  int pid() const { return int(fp.pid()); }

 private:
  TempDir fd{"dzsrv"};
  Process fp;
  std::vector<std::pair<std::string, std::string>> fkeys;
  std::string fextra, fsipLines;
  int fclientPort = 0;
};

}  // namespace dztest
