#include "tvwall/TvWallModule.h"

#include <filesystem>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NatNvsNode.h"
#include "devices/PoolLink.h"
#include "medialib/VDTSEnpackM.h"
#include "ports/ConsoleWake.h"
#include "ports/RtspConfig.h"
#include "ports/Stations.h"
#include "tvwall/TvWallService.h"
#include "tvwall/WallConsole.h"
#include "tvwall/WallDeviceLink.h"
#include "tvwall/WallLinkage.h"
#include "tvwall/WallPush.h"
#include "tvwall/WallStore.h"

namespace dozivo {

namespace {
// The TS packer: the run directory's VDDecode/, else the copy installed
// beside the programs (../lib/dozivo/VDDecode/).
std::string packerPath(const std::string& rundir) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return media::tVDTSEnpackM::FindLibrary(rundir, ec ? std::string() : exe.parent_path().string());
}

std::optional<tWallChannel> toChannel(const std::shared_ptr<tNatDevPort>& p) {
  if (!p || !p->device()) return std::nullopt;
  const tGUID dev = p->device()->guid();
  const int32_t port = p->getRDNatDevPort().fport;
  return tWallChannel{dev, port, makeVDID(dev, port)};
}
}  // namespace

tTvWallModule::tTvWallModule() = default;
tTvWallModule::~tTvWallModule() = default;

void tTvWallModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tWallControl>(this);
  r.rows.push_back({[this](const tNatLogin& row) { return takeRow(row); }});
  // TS push needs the packer (run directory or installed copy): say at start
  // whether it is there, not at the first decoder output.
  r.services.add({"TS packer",
                  tStage::Init,
                  [this] {
                    if (fprocess->config().get<tTvWallConfig>().pushstream != 1) return;
                    const std::string lib = packerPath(fprocess->rundir());
                    media::tVDTSEnpackM probe(lib);
                    AddLogText(
                        probe.available() ? "TS packer loaded: " + lib : "TS packer unavailable: " + probe.loadError(),
                        true, probe.available() ? tLogLevel::Info : tLogLevel::Warn);
                  },
                  {}});
  // The clients' wall commands and lower walls are routed to the wall from
  // the start, whether or not this site has one; the console's view with them.
  r.services.add({"TV wall commands",
                  tStage::Init,
                  [this] {
                    fdeviceLink = std::make_unique<tWallDeviceLink>(fprocess->devices());
                    fconsole = std::make_unique<tWallConsole>(&fprocess->devices());
                    if (fwall) {
                      fdeviceLink->attach(fwall.get());
                      fconsole->attach(fwall.get());
                    }
                    fports->offer<ports::tWallPort>(fconsole.get());
                  },
                  {}});
  r.services.add({"TV wall",
                  tStage::Start,
                  [this] {
                    if (fwall) fwall->start();
                  },
                  {{kStopUpstream, 2,
                    [this] {
                      if (fwall) fwall->stop();
                      fpush.reset();
                    }},
                   // Released once the completion workers are stopped: until
                   // then a lower server's description may still be handed
                   // to it (a stopped wall drops it).
                   {kStopRelease, 0, [this] {
                      if (fdeviceLink) fdeviceLink->attach(nullptr);
                      if (fconsole) fconsole->attach(nullptr);
                      flinkage.reset();
                      fwall.reset();
                    }}}});
  r.services.add({"TV wall decoders",
                  tStage::Second,
                  [this] {
                    if (fwall) fwall->startDecoders();
                  },
                  {}});
}

// A decoder row (devtype >= 100) is the wall's; a lower server's row
// (devtype 1) stays a device node, and its wall joins this one.
bool tTvWallModule::takeRow(const tNatLogin& row) {
  if (row.devtype >= 100) {
    const std::string name = gbkToUtf8(fieldText(row.DevName, sizeof row.DevName));
    logInfo("decoder \"" + name + "\" (type " + std::to_string(row.devtype - 100) + ") " +
            fieldText(row.sip, sizeof row.sip) + ":" + std::to_string(row.port));
    if (!fwall) create();
    fwall->addRow(row);
    return true;
  }
  if (row.devtype == 1) {
    if (!fwall) create();
    fwall->expectCascade();
  }
  return false;
}

// The wall service on an executor of its own; it reaches the devices, the
// database and the stations through these hooks.
void tTvWallModule::create() {
  tProcess& p = *fprocess;
  const tConfig& cfg = p.config();
  tTvWallSetup st;
  st.config = cfg.get<tTvWallConfig>();
  st.rundir = p.rundir();
  st.localGuid = p.settingsRow().fguid;
  tClientDb* db = &p.db();
  st.getoutlinksur = [db](int32_t out) { return tWallStore(db->conn()).getoutlinksur(out); };
  st.getTVWall = [db](tTVWall& w) { tWallStore(db->conn()).getTVWall(w); };
  st.db = db;
  tDeviceMan* devices = &p.devices();
  tWallHost h;
  h.channel = [devices](const tGUID& dev, int32_t port) { return toChannel(devices->getNvsNodePortByID(dev, port)); };
  h.channelByVdid = [devices](std::string_view vdid) { return toChannel(devices->getnatportbystring(vdid)); };
  h.setoutlinksur = [db](int32_t out, std::string_view vdid) { tWallStore(db->conn()).setoutlinksur(out, vdid); };
  h.updateTVOut = [db](int32_t screen, int32_t out) { tWallStore(db->conn()).updateTVOut(screen, out); };
  h.updateTVWall = [db](const tTVWall& w) { tWallStore(db->conn()).updateTVWall(w); };
  auto* stations = fports->find<ports::tStations>();
  h.broadcast = [stations](const std::vector<uint8_t>& m) {
    if (stations) stations->broadcast(m.data(), m.size());
  };
  h.sendTo = [](uint32_t conn, const std::vector<uint8_t>& m) { sendToConn(conn, m.data(), m.size()); };
  const std::string host = p.localAddress();
  const int rtspTcpPort = cfg.get<tRtspConfig>().RtspTcpPort;
  h.rtspUrl = [host, rtspTcpPort](const tWallChannel& c) {
    return "rtsp://" + host + ":" + std::to_string(rtspTcpPort) + "/" + c.vdid;
  };
  h.localGuid = p.settingsRow().fguid;
  // A JT decoder's sources: the cameras below the first 64 top-level nodes
  // (published snapshots, safe from the wall's executor), bounded.
  h.sourceChannels = [devices] {
    constexpr size_t kMaxSources = 4096;
    constexpr int kMaxDepth = 8;
    std::vector<tWallChannel> out;
    std::function<void(const tNatNvsNodebase&, int)> walk = [&](const tNatNvsNodebase& n, int depth) {
      if (const auto* nvs = dynamic_cast<const tNatNvs*>(&n)) {
        for (const auto& d : nvs->tree()->devs)
          for (const auto& port : d ? d->ports() : std::vector<std::shared_ptr<tNatDevPort>>{})
            if (auto c = toChannel(port); c && out.size() < kMaxSources) out.push_back(*c);
      } else if (const auto* node = dynamic_cast<const tNatNvsNode*>(&n); node && depth < kMaxDepth) {
        for (const auto& c : *node->children())
          if (c) walk(*c, depth + 1);
      }
    };
    const auto nodes = devices->nodes();
    for (size_t i = 0; nodes && i < nodes->size() && i < 64; ++i)
      if ((*nodes)[i]) walk(*(*nodes)[i], 0);
    return out;
  };
  const int32_t replayPort = int32_t(p.settingsRow().frtspport);
  h.sourceAddress = [host, replayPort] { return std::pair<std::string, int32_t>{host, replayPort}; };
  // Pushed outputs: TS through the packer with pushstream = 1, else RTP.
  fpush = std::make_unique<tWallPush>(
      p.pool(), *devices, cfg.get<tTvWallConfig>().pushstream == 1 ? packerPath(p.rundir()) : std::string());
  tWallPush* push = fpush.get();
  h.putoutstream = [push](int32_t n, const tVDNatDecodeCard& card, const tWallChannel& ch) {
    return push->putoutstream(n, card, ch);
  };
  h.stopputoutstream = [push](int32_t n) { push->Stopputoutstream(n); };
  // Outputs of a lower server: the command goes down that cascaded node's
  // connection, as a station's would (the lower checks the login's rights).
  h.cascadeSend = [devices](const tGUID& server, const tRemoteCtrl& cmd) {
    auto n = devices->findchild(server);
    if (!n || n->fnodetype != ndNatNvsnode || !n->linkActive()) return false;
    return n->sendcmdX(cmd, nullptr, 0);
  };
  fwall = std::make_unique<tTvWallService>(std::move(st), std::move(h));
  if (fdeviceLink) fdeviceLink->attach(fwall.get());
  if (fconsole) fconsole->attach(fwall.get());
  // The console's view follows the wall.
  if (auto* console = fports->find<ports::tConsoleWake>()) fwall->setOnChange([console] { console->wake(); });
  flinkage = std::make_unique<tWallLinkage>(*fwall, cfg.get<tTvWallConfig>().PIX_X, cfg.get<tTvWallConfig>().PIX_Y);
}

bool tTvWallModule::hasDecoder() {
  return flinkage && flinkage->hasDecoder();
}
bool tTvWallModule::setInput(int window, int input) {
  return flinkage && flinkage->setInput(window, input);
}
bool tTvWallModule::show(int window, const std::string& vdid) {
  tWallChannel ch;
  if (!flinkage || !parseVDID(vdid, ch.dev, ch.port)) return false;
  ch.vdid = vdid;
  return flinkage->show(window, ch);
}
std::vector<int32_t> tTvWallModule::monitorList() {
  return flinkage ? flinkage->monitorList() : std::vector<int32_t>{};
}
bool tTvWallModule::setSize(int window, int cols, int rows) {
  return flinkage && flinkage->setSize(window, cols, rows);
}
std::vector<ports::tWallWindow> tTvWallModule::windows() {
  std::vector<ports::tWallWindow> out;
  if (flinkage)
    for (const auto& x : flinkage->windows()) out.push_back({x.source, x.spanX, x.spanY, x.vdid});
  return out;
}
bool tTvWallModule::dlpMode(int region, int mode) {
  return flinkage && flinkage->dlpMode(region, mode);
}

int tTvWallModule::cellPixelsX() const {
  return fprocess->config().get<tTvWallConfig>().PIX_X;
}

int tTvWallModule::cellPixelsY() const {
  return fprocess->config().get<tTvWallConfig>().PIX_Y;
}

}  // namespace dozivo
