// dozivo-addsip: lists, adds or deletes superior SIP platforms (table
// RIZurUp) in the configuration database of a run directory, creating the
// database when it does not exist yet. The running cascade picks changes
// up at its next start.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/RowTool.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "sip/SipRow.h"
#include "sip/SipStore.h"

namespace {
void usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: dozivo-addsip --dir DIR --ip IP --sipid ID --user NAME (--pass PASSWORD | --pass-stdin) [options]\n"
      "       dozivo-addsip --dir DIR --list\n"
      "       dozivo-addsip --dir DIR --delete ROW\n"
      "Adds a superior SIP platform to DIR/DozivoDb.dat.\n\n"
      "  --ip IP          the platform's IPv4 address\n"
      "  --port PORT      the platform's SIP port (default 5060)\n"
      "  --sipid ID       the platform's SIP id\n"
      "  --localport PORT this server's local SIP port for it (default 5060)\n"
      "  --user NAME      digest user name (usually this server's SIP id)\n"
      "  --pass PASSWORD  digest password, or \"{\" + 32 hex digits + \"}\" for a stored HA1\n"
      "  --pass-stdin     read the password from the first line of stdin\n"
      "  --name TEXT      display name (default: the address)\n"
      "  --list           list the platforms (without passwords)\n"
      "  --delete ROW     delete the platform with that row id\n"
      "The running server uses its platforms as they were at its start.\n");
}
}  // namespace

int main(int argc, char** argv) {
  dozivo::sip::tSipEntry e;
  long del = -1;
  dozivo::tools::tRowArgs args;
  using dozivo::tools::tOption;
  const int st = dozivo::tools::parseRowArgs(argc, argv, "dozivo-addsip", usage, args, {},
                                             [&](const std::string& a, const std::string& v) {
                                               const auto port = [&](uint32_t& out) {
                                                 char* end = nullptr;
                                                 const long n = std::strtol(v.c_str(), &end, 10);
                                                 out = (end && *end == 0 && n > 0 && n <= 65535) ? uint32_t(n) : 0;
                                               };
                                               if (a == "--ip")
                                                 e.ip = v;
                                               else if (a == "--port")
                                                 port(e.port);
                                               else if (a == "--localport")
                                                 port(e.localport);
                                               else if (a == "--sipid")
                                                 e.sipId = v;
                                               else if (a == "--user")
                                                 e.user = v;
                                               else if (a == "--pass")
                                                 e.pass = v;
                                               else if (a == "--name")
                                                 e.name = v;
                                               else if (a == "--delete")
                                                 del = std::strtol(v.c_str(), nullptr, 10);
                                               else
                                                 return tOption::Unknown;
                                               return tOption::Taken;
                                             });
  if (st >= 0) return st;
  const std::string& dir = args.dir;
  const bool list = args.list;
  try {
    tClientDb db(dir + tClientDb::kFileName, "127.0.0.1");
    if (list) {
      for (const tSipInfo& s : tSipStore(db.conn()).GetSipServer())
        std::printf("%d\t%s\t%s:%u\t%s\t%s\tlocal %u\n", s.index, gbkToUtf8(fieldText(s.Name)).c_str(),
                    fieldText(s.sip).c_str(), s.port, fieldText(s.sSipId).c_str(), fieldText(s.suser).c_str(),
                    s.localport);
      return 0;
    }
    if (del >= 0) {
      tSipStore(db.conn()).DeleteUpSip(int32_t(del));
      std::printf("deleted row %ld\n", del);
      return 0;
    }
    if (args.passStdin) e.pass = dozivo::tools::passFromStdin();
    if (e.name.empty()) e.name = e.ip;
    if (const std::string why = dozivo::sip::sipEntryProblem(e); !why.empty()) {
      std::fprintf(stderr, "dozivo-addsip: %s\n", why.c_str());
      return 2;
    }
    tSipInfo r = dozivo::sip::sipRowOf(e);
    tSipStore(db.conn()).addUpSip(r);
    std::printf("added platform %s:%u (%s) as row %d, local port %u\n", e.ip.c_str(), e.port, e.sipId.c_str(), r.index,
                e.localport);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "dozivo-addsip: %s\n", ex.what());
    return 1;
  }
  return 0;
}
