// tNatDecode: the decoder manager — the TV wall's outputs, cards, decoder
// sources, screen links and the wall record, and the clients' DVM_NatCode
// command. It drives the decoders through the loaded libraries (types 0, 2,
// 3), the big-screen controller and pushed streams (types 1, 4), and
// reaches the rest of the process only through tWallHost.
//
// It holds the cards, outputs and sources, the 17124-byte wall record and the ten sub-codes of DVM_NatCode, with show
// and clear per decoder type. A lower server's wall (tDevEnv::cascadeWall, from the top-level cascaded node only) is
// posted to the executor and kept as a block of outputs per lower server after the own ones (setCascadeWall,
// bounded). Show and clear on those outputs go down that node's connection as the lower server's own sub-codes
// (tWallHost::cascadeSend), followed by a request for its description, which updates the mirror. The clients are told
// this server's description only when it changed.
//
// Thread contract: everything runs on the TV-wall executor (one thread), so
// the tables are never resized under a reader; other threads read the wall
// through snapshot() copies that the executor publishes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/DLPControl.h"
#include "tvwall/DecoderLib.h"

// A camera channel as the TV wall names it.
struct tWallChannel {
  tGUID dev;
  int32_t port = -1;
  std::string vdid;
};

struct tWallHost {
  std::function<std::optional<tWallChannel>(const tGUID& dev, int32_t port)> channel;  // a device's channel
  std::function<std::optional<tWallChannel>(std::string_view vdid)> channelByVdid;
  // Database: TVWallOutputLinkSur, TVWallScreen, TVWall.
  std::function<void(int32_t out, std::string_view vdid)> setoutlinksur;
  std::function<void(int32_t screen, int32_t out)> updateTVOut;
  std::function<void(const tTVWall& wall)> updateTVWall;
  // Command record + payload (unframed) to every logged-in client / to one connection.
  std::function<void(const std::vector<uint8_t>& msg)> broadcast;
  std::function<void(uint32_t conn, const std::vector<uint8_t>& msg)> sendTo;
  // Pushed stream of output n to its card (types 1 and 4); only card addresses are ever used.
  std::function<bool(int32_t out, const tVDNatDecodeCard& card, const tWallChannel& ch)> putoutstream;
  std::function<void(int32_t out)> stopputoutstream;
  // The RTSP address a library decoder fetches a channel from.
  std::function<std::string(const tWallChannel& ch)> rtspUrl;
  // A wall command for a lower server (its GUID): sent down that cascaded
  // node's command connection; false when the node or its link is gone.
  std::function<bool(const tGUID& server, const tRemoteCtrl& cmd)> cascadeSend;
  tGUID localGuid;
  // JT decoder start: every camera channel below the first 64 top-level
  // nodes (an NVS: its devices' channels; a cascaded node: recursively), in
  // tree order, bounded by the caller; and the address and RTSP port the
  // decoder fetches them from. The channels that are no source of the
  // decoder yet are added to it.
  std::function<std::vector<tWallChannel>()> sourceChannels;
  std::function<std::pair<std::string, int32_t>()> sourceAddress;
};

// One output of a lower server's wall as its description gives it.
struct tCascadeOut {
  int32_t fnwinId = 0, fsrid = -1, fnouuput = 0;
  tGUID dev;
  int32_t port = -1;  // the channel shown, -1 none
};

// What a view of the wall needs, copied out (read-only).
struct tWallSnapshot {
  struct tOut {
    int32_t number = 0;
    std::string vdid;         // "" = shows nothing
    std::string server;       // a lower server's output: that server's GUID text, else ""
    int32_t lowerIndex = -1;  // its index on that server
    bool operator==(const tOut&) const = default;
  };
  struct tScene {
    int32_t id = 0;
    std::string name;  // UTF-8
    int32_t windows = 0;
    bool operator==(const tScene&) const = default;
  };
  int32_t rows = 0, cols = 0;
  std::vector<tOut> outputs;
  std::array<int32_t, cnTVWallScreens> screens{};  // decoder output per screen, -1 none
  std::vector<tScene> scenes;                      // TV-wall scenes
  std::vector<tScene> wallScenes;                  // big-screen scenes (windows 0)
  bool operator==(const tWallSnapshot&) const = default;
};

class tNatDecode {
 public:
  struct tOutput {
    int32_t fnwinId = 0;
    int32_t fsrid = -1;
    int32_t fnouuput = 0;
    std::optional<tWallChannel> fdevport;
  };
  struct tSource {
    int32_t fid = 0;
    std::optional<tWallChannel> fvdport;
  };
  // The libraries per decoder type (not owned; null = not loaded).
  struct tLibs {
    const tDecoderLib* jt = nullptr;
    const tDecoderLib* hik = nullptr;
    const tDecoderLib* zw = nullptr;
  };

  tNatDecode(uint8_t decoderType, tWallHost host, tLibs libs, tDLPControl* dlp);

  // One decoder row of types 1-4 (devtype already reduced by 100): a card and an output.
  void addOne(const tNatLogin& row);
  // JT decoder start: sources and outputs from the library.
  bool EnStart(const tNatLogin& row);
  void EnStop();
  // Shut-down: pushed streams released and the JT decoder closed; what each
  // output shows stays stored (no row cleared, nothing told), so the next
  // start restores it.
  void DVStop();

  bool DVOutPutStream(int32_t n, const std::optional<tWallChannel>& ch);
  bool DVScreenlinkOut(int32_t screen, int32_t output);
  bool DVCreateScreenlinks(int32_t group);
  bool DVcreateSrceenLinksClear(int32_t group);
  int32_t checkinLinks(int32_t output) const;
  int32_t getWinidBynout(int32_t output) const;

  // A client's DVM_NatCode; payload = what follows the command record.
  void DealNatDecodeinfo(const tRemoteCtrl& cmd, std::span<const uint8_t> payload, uint32_t conn);
  // The TV-wall description headed by cmd: record, tTVWall, uint16 m, m x 32 bytes.
  std::vector<uint8_t> encodeInfo(const tRemoteCtrl& cmd) const;
  void updateTvWallinfo(const tRemoteCtrl& cmd) const;

  // A lower server's wall description (the first kMaxCascadeOutputs of its
  // outputs). Its outputs follow this server's own, one block per server, in
  // the order the servers first answered. A server without decoders or
  // screens of its own starts from the first lower wall's screens, and its
  // rows and columns unless it has its own (once, when that wall first
  // comes).
  // True when what the clients are told changed.
  static constexpr size_t kMaxCascadeWalls = 16;
  static constexpr size_t kMaxCascadeOutputs = 128;
  bool setCascadeWall(const tGUID& server, const tTVWall& wall, std::vector<tCascadeOut> outs);
  // The start: the grid and screens stored in the database, where it holds
  // any (this server's operators set them); what is not stored stays as it
  // is, so a lower wall taken over before the start is kept, and the
  // result does not depend on which came first.
  void takeStoredWall(const tTVWall& stored);
  // Own outputs plus the lower servers'.
  int32_t outputCount() const;
  // The number here of a lower server's output 0; -1 when it has none.
  int32_t cascadeFirst(const tGUID& server) const;

  tTVWall& wall() { return *fTVWall; }
  const std::vector<tOutput>& outputs() const { return foutputs; }
  const std::vector<tVDNatDecodeCard>& cards() const { return fcards; }
  int32_t jtHandle() const { return fjtHandle; }
  tWallSnapshot snapshot() const;

 private:
  const tDecoderLib* libOf(uint8_t type) const;
  uint8_t typeOf(int32_t n) const;
  bool show(int32_t n, const tWallChannel& ch);
  bool clear(int32_t n);
  void notifyOutput(int32_t n, const tWallChannel* ch) const;
  void emptyGroup(int32_t group);
  // Output n beyond the own ones: the lower server and its index there.
  struct tCascadeRef {
    tGUID server;
    int32_t index = -1;
    const tCascadeOut* out = nullptr;
  };
  std::optional<tCascadeRef> cascadeOf(int32_t n) const;
  // Show (ch) or clear (none) output n of a lower server: sent down, then its
  // description asked for, so the mirror follows what that server did.
  bool relay(const tCascadeRef& r, const std::optional<tWallChannel>& ch);

  uint8_t fNatDecodeType;
  tWallHost fhost;
  tLibs flibs;
  tDLPControl* fdlp;  // not owned; may be null
  std::unique_ptr<tTVWall> fTVWall = std::make_unique<tTVWall>();
  std::vector<tVDNatDecodeCard> fcards;
  std::vector<tOutput> foutputs;
  std::vector<tSource> fsources;
  int32_t fjtHandle = 0;
  struct tCascadeWall {
    tGUID server;
    std::vector<tCascadeOut> outs;
    bool cutLogged = false;
  };
  std::vector<tCascadeWall> fcascades;
  size_t fcascadesRefused = 0;
};
