// dozivo-adddev: adds a downstream server row (table VDDev) to the
// configuration database of a run directory, creating the database when it
// does not exist yet. Used by the demo and by operators without the console.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "devices/NodeStore.h"

namespace {
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: dozivo-adddev --dir DIR --ip IP --port PORT [options]\n"
               "Adds a downstream NVS (or cascaded server) to DIR/DozivoDb.dat.\n\n"
               "  --user NAME      login user (default admin)\n"
               "  --pass PASSWORD  login password (default admin)\n"
               "  --guid GUID      the server's GUID, 32 hex digits (default: a new one)\n"
               "  --name TEXT      display name (default: the address)\n"
               "  --devtype N      0 NVS (default), 1 cascaded server\n"
               "Stop the server before changing its database.\n");
}
}  // namespace

int main(int argc, char** argv) {
  std::string dir, ip, user = "admin", pass = "admin", guid, name;
  long port = -1, devtype = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--dir")
      dir = v;
    else if (a == "--ip")
      ip = v;
    else if (a == "--port")
      port = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--user")
      user = v;
    else if (a == "--pass")
      pass = v;
    else if (a == "--guid")
      guid = v;
    else if (a == "--name")
      name = v;
    else if (a == "--devtype")
      devtype = std::strtol(v.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "dozivo-adddev: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (dir.empty() || ip.empty() || port <= 0 || port > 65535 || ip.size() > 15 || user.size() > 20 ||
      pass.size() > 20 || (!guid.empty() && guid.size() != 32)) {
    usage(stderr);
    return 2;
  }
  if (dir.back() != '/') dir += '/';
  tNatLogin r{};
  setFieldText(r.sip, ip);
  setFieldText(r.suser, user);
  setFieldText(r.spass, pass);
  setFieldText(r.DevName, name.empty() ? ip : name);
  r.port = static_cast<uint32_t>(port);
  r.devtype = static_cast<int32_t>(devtype);
  if (!guid.empty()) {
    selfStringToGUID(guid, r.guid);
  } else {
    // A fresh identity from the kernel's random source.
    FILE* f = std::fopen("/dev/urandom", "rb");
    uint8_t b[16] = {};
    if (!f || std::fread(b, 1, 16, f) != 16) {
      if (f) std::fclose(f);
      std::fprintf(stderr, "dozivo-adddev: no random source\n");
      return 1;
    }
    std::fclose(f);
    wireDecode(b, 16, r.guid);
  }
  try {
    tClientDb db(dir + tClientDb::kFileName, "127.0.0.1");
    tNodeStore(db.conn()).addDev(r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dozivo-adddev: %s\n", e.what());
    return 1;
  }
  std::printf("added %s:%ld %s as row %d\n", ip.c_str(), port, selfGUIDToString(r.guid).c_str(), r.fid);
  return 0;
}
