// dozivo-addcam: lists, adds or deletes standard cameras (table VDCamSource)
// in the configuration database of a run directory, creating the database
// when it does not exist yet. The server reads them at its start; the
// console changes them while it runs.
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "common/RowTool.h"
#include "core/ClientDb.h"
#include "core/VDDefs.h"
#include "core/VDHelpers.h"
#include "sources/CamSourceStore.h"

namespace {
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: dozivo-addcam --dir DIR --name NAME --url URL [options]\n"
               "       dozivo-addcam --dir DIR --list\n"
               "       dozivo-addcam --dir DIR --delete GUID\n"
               "Adds a standard RTSP / ONVIF camera to DIR/DozivoDb.dat and prints its device GUID\n"
               "(32 hex digits) as the last line; its main stream is channel 0 of that device\n"
               "(VDID = GUID + 000000).\n\n"
               "  --name NAME        display name in the device tree\n"
               "  --url URL          main stream, rtsp://host[:port]/path (no credentials in it)\n"
               "  --sub-url URL      sub stream (default: none)\n"
               "  --user U           the camera's login user\n"
               "  --pass-stdin       read the camera's password from the first line of stdin\n"
               "  --transport T      tcp (default), udp or auto\n"
               "  --always           pull while the server runs, not only while watched\n"
               "  --onvif ADDR       the camera's ONVIF device address (http://...), for PTZ\n"
               "  --list             list the cameras (without passwords)\n"
               "  --delete GUID      delete the camera with that device GUID\n"
               "Stop the server before changing its database.\n");
}

bool newGuid(tGUID& g) {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return false;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return wireDecode(b, sizeof b, g);
}

bool guidOfText(const std::string& t, tGUID& g) {
  if (t.size() != 32) return false;
  for (const char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  selfStringToGUID(t, g);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace dozivo::sources;
  using dozivo::tools::tOption;
  std::string del, transport = "tcp";
  tCamSourceRow r;
  dozivo::tools::tRowArgs args;
  const int st = dozivo::tools::parseRowArgs(
      argc, argv, "dozivo-addcam", usage, args,
      [&](const std::string& a) {
        if (a != "--always") return false;
        r.always = true;
        return true;
      },
      [&](const std::string& a, const std::string& v) {
        if (a == "--name")
          r.name = v;
        else if (a == "--url")
          r.url = v;
        else if (a == "--sub-url")
          r.subUrl = v;
        else if (a == "--user")
          r.user = v;
        else if (a == "--transport")
          transport = v;
        else if (a == "--onvif")
          r.onvif = v;
        else if (a == "--delete")
          del = v;
        else
          return tOption::Unknown;
        return tOption::Taken;
      });
  if (st >= 0) return st;
  const std::string& dir = args.dir;
  const bool list = args.list;
  try {
    tClientDb db(dir + tClientDb::kFileName, "127.0.0.1");
    tCamSourceStore store(db.conn());
    if (list) {
      for (const auto& c : store.list())
        std::printf("%s\t%s\t%s\t%s\t%s\t%s%s%s\n", selfGUIDToString(c.guid).c_str(), c.name.c_str(), c.url.c_str(),
                    c.subUrl.empty() ? "-" : c.subUrl.c_str(), transportText(c.transport),
                    c.always ? "always" : "on demand", c.onvif.empty() ? "" : "\tonvif ", c.onvif.c_str());
      return 0;
    }
    if (!del.empty()) {
      tGUID g;
      if (!guidOfText(del, g)) {
        std::fprintf(stderr, "dozivo-addcam: --delete wants a device GUID of 32 hex digits\n");
        return 2;
      }
      if (!store.remove(g)) {
        std::fprintf(stderr, "dozivo-addcam: no camera %s\n", del.c_str());
        return 1;
      }
      std::printf("deleted camera %s\n", del.c_str());
      return 0;
    }
    const auto t = transportOf(transport);
    if (!t) {
      std::fprintf(stderr, "dozivo-addcam: --transport is tcp, udp or auto\n");
      return 2;
    }
    r.transport = *t;
    if (args.passStdin) r.pass = dozivo::tools::passFromStdin();
    if (const std::string why = camRowProblem(r); !why.empty()) {
      std::fprintf(stderr, "dozivo-addcam: %s\n", why.c_str());
      return 2;
    }
    if (!newGuid(r.guid)) {
      std::fprintf(stderr, "dozivo-addcam: no random source for a GUID\n");
      return 1;
    }
    store.add(r);
    std::printf("added camera \"%s\" %s\n%s\n", r.name.c_str(), r.url.c_str(), selfGUIDToString(r.guid).c_str());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "dozivo-addcam: %s\n", ex.what());
    return 1;
  }
  return 0;
}
