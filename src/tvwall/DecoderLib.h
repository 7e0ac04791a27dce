// The decoder libraries behind the decoder adapter: loaded with dlopen by an
// absolute path (the process never changes its working directory), every
// entry point looked up and checked. A library that is missing, or lacks one
// entry point, is not used at all: open() gives null and logs one line, and
// the adapter reports its decoder as not started.
//
// The adapter calls in from the TV-wall executor only; the wrappers keep no
// state besides the entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DbRows.h"
#include "tvwall/DecoderAbi.h"

class tDecoderLib {
 public:
  enum class tKind { JT, Hik };
  struct tJt {
    tJtInitlib Initlib;
    tJtunInitlib unInitlib;
    tJtgetnatdecode getnatdecode;
    tJtclosenatdecode closenatdecode;
    tJtLogin Login;
    tJtGetoutPut GetoutPut;
    tJtGetSur GetSur;
    tJtfreeOut freeOut;
    tJtfreeSur freeSur;
    tJtSetSur SetSur;
    tJtAddSur AddSur;
    tJtgetSrceenLink getSrceenLink;
    tJtDelSrceenLink DelSrceenLink;
    tJtcreateSrceenLink createSrceenLink;
  };
  struct tHik {
    tHikInit Init;
    tHikLogin Login_V30;
    tHikCleanup Cleanup;
    tHikLogout Logout;
    tHikStartDynamic MatrixStartDynamic_V41;
    tHikStopDynamic MatrixStopDynamic;
  };

  // Loads and initialises (Initlib / NET_DVR_Init); null with a log line
  // when the path is not absolute, the file does not load or an entry point
  // is missing.
  static std::unique_ptr<tDecoderLib> open(tKind kind, const std::string& absPath);
  ~tDecoderLib();  // unInitlib / NET_DVR_Cleanup, then unloads
  tDecoderLib(const tDecoderLib&) = delete;
  tDecoderLib& operator=(const tDecoderLib&) = delete;

  tKind kind() const { return fkind; }
  const tJt& jt() const { return fjt; }
  const tHik& hik() const { return fhik; }

 private:
  tDecoderLib() = default;
  tKind fkind = tKind::JT;
  void* fhandle = nullptr;
  tJt fjt{};
  tHik fhik{};
};

// The absolute path of a configured library: an absolute value as it is,
// a relative one under the run directory (with its trailing '/').
std::string decoderLibPath(const std::string& rundir, const std::string& configured);

// One decoder row of types 1-4 as a card: card i drives output i.
struct tVDNatDecodeCard {
  char fip[16] = {};
  int32_t fsockport = 0;
  int32_t foutmin = 0;
  uint32_t fioCardOut = 0;  // handle of the pushed-stream connection, 0 none
  char fuser[16] = {};
  char fpass[16] = {};
  int32_t fdevType = 0;
  int32_t ftvwallid = 0;
  int32_t fwndid = 0;
  int32_t fsubwndid = 0;
};

// The decoder channel of a card's window: the same uint32 arithmetic and
// the same mask for start and stop.
uint32_t decoderChannel(const tVDNatDecodeCard& card);

// What a JT decoder reports at start.
struct tJtReadout {
  int32_t handle = 0;  // 0: not started
  struct tSource {
    int32_t fid = 0;
    std::string vdid;  // last 38 characters of the URL, "" when shorter
  };
  std::vector<tSource> sources;
  std::vector<toutputlinkPort> outputs;
  int32_t linkCells[DZ_JT_LINK_CELLS];
  int32_t linkRows = 0, linkCols = 0, linkId = -1;
};

inline constexpr int32_t kJtMaxSources = 1024;
inline constexpr int32_t kJtMaxOutputs = 256;

// The JT decoder's library half of the adapter.
namespace jtdecoder {
// getnatdecode, Login, GetSur, GetoutPut, getSrceenLink; false (with the
// log lines of the start) when the login or a read fails. The password is
// never logged.
bool start(const tDecoderLib& lib, const tNatLogin& login, tJtReadout& out);
void stop(const tDecoderLib& lib, int32_t handle);
void setSur(const tDecoderLib& lib, int32_t handle, int32_t winOrLink, bool isLink, int32_t srcId);
// Registers a camera as a decoder source: name = VDID, URL rtsp://host:port/VDID.
void addSur(const tDecoderLib& lib, int32_t handle, const std::string& host, int32_t rtspPort, const std::string& vdid);
// createSrceenLink; when it succeeds the table is read back (cells, rows, cols, link id).
bool createLink(const tDecoderLib& lib, int32_t handle, int32_t* cells, int32_t rows, int32_t cols, tJtReadout& back);
void delLink(const tDecoderLib& lib, int32_t handle, int32_t linkId);
}  // namespace jtdecoder

// The HCNetSDK-style decoders: log in, start or stop the dynamic decode of
// a URL on the card's channel, log out, around every single operation.
namespace hikdecoder {
bool show(const tDecoderLib& lib, const tVDNatDecodeCard& card, const std::string& url);
bool stop(const tDecoderLib& lib, const tVDNatDecodeCard& card);
// The 372-byte stream configuration of a URL (at most 239 bytes kept).
std::vector<uint8_t> streamConfig(const std::string& url);
}  // namespace hikdecoder
