// dozivo-addgb: lists, adds or deletes national-standard (GB/T 28181)
// superior platforms (table GbPlatform) in the configuration database of a
// run directory, creating the database when it does not exist yet. The
// server reads the rows at its start.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/RowTool.h"
#include "core/ClientDb.h"
#include "gb28181/GbRow.h"
#include "gb28181/GbShare.h"

namespace {
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: dozivo-addgb --dir DIR --ip IP --platform-id ID --device-id ID (--pass PASSWORD | --pass-stdin) "
               "[options]\n"
               "       dozivo-addgb --dir DIR --list\n"
               "       dozivo-addgb --dir DIR --delete ROW\n"
               "Adds a GB/T 28181 superior platform to DIR/DozivoDb.dat.\n\n"
               "  --ip IP             the platform's IPv4 address\n"
               "  --port PORT         its SIP port (default 5060)\n"
               "  --transport udp|tcp (default udp)\n"
               "  --platform-id ID    the platform's 20-digit SIP id\n"
               "  --domain DOMAIN     its SIP domain (default: the first 10 digits of the platform id)\n"
               "  --device-id ID      this server's 20-digit id towards the platform\n"
               "  --pass PASSWORD     the registration password, or \"{\" + 32 hex digits + \"}\" for a stored HA1\n"
               "  --pass-stdin        read the password from the first line of stdin\n"
               "  --expires SECONDS   registration expiry asked for (default 3600)\n"
               "  --keepalive SECONDS keep-alive interval (default 60)\n"
               "  --miss-count N      unanswered keep-alives before registering again (default 3)\n"
               "  --charset CS        GB2312 (default) or UTF-8\n"
               "  --name TEXT         display name (default: the address)\n"
               "  --share SHARE       what is shared: all (default), or cells:ID,... and/or channels:VDID,...\n"
               "                      joined by ';'\n"
               "  --disabled          store the row without starting it\n"
               "  --list              list the platforms (without passwords)\n"
               "  --delete ROW        delete the platform with that row id\n");
}

bool number(const std::string& v, uint32_t lo, uint32_t hi, uint32_t& out) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (!end || *end != 0 || n < long(lo) || n > long(hi)) return false;
  out = uint32_t(n);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace dozivo::gb;
  using dozivo::tools::tOption;
  tGbPlatform p;
  p.pass.clear();
  long del = -1;
  dozivo::tools::tRowArgs args;
  const int st = dozivo::tools::parseRowArgs(
      argc, argv, "dozivo-addgb", usage, args,
      [&](const std::string& a) {
        if (a != "--disabled") return false;
        p.enabled = false;
        return true;
      },
      [&](const std::string& a, const std::string& v) {
        uint32_t n = 0;
        bool ok = true;
        if (a == "--ip")
          p.ip = v;
        else if (a == "--port")
          ok = number(v, 1, 65535, n) && (p.port = uint16_t(n), true);
        else if (a == "--transport") {
          const auto t = gbTransportOf(v);
          ok = t.has_value();
          if (t) p.transport = *t;
        } else if (a == "--platform-id")
          p.platformId = v;
        else if (a == "--domain")
          p.domain = v;
        else if (a == "--device-id")
          p.deviceId = v;
        else if (a == "--pass")
          p.pass = v;
        else if (a == "--expires")
          ok = number(v, 60, 86400, p.expires);
        else if (a == "--keepalive")
          ok = number(v, 5, 3600, p.keepalive);
        else if (a == "--miss-count")
          ok = number(v, 1, 100, p.missCount);
        else if (a == "--charset") {
          const auto c = gbCharsetOf(v);
          ok = c.has_value();
          if (c) p.charset = *c;
        } else if (a == "--name")
          p.name = v;
        else if (a == "--share")
          p.share = v;
        else if (a == "--delete")
          del = std::strtol(v.c_str(), nullptr, 10);
        else
          return tOption::Unknown;
        return ok ? tOption::Taken : tOption::Bad;
      });
  if (st >= 0) return st;
  const std::string& dir = args.dir;
  const bool list = args.list;
  try {
    tClientDb db(dir + tClientDb::kFileName, "127.0.0.1");
    tGbStore store(db.conn());
    if (list) {
      for (const tGbPlatform& r : store.platforms())
        std::printf("%d\t%s\t%s:%u/%s\t%s@%s\tdevice %s\texpires %u keepalive %u x%u\t%s\tshare %s\t%s\n", r.index,
                    r.name.c_str(), r.ip.c_str(), r.port, std::string(gbTransportName(r.transport)).c_str(),
                    r.platformId.c_str(), r.domain.c_str(), r.deviceId.c_str(), r.expires, r.keepalive, r.missCount,
                    std::string(gbCharsetName(r.charset)).c_str(), r.share.c_str(), r.enabled ? "enabled" : "disabled");
      return 0;
    }
    if (del >= 0) {
      if (!store.remove(int32_t(del))) {
        std::fprintf(stderr, "dozivo-addgb: no row %ld\n", del);
        return 1;
      }
      std::printf("deleted row %ld\n", del);
      return 0;
    }
    if (args.passStdin) p.pass = dozivo::tools::passFromStdin();
    if (p.name.empty()) p.name = p.ip;
    if (p.domain.empty() && p.platformId.size() >= 10) p.domain = p.platformId.substr(0, 10);
    if (const std::string why = gbPlatformProblem(p); !why.empty()) {
      std::fprintf(stderr, "dozivo-addgb: %s\n", why.c_str());
      return 2;
    }
    std::string why;
    p.share = gbShareText(*parseGbShare(p.share, why));  // checked above: the stored form
    store.add(p);
    std::printf("added GB platform %s:%u (%s) as row %d\n", p.ip.c_str(), p.port, p.platformId.c_str(), p.index);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "dozivo-addgb: %s\n", ex.what());
    return 1;
  }
  return 0;
}
