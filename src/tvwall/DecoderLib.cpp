/*
 * Loads the decoder libraries at run time and wraps the calls the adapter makes into them.
 * tDecoderLib::open resolves every entry point of the requested kind and then runs that library's
 * init, and the destructor runs its cleanup before unloading, so an object that open returns has a
 * complete table. The jtdecoder functions work on one session handle: start logs in and reads the
 * sources, outputs and link table, and the other calls act on that handle and do nothing when it
 * is not positive. The hikdecoder calls keep no session: each one logs in, makes a single call and
 * logs out.
 */
#include "tvwall/DecoderLib.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/AppBase.h"
#include "core/DbRows.h"

// These asserts pin the record sizes and offsets the libraries are called with; a layout change in
// DecoderAbi.h fails to compile here instead of passing wrong records.
static_assert(sizeof(tNatDecodelogin) == 60 && offsetof(tNatDecodelogin, port) == 56);
static_assert(sizeof(tScrlinkPort) == 292 && offsetof(tScrlinkPort, fIP) == 36);
static_assert(sizeof(toutputlinkPort) == 16);

namespace {

template <class T>
bool sym(void* h, const char* name, T& out, std::string& missing) {
  // Each name is looked up even after a miss, but only the first missing name is kept, so the log
  // line names a single entry point.
  out = reinterpret_cast<T>(dlsym(h, name));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

// Reads a fixed-size field up to its first zero byte, and never past n when there is none.
std::string text(const char* p, size_t n) {
  return std::string(p, strnlen(p, n));
}

// Zero-fills, then copies at most N bytes. Callers cut the text to N - 1 first, so a terminating
// zero remains.
template <size_t N>
void put(char (&dst)[N], const std::string& s) {
  std::memset(dst, 0, N);
  std::memcpy(dst, s.data(), std::min(N, s.size()));
}

}  // namespace

std::unique_ptr<tDecoderLib> tDecoderLib::open(tKind kind, const std::string& absPath) {
  const char* what = kind == tKind::JT ? "JT" : "HCNetSDK";
  // A relative path is refused before dlopen, so the library loaded never depends on the loader's
  // search path.
  if (absPath.empty() || absPath.front() != '/') {
    logError(fmt::format("解码器库路径不是绝对路径 ({}): {}", what, absPath));
    return nullptr;
  }
  // RTLD_NOW resolves the library's own references at load, so a missing dependency fails here and
  // not at a later call. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* h = dlopen(absPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = dlerror();
    logError(fmt::format("解码器库未加载 ({}): {}", what, err ? err : absPath));
    return nullptr;
  }
  std::unique_ptr<tDecoderLib> lib(new tDecoderLib);
  lib->fkind = kind;
  lib->fhandle = h;
  std::string missing;
  // The comma expressions run every lookup. The table for the other kind keeps its null pointers.
  if (kind == tKind::JT) {
    tJt& j = lib->fjt;
    sym(h, "Initlib", j.Initlib, missing), sym(h, "unInitlib", j.unInitlib, missing);
    sym(h, "getnatdecode", j.getnatdecode, missing), sym(h, "closenatdecode", j.closenatdecode, missing);
    sym(h, "Login", j.Login, missing), sym(h, "GetoutPut", j.GetoutPut, missing);
    sym(h, "GetSur", j.GetSur, missing), sym(h, "freeOut", j.freeOut, missing);
    sym(h, "freeSur", j.freeSur, missing), sym(h, "SetSur", j.SetSur, missing);
    sym(h, "AddSur", j.AddSur, missing), sym(h, "getSrceenLink", j.getSrceenLink, missing);
    sym(h, "DelSrceenLink", j.DelSrceenLink, missing), sym(h, "createSrceenLink", j.createSrceenLink, missing);
  } else {
    tHik& k = lib->fhik;
    sym(h, "NET_DVR_Init", k.Init, missing), sym(h, "NET_DVR_Login_V30", k.Login_V30, missing);
    sym(h, "NET_DVR_Cleanup", k.Cleanup, missing), sym(h, "NET_DVR_Logout", k.Logout, missing);
    sym(h, "NET_DVR_MatrixStartDynamic_V41", k.MatrixStartDynamic_V41, missing);
    sym(h, "NET_DVR_MatrixStopDynamic", k.MatrixStopDynamic, missing);
  }
  if (!missing.empty()) {
    logError(fmt::format("解码器库缺少入口 {} ({}): {}，解码器不启动", missing, what, absPath));
    dlclose(h);
    // Cleared because the object is destroyed on return: the destructor must neither run cleanup
    // on a library that was never initialised nor close h a second time.
    lib->fhandle = nullptr;
    return nullptr;
  }
  // Init runs only after every entry point has been found.
  if (kind == tKind::JT)
    lib->fjt.Initlib();
  else
    lib->fhik.Init();
  return lib;
}

tDecoderLib::~tDecoderLib() {
  // A null handle means nothing was loaded, so there is nothing to clean up.
  if (!fhandle) return;
  if (fkind == tKind::JT)
    fjt.unInitlib();
  else
    fhik.Cleanup();
  dlclose(fhandle);
}

std::string decoderLibPath(const std::string& rundir, const std::string& configured) {
  // An empty value stays empty. With rundir "/opt/app", "libdec.so" becomes "/opt/app/libdec.so".
  if (configured.empty() || configured.front() == '/') return configured;
  std::string dir = rundir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + configured;
}

// Wall id times 2^24, plus the low byte of the sub-window times 2^16, plus the window: wall 1,
// sub-window 2, window 3 gives 0x01020003. Arithmetic is unsigned and wraps.
uint32_t decoderChannel(const tVDNatDecodeCard& card) {
  return static_cast<uint32_t>(card.ftvwallid) * 0x1000000u +
         (static_cast<uint32_t>(card.fsubwndid) & 0xFFu) * 0x10000u + static_cast<uint32_t>(card.fwndid);
}

namespace jtdecoder {

bool start(const tDecoderLib& lib, const tNatLogin& login, tJtReadout& out) {
  const auto& j = lib.jt();
  logInfo("启动解码器。");
  // The readout is reset first, so a failed start leaves handle 0 and no earlier lists; link cells
  // start at -1.
  out = tJtReadout{};
  std::fill(std::begin(out.linkCells), std::end(out.linkCells), -1);
  const int32_t h = j.getnatdecode();
  tNatDecodelogin l{};
  std::memcpy(l.suser, login.suser, sizeof l.suser);
  std::memcpy(l.spass, login.spass, sizeof l.spass);
  std::memcpy(l.sip, login.sip, sizeof l.sip);
  l.port = login.port;
  logInfo(fmt::format("登录启动解码器。ip:{} port {} user {} pass ***", text(l.sip, sizeof l.sip), l.port,
                      text(l.suser, sizeof l.suser)));
  // After a failed login the session is closed and out.handle stays 0.
  if (j.Login(h, &l) != 0) {
    logError("解码器登录失败。");
    j.closenatdecode(h);
    return false;
  }
  logInfo("解码器登录成功。");
  tScrlinkPort* src = nullptr;
  int32_t nsrc = 0;
  // A failed read still hands back the handle, so the caller can stop a session that is logged in.
  if (j.GetSur(h, &src, &nsrc) != 0) return out.handle = h, false;
  // A negative count reads as 0, and no more than kJtMaxSources entries are read.
  const int32_t ns = std::clamp(nsrc, 0, kJtMaxSources);
  logDebug(fmt::format("信号源总数:{}", ns));
  for (int32_t i = 0; src && i < ns; ++i) {
    const std::string url = text(src[i].fIP, sizeof src[i].fIP);
    // The VDID is the last 38 characters of the source URL; a shorter URL gives an empty VDID.
    out.sources.push_back({src[i].fsrid, url.size() >= 38 ? url.substr(url.size() - 38) : std::string()});
  }
  // The list goes back to the library's own free call with a byte size taken from the count the
  // library reported, before clamping.
  if (src) j.freeSur(src, nsrc * static_cast<int32_t>(sizeof(tScrlinkPort)));
  toutputlinkPort* outs = nullptr;
  int32_t nout = 0;
  if (j.GetoutPut(h, &outs, &nout) != 0) return out.handle = h, false;
  const int32_t no = std::clamp(nout, 0, kJtMaxOutputs);
  logDebug(fmt::format("解码通道总数:{}", no));
  for (int32_t i = 0; outs && i < no; ++i) out.outputs.push_back(outs[i]);
  if (outs) j.freeOut(outs, nout * static_cast<int32_t>(sizeof(toutputlinkPort)));
  // The link table is read last, into cells preset to -1.
  j.getSrceenLink(h, out.linkCells, &out.linkRows, &out.linkCols, &out.linkId);
  out.handle = h;
  return true;
}

void stop(const tDecoderLib& lib, int32_t handle) {
  // A handle of 0 or less means there is no session, so the call is skipped.
  if (handle > 0) lib.jt().closenatdecode(handle);
}

void setSur(const tDecoderLib& lib, int32_t handle, int32_t winOrLink, bool isLink, int32_t srcId) {
  // isLink tells the library whether winOrLink is a link id (1) or a window (0).
  if (handle > 0) lib.jt().SetSur(handle, winOrLink, isLink ? 1 : 0, srcId);
}

void addSur(const tDecoderLib& lib, int32_t handle, const std::string& host, int32_t rtspPort,
            const std::string& vdid) {
  if (handle <= 0) return;
  char url[256], name[64], user[64] = {}, pass[64] = {};
  const std::string u = fmt::format("RTSP://{}:{}/{}", host, rtspPort, vdid);
  // Cutting to 255 and 63 bytes keeps a zero at the end of each buffer.
  put(url, u.substr(0, 255));
  put(name, vdid.substr(0, 63));
  lib.jt().AddSur(handle, url, name, user, pass, rtspPort);
  logDebug("添加信号源:" + u);
}

bool createLink(const tDecoderLib& lib, int32_t handle, int32_t* cells, int32_t rows, int32_t cols, tJtReadout& back) {
  // A link holds at most 64 cells, and each side must be at least 1.
  if (handle <= 0 || rows < 1 || cols < 1 || rows > 64 || cols > 64 || rows * cols > 64) return false;
  if (lib.jt().createSrceenLink(handle, cells, rows, cols) != 0) return false;
  // The stored table is replaced only after the library has accepted the link.
  std::fill(std::begin(back.linkCells), std::end(back.linkCells), -1);
  lib.jt().getSrceenLink(handle, back.linkCells, &back.linkRows, &back.linkCols, &back.linkId);
  return true;
}

void delLink(const tDecoderLib& lib, int32_t handle, int32_t linkId) {
  if (handle > 0) lib.jt().DelSrceenLink(handle, linkId);
}

}  // namespace jtdecoder

namespace hikdecoder {

std::vector<uint8_t> streamConfig(const std::string& url) {
  // The buffer starts zeroed, so every field not set here is 0.
  std::vector<uint8_t> cfg(DZ_HIK_STREAM_CFG_BYTES, 0);
  const uint32_t size = DZ_HIK_STREAM_CFG_BYTES;
  std::memcpy(cfg.data() + DZ_HIK_CFG_SIZE_AT, &size, sizeof size);
  cfg[DZ_HIK_CFG_MODE_AT] = 2;
  cfg[DZ_HIK_CFG_ENABLE_AT] = 1;
  // At most 239 URL bytes are copied, so the 240-byte URL field always ends in a zero byte.
  std::memcpy(cfg.data() + DZ_HIK_CFG_URL_AT, url.data(), std::min<size_t>(url.size(), DZ_HIK_URL_BYTES - 1));
  return cfg;
}

namespace {

int32_t login(const tDecoderLib& lib, const tVDNatDecodeCard& card) {
  // Buffer for the device information that the login call writes; it is not used afterwards.
  uint8_t info[DZ_HIK_DEVICEINFO_BYTES] = {};
  const std::string ip = text(card.fip, sizeof card.fip), user = text(card.fuser, sizeof card.fuser),
                    pass = text(card.fpass, sizeof card.fpass);
  const int32_t id =
      lib.hik().Login_V30(ip.c_str(), static_cast<uint16_t>(card.fsockport), user.c_str(), pass.c_str(), info);
  if (id < 0) logError(fmt::format("登录解码器：IP-{}:port-{}  失败", ip, card.fsockport));
  return id;
}

}  // namespace

bool show(const tDecoderLib& lib, const tVDNatDecodeCard& card, const std::string& url) {
  const int32_t id = login(lib, card);
  if (id < 0) return false;
  std::vector<uint8_t> cfg = streamConfig(url);
  // The result of the start call is not checked, so true only means that the login succeeded.
  lib.hik().MatrixStartDynamic_V41(id, decoderChannel(card), cfg.data());
  lib.hik().Logout(id);
  return true;
}

// Same sequence as show: login, the stop call with the same channel number, then logout.
bool stop(const tDecoderLib& lib, const tVDNatDecodeCard& card) {
  const int32_t id = login(lib, card);
  if (id < 0) return false;
  lib.hik().MatrixStopDynamic(id, decoderChannel(card));
  lib.hik().Logout(id);
  return true;
}

}  // namespace hikdecoder
