// dozivo-client: a command-line viewing client of the forwarding server.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientLib.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/TvWallRecords.h"

using namespace dzclient;

namespace {

// Writes to the given stream: stdout for --help (exit 0), stderr for usage errors (exit 2).
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: dozivo-client [options] COMMAND [arguments]\n"
               "A viewing client of the dozivo forwarding server (framed command protocol).\n\n"
               "Options:\n"
               "  --host HOST        server address (default 127.0.0.1)\n"
               "  --port PORT        service port (default 16687)\n"
               "  --user NAME        user name (default 888888)\n"
               "  --pass PASSWORD    password (default empty)\n"
               "  --login KIND       login | test | web | phone (default login)\n"
               "  --timeout MS       time to wait for an answer (default 5000)\n\n"
               "Commands:\n"
               "  info                        log in and print the server description\n"
               "  tree                        print the nodes, devices and channels (with VDIDs)\n"
               "  live VDID [--sub] [--out FILE|-] [--frames N] [--seconds S]\n"
               "                              write the channel's live H.264 (Annex-B) to FILE or\n"
               "                              stdout (default), e.g. dozivo-client live VDID | ffplay -\n"
               "  search VDID [--from T] [--to T] [--short]\n"
               "                              list the channel's recordings (default: the last hour;\n"
               "                              T is \"YYYY-MM-DD hh:mm:ss\", YYYYMMDDThhmmss, now or\n"
               "                              now-SECONDS; --short asks for found-file records)\n"
               "  replay VDID [--from T] [--to T] [--index N] [--start T] [--end T] [--out FILE|-]\n"
               "         [--fast F] [--pause-at N] [--pause-ms MS] [--seek-at N] [--seek-to T]\n"
               "                              search, then replay file N (default 0) as H.264\n"
               "                              (Annex-B) to FILE or stdout until its end (\"EOF\"),\n"
               "                              e.g. dozivo-client replay VDID | ffprobe -; play\n"
               "                              controls: fast F (1-8) at the start, pause after frame\n"
               "                              N for MS ms (default 1000), seek to T after frame N (default 1)\n"
               "  ptz VDID CODE [--data N]    send a PTZ command (sub-code CODE), print the reply\n"
               "  ptzstop VDID                send a PTZ stop\n"
               "  state NVS-GUID [--seconds S]  ask an NVS for its states; print what is broadcast\n"
               "  watch [--seconds S]         print the messages broadcast to this station\n"
               "  maps                        list the maps\n"
               "  getmap NAME [--kind jpg|pf|dat] [--out FILE|-]\n"
               "                              fetch a map file (default kind jpg, to stdout)\n"
               "  wall info                   print the TV wall: screens, outputs and what each shows\n"
               "  wall show OUTPUT VDID       show a camera on a decoder output\n"
               "  wall clear OUTPUT | wall clearall\n"
               "  wall screen SCREEN OUTPUT   feed a screen from a decoder output\n"
               "  wall screenclear SCREEN | wall screensclear\n"
               "  wall grid ROWS COLS         set the wall's rows and columns\n"
               "  wall link GROUP ROWS COLS OUTPUT...   join screens into one picture\n"
               "  wall unlink GROUP\n"
               "  wall scenes                 list the TV-wall scenes\n"
               "  wall scene-save NAME SCREEN=VDID...  save a scene (cameras on screens)\n"
               "  wall scene-do ID | wall scene-del ID   apply or delete a scene\n\n"
               "Exit status: 0 success, 1 refused or failed, 2 usage.\n");
}

// Holds the parsed command line: connection settings, the positional words (args[0] is the
// command) and command flags keyed without their leading "--", with "1" stored for switches.
struct Opts {
  std::string host = "127.0.0.1";
  uint16_t port = 16687;
  std::string user = "888888", pass;
  uint8_t loginKind = DVM_login;
  int timeout = 5000;
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;  // command flags (--sub, --out ...)
  bool has(const std::string& k) const { return flags.count(k) != 0; }
  // Returns def for a missing flag, so each default is written where the flag is used.
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = flags.find(k);
    return it == flags.end() ? def : it->second;
  }
};

// Prints the message and returns exit status 1, so callers can write return fail(...).
int fail(const std::string& msg) {
  std::fprintf(stderr, "dozivo-client: %s\n", msg.c_str());
  return 1;
}

// Node names are GBK on the wire and converted to UTF-8 for the terminal.
std::string nvsLine(const tNvsInfo& n) {
  return guidText(n.fguid) + "  kind " + std::to_string(n.fnodetype) + "  \"" + gbkToUtf8(fieldText(n.fname)) + "\"";
}

// With SIGPIPE ignored in main, writing to a closed pipe gives a short count; callers take that as
// the reader having gone away.
bool writeAll(FILE* f, const uint8_t* p, size_t n) {
  return std::fwrite(p, 1, n, f) == n;
}

// One line per record for ptz and watch; dataLen is the byte count after the record.
void printRecord(const char* what, const tRemoteCtrl& r, size_t dataLen) {
  std::printf("%s type %d sub %d devtype %d data %d port %d guid %s bytes %zu\n", what, r.ftype, r.fsubtype, r.fdevtype,
              r.fdata, r.fport, guidText(r.fguid).c_str(), dataLen);
}

// Steady-clock milliseconds for deadlines; the library's nowMs is in an anonymous namespace and
// cannot be called from here.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Resolves the VDID on the login connection, then opens a second connection that carries only the
// live request and the video, with no login of its own. Frames are written until --frames,
// --seconds, a refusal, a write failure or silence. The first frame may take --timeout, later ones
// 10 seconds. A 1-byte payload is sent before v closes.
int cmdLive(const Opts& o, Conn& c, const LoginResult& lr) {
  if (o.args.size() < 2) return fail("live: a VDID is needed");
  std::string err;
  ChannelRef ref;
  if (!findChannel(c, lr.info.fguid, o.args[1], ref, o.timeout, err)) return fail(err);
  Conn v;
  if (!v.connect(o.host, o.port, o.timeout, err)) return fail(err);
  if (!v.send(liveRequest(ref, o.has("sub") ? 1 : 0))) return fail("live: request not sent");
  const std::string out = o.get("out", "-");
  FILE* f = out == "-" ? stdout : std::fopen(out.c_str(), "wb");
  if (!f) return fail("cannot write " + out);
  // main has already checked these flags with stol, so these calls do not throw here.
  const long maxFrames = std::stol(o.get("frames", "0"));
  const long seconds = std::stol(o.get("seconds", "0"));
  // 0 means no time limit. The check runs only between messages, so a silent stream can overrun by
  // up to the recv wait.
  const int64_t end = seconds > 0 ? nowMs() + seconds * 1000 : 0;
  long frames = 0;
  bool first = true;
  int rc = 0;
  for (;;) {
    if (end && nowMs() >= end) break;
    auto m = v.recv(first ? o.timeout : 10000);
    // After video has flowed, a time-out ends with status 0; only a server close is reported as a
    // failure.
    if (!m) {
      if (first)
        rc = fail("live: no video from the server (channel off-line or not allowed)");
      else if (v.closed())
        rc = fail("live: the server closed the video connection");
      break;
    }
    tRemoteCtrl r;
    if (m->record(r) && r.ftype == DVM_ErrorReply) {
      rc = fail("live: refused by the server");
      break;
    }
    MediaFrame mf;
    // Skips payloads too short to parse and media frames whose type byte equals DVM_ErrorReply;
    // first stays true until a usable frame arrives.
    if (!parseMedia(*m, mf) || mf.type == DVM_ErrorReply) continue;
    first = false;
    if (!writeAll(f, mf.data, mf.len)) break;  // reader went away
    // Flushing each frame lets a pipe reader see it at once.
    std::fflush(f);
    if (maxFrames > 0 && ++frames >= maxFrames) break;
  }
  // Sent on every way out of the loop; the send result is not checked.
  const uint8_t stop = 63;
  v.sendPayload(&stop, 1);
  if (f != stdout) std::fclose(f);
  return rc;
}

// The search window of search and replay: --from/--to, default the last hour.
bool searchWindow(const Opts& o, double& from, double& to, std::string& err) {
  // Defaults are parsed like user text: from now-3600 to now.
  if (!parseWhen(o.get("from", "now-3600"), from) || !parseWhen(o.get("to", "now"), to)) {
    err = "bad --from or --to (\"YYYY-MM-DD hh:mm:ss\", YYYYMMDDThhmmss, now or now-SECONDS)";
    return false;
  }
  return true;
}

// The printed index is the position in this result list. replay --index picks from its own
// full-form search of the window, and the count goes to stderr so that stdout holds only the list.
int cmdSearch(const Opts& o, Conn& c, const LoginResult& lr) {
  if (o.args.size() < 2) return fail("search: a VDID is needed");
  std::string err;
  ChannelRef ref;
  double from = 0, to = 0;
  if (!searchWindow(o, from, to, err) || !findChannel(c, lr.info.fguid, o.args[1], ref, o.timeout, err))
    return fail(err);
  std::vector<RecordFile> files;
  if (!searchRecords(c, ref, from, to, o.has("short"), files, o.timeout, err)) return fail(err);
  for (size_t i = 0; i < files.size(); ++i)
    std::printf("%zu  %s  %s  %llu bytes  %s\n", i, whenText(files[i].begin).c_str(), whenText(files[i].end).c_str(),
                static_cast<unsigned long long>(files[i].size), gbkToUtf8(files[i].name).c_str());
  std::fprintf(stderr, "dozivo-client: %zu recordings\n", files.size());
  return 0;
}

// Searches the window in full form, since the replay request needs the full record, then replays
// file --index on a second connection until the "EOF" frame. Controls are payloads of a code byte
// plus an optional 8-byte time. fast is sent once at the start; pause, then play, follows frame
// --pause-at, and a position change follows frame --seek-at (default 1, only with --seek-to).
int cmdReplay(const Opts& o, Conn& c, const LoginResult& lr) {
  if (o.args.size() < 2) return fail("replay: a VDID is needed");
  std::string err;
  ChannelRef ref;
  double from = 0, to = 0, start = 0, end = 0, seekTo = 0;
  if (!searchWindow(o, from, to, err) || !findChannel(c, lr.info.fguid, o.args[1], ref, o.timeout, err))
    return fail(err);
  // Each of these is parsed only when given; absent ones stay 0 and reach replayRequest as 0.
  if ((o.has("start") && !parseWhen(o.get("start"), start)) || (o.has("end") && !parseWhen(o.get("end"), end)) ||
      (o.has("seek-to") && !parseWhen(o.get("seek-to"), seekTo)))
    return fail("replay: bad --start, --end or --seek-to");
  std::vector<RecordFile> files;
  if (!searchRecords(c, ref, from, to, false, files, o.timeout, err)) return fail(err);
  // Checked against the result count below, so an empty result also fails here.
  const size_t index = size_t(std::stoul(o.get("index", "0")));
  if (index >= files.size())
    return fail("replay: no recording " + std::to_string(index) + " (" + std::to_string(files.size()) + " found)");
  const RecordFile& rf = files[index];
  std::fprintf(stderr, "dozivo-client: replaying %s .. %s %s\n", whenText(rf.begin).c_str(), whenText(rf.end).c_str(),
               gbkToUtf8(rf.name).c_str());
  // The replay has a connection of its own; the login connection stays.
  Conn v;
  if (!v.connect(o.host, o.port, o.timeout, err)) return fail(err);
  const Bytes req = replayRequest(ref, rf.file, start, end);
  if (!v.sendPayload(req.data(), req.size())) return fail("replay: request not sent");
  // Builds a payload from the head bytes plus, when t is given, the 8 raw bytes of that double, so
  // a seek sends 9 bytes.
  auto control = [&v](std::initializer_list<uint8_t> head, const double* t = nullptr) {
    Bytes m(head);
    if (t) m.insert(m.end(), reinterpret_cast<const uint8_t*>(t), reinterpret_cast<const uint8_t*>(t) + 8);
    return v.sendPayload(m.data(), m.size());
  };
  if (o.has("fast")) {
    const long f = std::stol(o.get("fast"));
    if (f < 1 || f > 8) return fail("replay: --fast must be 1 to 8");
    // Sent before any video is read; its send result is not checked.
    control({DVM_PlayFast, uint8_t(f)});
  }
  const std::string out = o.get("out", "-");
  FILE* f = out == "-" ? stdout : std::fopen(out.c_str(), "wb");
  if (!f) return fail("cannot write " + out);
  // The frame count is at least 1 when compared, so the default -1 means no pause, and likewise no
  // seek without --seek-to.
  const long pauseAt = std::stol(o.get("pause-at", "-1"));
  const long pauseMs = std::stol(o.get("pause-ms", "1000"));
  const long seekAt = o.has("seek-to") ? std::stol(o.get("seek-at", "1")) : -1;
  long frames = 0;
  int rc = 0;
  for (;;) {
    // After the first frame, 10 seconds of silence end the replay with an error, because a
    // finished replay ends with "EOF".
    auto m = v.recv(frames == 0 ? o.timeout : 10000);
    if (!m) {
      rc = fail(frames == 0 ? "replay: no video from the server" : "replay: the stream stopped before its end");
      break;
    }
    tRemoteCtrl r;
    if (m->record(r) && r.ftype == DVM_ErrorReply) {
      rc = fail("replay: refused by the server");
      break;
    }
    MediaFrame mf;
    // Unlike live, replay writes media frames of every type.
    if (!parseMedia(*m, mf)) continue;
    if (isEndOfFile(mf)) {
      std::fprintf(stderr, "dozivo-client: end of recording after %ld frames\n", frames);
      break;
    }
    if (!writeAll(f, mf.data, mf.len)) break;  // reader went away
    std::fflush(f);
    ++frames;
    // The pause sleeps this thread; frames arriving meanwhile wait in the socket and are read
    // afterwards.
    if (frames == pauseAt) {
      control({DVM_PlayPause});
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      control({DVM_Play});
    }
    if (frames == seekAt) control({DVM_PlayChangePos}, &seekTo);
  }
  const uint8_t stop = 63;
  v.sendPayload(&stop, 1);
  if (f != stdout) std::fclose(f);
  return rc;
}

// ptz needs a VDID and CODE, ptzstop only a VDID. CODE becomes the sub-type and --data goes in
// fdata. The reply must carry this request's id and GUID and have either the same type or the
// error type.
int cmdPtz(const Opts& o, Conn& c, const LoginResult& lr, bool stop) {
  if (o.args.size() < (stop ? 2u : 3u)) return fail("ptz: VDID and CODE are needed");
  std::string err;
  ChannelRef ref;
  if (!findChannel(c, lr.info.fguid, o.args[1], ref, o.timeout, err)) return fail(err);
  // The uint8_t cast keeps the low 8 bits, so CODE 257 sends 1.
  tRemoteCtrl cmd = makeCmd(stop ? DVM_PtzStop : DVM_Ptz, stop ? 0 : uint8_t(std::stoi(o.args[2])));
  cmd.fDevguid = ref.nvs;
  cmd.fguid = ref.dev;
  cmd.fport = ref.channel;
  cmd.fdata = uint8_t(std::stoi(o.get("data", "0")));
  cmd.fneedback = 1;
  if (!c.send(cmd)) return fail("ptz: not sent");
  auto m = c.waitFor(
      [&](const tRemoteCtrl& r) {
        return (r.ftype == cmd.ftype || r.ftype == DVM_ErrorReply) && r.fcmdid == cmd.fcmdid &&
               r.fcmdguid == cmd.fcmdguid;
      },
      o.timeout);
  tRemoteCtrl r;
  if (!m || !m->record(r)) return fail("ptz: no reply");
  if (r.ftype == DVM_ErrorReply) return fail("ptz: refused by the server (right not granted?)");
  printRecord("reply", r, m->dataLen());
  return 0;
}

// Optionally sends one record, then prints each record that arrives on the login connection for
// --seconds (default 5). recv returns messages parked by earlier waitFor calls first, so messages
// that arrived before the login reply can appear at the start.
int cmdWatch(const Opts& o, Conn& c, const tRemoteCtrl* sent) {
  if (sent && !c.send(*sent)) return fail("not sent");
  const int64_t end = nowMs() + std::stol(o.get("seconds", "5")) * 1000;
  for (;;) {
    const int64_t left = end - nowMs();
    if (left <= 0) break;
    auto m = c.recv(int(left));
    if (!m) {
      // A time-out ends the watch with status 0; only a close by the server is a failure.
      if (c.closed()) return fail("connection closed by the server");
      break;
    }
    tRemoteCtrl r;
    if (m->record(r)) printRecord("message", r, m->dataLen());
    std::fflush(stdout);
  }
  return 0;
}

// --- TV wall (DVM_NatCode) ---

int byteArg(const std::string& v, const char* what) {
  // stol's exceptions and this range error reach main's second catch, which exits with status 1.
  const long n = std::stol(v);
  if (n < 0 || n > 255) throw std::invalid_argument(std::string(what) + " must be 0..255");
  return int(n);
}

// Prints the TV-wall description (record, tTVWall, uint16 m, m x 32 bytes).
int printWall(const Message& m) {
  // The data holds a tTVWall, a 16-bit output count, then 32-byte entries: window, source and
  // output number, the device GUID at 12..27 and the channel at 28, where a negative channel shows
  // "-". For example, 3 outputs need tTVWall::kSize + 2 + 96 bytes.
  const size_t head = tTVWall::kSize + 2;
  if (m.dataLen() < head) return fail("wall: short description");
  auto wall = std::make_unique<tTVWall>();
  if (!wireDecode(m.data(), tTVWall::kSize, *wall)) return fail("wall: bad description");
  uint16_t count = 0;
  // The count is copied in host byte order, like the other raw fields here.
  std::memcpy(&count, m.data() + tTVWall::kSize, 2);
  if (m.dataLen() < head + size_t(count) * 32) return fail("wall: outputs cut short");
  std::printf("wall %d x %d\n", wall->frow, wall->frol);
  for (int s = 0; s < cnTVWallScreens; ++s)
    if (wall->fScreenlinkOut[s] >= 0) std::printf("screen %d output %d\n", s, wall->fScreenlinkOut[s]);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* r = m.data() + head + size_t(i) * 32;
    int32_t win, src, num, port;
    std::memcpy(&win, r, 4), std::memcpy(&src, r + 4, 4), std::memcpy(&num, r + 8, 4), std::memcpy(&port, r + 28, 4);
    tGUID dev;
    wireDecode(r + 12, 16, dev);
    std::printf("output %d window %d source %d shows %s\n", num, win, src,
                port < 0 ? "-" : makeVDID(dev, port).c_str());
  }
  return 0;
}

// Scenes (DVM_TVSences).
int cmdScene(const Opts& o, Conn& c, const LoginResult& lr) {
  // Handles the scene sub-commands. Replies are matched by type and sub-type only, not by request
  // id, so any scene message with that sub-type within the time-out is taken.
  const std::string& sub = o.args[1];
  tRemoteCtrl cmd = makeCmd(DVM_TVSences);
  cmd.fguid = lr.info.fguid;
  auto waitSub = [&](uint8_t s) {
    return c.waitFor([s](const tRemoteCtrl& r) { return r.ftype == DVM_TVSences && r.fsubtype == s; }, o.timeout);
  };
  if (sub == "scenes") {
    cmd.fsubtype = DVM_TVSencesLoad;
    if (!c.send(cmd)) return fail("not sent");
    // No reply within the time-out is read as an empty list.
    auto m = waitSub(DVM_TVSencesLoad);
    if (!m) {
      std::printf("no scenes\n");
      return 0;
    }
    uint16_t n = 0;
    if (m->dataLen() >= 2) std::memcpy(&n, m->data(), 2);
    // The loop stops at the smaller of the stated count and the number of records the data holds.
    for (uint16_t i = 0; i < n && m->dataLen() >= 2 + size_t(i + 1) * tRDScense::kSize; ++i) {
      tRDScense s;
      // Copied byte for byte, so tRDScense's in-memory layout is what the wire carries.
      std::memcpy(&s, m->data() + 2 + size_t(i) * tRDScense::kSize, tRDScense::kSize);
      std::printf("scene %d \"%s\" windows %d\n", s.fid, gbkToUtf8(fieldText(s.fname)).c_str(), s.fdiv);
    }
    return 0;
  }
  if (sub == "scene-save") {
    if (o.args.size() < 4) return fail("wall scene-save: NAME and at least one SCREEN=VDID");
    tRDScense s;
    setFieldText(s.fname, utf8ToGbk(o.args[2]));
    Bytes entries;
    for (size_t i = 3; i < o.args.size(); ++i) {
      // Each entry is SCREEN=VDID, and each VDID is resolved through a full node walk.
      const size_t eq = o.args[i].find('=');
      if (eq == std::string::npos) return fail("wall scene-save: \"" + o.args[i] + "\" is not SCREEN=VDID");
      ChannelRef ref;
      std::string err;
      if (!findChannel(c, lr.info.fguid, o.args[i].substr(eq + 1), ref, o.timeout, err)) return fail(err);
      tRDScenseDetil d;
      d.fdivid = std::stoi(o.args[i].substr(0, eq));
      d.fguid = ref.dev;
      d.fport = ref.channel;
      const size_t at = entries.size();
      entries.resize(at + tRDScenseDetil::kSize);
      std::memcpy(entries.data() + at, &d, tRDScenseDetil::kSize);
    }
    // fdiv and fport both get the number of entries.
    s.fdiv = s.fport = int32_t(entries.size() / tRDScenseDetil::kSize);
    Bytes payload(tRDScense::kSize);
    std::memcpy(payload.data(), &s, tRDScense::kSize);
    payload.insert(payload.end(), entries.begin(), entries.end());
    cmd.fsubtype = DVM_TVSencesSave;
    if (!c.send(cmd, payload.data(), payload.size())) return fail("not sent");
    // Success is the update notice, whose data starts with the saved scene and its assigned id.
    auto m = waitSub(DVM_TVSencesUpdate);
    if (!m || m->dataLen() < tRDScense::kSize) return fail("wall scene-save: no notice");
    std::memcpy(&s, m->data(), tRDScense::kSize);
    std::printf("scene saved %d\n", s.fid);
    return 0;
  }
  if (sub == "scene-do" || sub == "scene-del") {
    if (o.args.size() < 3) return fail("wall " + sub + ": a scene id is needed");
    cmd.fsubtype = sub == "scene-do" ? DVM_TVSencesDo : DVM_TVSencesDel;
    cmd.fport = std::stoi(o.args[2]);
    if (!c.send(cmd)) return fail("not sent");
    if (sub == "scene-do") return 0;  // applied without a reply
    // Any delete notice counts as success; its scene id is not compared.
    return waitSub(DVM_TVSencesDel) ? 0 : fail("wall scene-del: no such scene");
  }
  return fail("wall: unknown sub-command \"" + sub + "\"");
}

// Builds one DVM_NatCode record per sub-command. Arguments go into fdevtype, fport, fdata, frel
// or, for link, a data block of output numbers. Sub-commands with a notice wait for the notice of
// that sub-type and print the wall from it; the others return once sent. Missing or bad arguments
// throw, ending with status 1.
int cmdWall(const Opts& o, Conn& c, const LoginResult& lr) {
  if (o.args.size() < 2) return fail("wall: a sub-command is needed (info, show, clear, ...)");
  const std::string& sub = o.args[1];
  // n counts the words after the sub-command, so args must hold the verb, the sub-command and n
  // more.
  auto need = [&](size_t n) {
    if (o.args.size() < n + 2) throw std::invalid_argument("wall " + sub + ": " + std::to_string(n) + " arguments");
  };
  tRemoteCtrl cmd = makeCmd(DVM_NatCode);
  cmd.fguid = lr.info.fguid;
  Bytes cells;
  uint8_t notice = 0;  // the sub-code of the change notice to wait for, 0 none
  // Scene words are routed before any other sub-command is matched.
  if (sub.rfind("scene", 0) == 0) return cmdScene(o, c, lr);
  if (sub == "info") {
    cmd.fsubtype = DVM_NatCodeInfo;
    if (!c.send(cmd)) return fail("not sent");
    auto m = c.waitFor([](const tRemoteCtrl& r) { return r.ftype == DVM_NatCode && r.fsubtype == DVM_NatCodeInfo; },
                       o.timeout);
    return m ? printWall(*m) : fail("wall info: no answer (no decoder on this server?)");
  } else if (sub == "show") {
    need(2);
    ChannelRef ref;
    std::string err;
    if (!findChannel(c, lr.info.fguid, o.args[3], ref, o.timeout, err)) return fail(err);
    cmd.fsubtype = DVM_NatCodeScreenLinkSur;
    // fdevtype carries the decoder output number here.
    cmd.fdevtype = uint8_t(byteArg(o.args[2], "OUTPUT"));
    cmd.fguid = ref.dev;
    cmd.fport = ref.channel;
    notice = DVM_NatCodeScreenLinkSur;
  } else if (sub == "clear") {
    need(1);
    cmd.fsubtype = DVM_NatCodeScreenLinkSurClear;
    cmd.fdevtype = uint8_t(byteArg(o.args[2], "OUTPUT"));
    notice = DVM_NatCodeScreenLinkSurClear;
  } else if (sub == "clearall") {
    cmd.fsubtype = DVM_NatCodeScreenLinkSurClearAll;
  } else if (sub == "screen") {
    need(2);
    cmd.fsubtype = DVM_NatCodeScreenLinkOutPut;
    cmd.fdevtype = uint8_t(byteArg(o.args[2], "SCREEN"));
    cmd.fport = std::stoi(o.args[3]);
  } else if (sub == "screenclear") {
    need(1);
    cmd.fsubtype = DVM_NatCodeScreenLinkOutPutClear;
    cmd.fdevtype = uint8_t(byteArg(o.args[2], "SCREEN"));
  } else if (sub == "screensclear") {
    cmd.fsubtype = DVM_NatCodeScreenLinkOutPutClearAll;
  } else if (sub == "grid") {
    need(2);
    cmd.fsubtype = DVM_NatCodeScreen;
    cmd.fdevtype = uint8_t(byteArg(o.args[2], "ROWS"));
    cmd.fdata = uint8_t(byteArg(o.args[3], "COLS"));
  } else if (sub == "link" || sub == "unlink") {
    need(sub == "link" ? 4 : 1);
    cmd.fsubtype = sub == "link" ? DVM_NatCodeScreenLinks : DVM_NatCodeScreenLinksClear;
    cmd.fport = std::stoi(o.args[2]);
    if (sub == "link") {
      cmd.fdata = uint8_t(byteArg(o.args[3], "ROWS"));
      cmd.frel = uint8_t(byteArg(o.args[4], "COLS"));
      // At most 64 outputs are sent; extra ones are dropped, and fdevtype holds the number sent.
      for (size_t i = 5; i < o.args.size() && cells.size() < 64; ++i)
        cells.push_back(uint8_t(byteArg(o.args[i], "OUTPUT")));
      cmd.fdevtype = uint8_t(cells.size());
    }
    notice = cmd.fsubtype;
  } else {
    return fail("wall: unknown sub-command \"" + sub + "\"");
  }
  if (!c.send(cmd, cells.data(), cells.size())) return fail("not sent");
  if (!notice) return 0;  // the server answers these with nothing
  auto m =
      c.waitFor([notice](const tRemoteCtrl& r) { return r.ftype == DVM_NatCode && r.fsubtype == notice; }, o.timeout);
  if (!m) return fail("wall " + sub + ": no change notice (refused or not done)");
  tRemoteCtrl r;
  m->record(r);
  std::printf("notice %d fdata %d fport %d\n", r.fsubtype, r.fdata, r.fport);
  // The notice's data is read as a wall description.
  return printWall(*m);
}

// Every command first connects and logs in on one connection, and info only prints the login
// reply. The other commands reuse that connection; live and replay open one more for their video.
int run(const Opts& o) {
  const std::string& verb = o.args[0];
  Conn c;
  std::string err;
  if (!c.connect(o.host, o.port, o.timeout, err)) return fail(err);
  LoginResult lr;
  if (!login(c, o.loginKind, o.user, o.pass, lr, o.timeout, err)) return fail(err);
  if (verb == "info") {
    std::printf("server %s\n", nvsLine(lr.info).c_str());
    std::printf("service port %d, web %s port %d, RTSP %s port %d, cells %d\n", lr.info.fServerport,
                lr.info.fwebenable ? "on" : "off", lr.info.fwebport, lr.info.frtspenable ? "on" : "off",
                lr.info.frtspport, lr.info.fhascell);
    // rights is filled only by a web login.
    if (!lr.rights.empty()) std::printf("rights %s\n", lr.rights.c_str());
    return 0;
  }
  if (verb == "tree") {
    // Nodes below a cascaded server are indented one step further.
    std::vector<NodeAt> nodes;
    if (!walkNodes(c, lr.info.fguid, nodes, o.timeout, err)) return fail(err);
    for (const auto& at : nodes) {
      const tNvsInfo& n = at.info;
      // Two spaces per cascade level.
      const std::string in(size_t(2 * at.depth), ' ');
      std::printf("%snode %s\n", in.c_str(), nvsLine(n).c_str());
      if (!at.problem.empty()) std::printf("%s  (%s)\n", in.c_str(), at.problem.c_str());
      if (n.fnodetype == ndNatNvsnode) continue;  // its nodes follow
      NvsTree t;
      // A tree that fails is printed and skipped; the walk's result alone decides the exit status.
      if (!loadTree(c, n, t, o.timeout, err)) {
        std::printf("%s  (%s)\n", in.c_str(), err.c_str());
        continue;
      }
      for (const auto& d : t.devices) {
        std::printf("%s  device %s  \"%s\"  %s  state %d  channels %u\n", in.c_str(), guidText(d.info.guid).c_str(),
                    gbkToUtf8(fieldText(d.info.DevName)).c_str(), fieldText(d.info.sip).c_str(), d.info.fstate,
                    d.info.cammers);
        for (size_t i = 0; i < d.ports.size(); ++i)
          std::printf("%s    %s  \"%s\"%s\n", in.c_str(), makeVDID(d.info.guid, int32_t(i)).c_str(),
                      gbkToUtf8(fieldText(d.ports[i].fDevName)).c_str(), d.ports[i].flost ? "  lost" : "");
      }
    }
    return 0;
  }
  if (verb == "live") return cmdLive(o, c, lr);
  if (verb == "search") return cmdSearch(o, c, lr);
  if (verb == "replay") return cmdReplay(o, c, lr);
  if (verb == "wall") return cmdWall(o, c, lr);
  if (verb == "ptz") return cmdPtz(o, c, lr, false);
  if (verb == "ptzstop") return cmdPtz(o, c, lr, true);
  if (verb == "watch") return cmdWatch(o, c, nullptr);
  if (verb == "state") {
    if (o.args.size() < 2) return fail("state: an NVS GUID is needed");
    tGUID g;
    if (!parseGuid(o.args[1], g)) return fail("state: \"" + o.args[1] + "\" is not a GUID");
    tRemoteCtrl cmd = makeCmd(DVM_RemoteRequestState);
    cmd.fguid = g;
    cmd.fDevguid = g;
    return cmdWatch(o, c, &cmd);
  }
  if (verb == "maps") {
    std::vector<std::string> names;
    if (!getMaps(c, names, o.timeout)) return fail("maps: request not sent");
    for (const auto& n : names) std::printf("%s\n", gbkToUtf8(n).c_str());
    return 0;
  }
  if (verb == "getmap") {
    if (o.args.size() < 2) return fail("getmap: a map name is needed");
    const std::string kind = o.get("kind", "jpg");
    // 255 marks an unknown kind here; the valid sub-codes are 0, 1 and 2.
    const uint8_t sub = kind == "jpg" ? 0 : kind == "pf" ? 1 : kind == "dat" ? 2 : 255;
    if (sub == 255) return fail("getmap: --kind must be jpg, pf or dat");
    Bytes data;
    bool notFound = false;
    if (!getFile(c, sub, utf8ToGbk(o.args[1]), data, notFound, o.timeout, err))
      return fail(notFound ? "map \"" + o.args[1] + "\" not found" : err);
    const std::string out = o.get("out", "-");
    FILE* f = out == "-" ? stdout : std::fopen(out.c_str(), "wb");
    if (!f) return fail("cannot write " + out);
    writeAll(f, data.data(), data.size());
    if (f != stdout) std::fclose(f);
    return 0;
  }
  return fail("unknown command \"" + verb + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe or socket gives an error return instead of
  // ending the process; writeAll and the send calls rely on that.
  signal(SIGPIPE, SIG_IGN);
  Opts o;
  // true means the flag takes the next word as its value, false marks a switch stored as "1".
  // These flags are accepted before or after the command words.
  static const std::map<std::string, bool> cmdFlags = {{"--sub", false},
                                                       {"--out", true},
                                                       {"--frames", true},
                                                       {"--seconds", true},
                                                       {"--data", true},
                                                       {"--kind", true},
                                                       // search and replay
                                                       {"--from", true},
                                                       {"--to", true},
                                                       {"--short", false},
                                                       {"--index", true},
                                                       {"--start", true},
                                                       {"--end", true},
                                                       {"--fast", true},
                                                       {"--pause-at", true},
                                                       {"--pause-ms", true},
                                                       {"--seek-at", true},
                                                       {"--seek-to", true}};
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Consumes the next word and throws if the flag is the last one.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        usage(stdout);
        return 0;
      } else if (a == "--host") {
        o.host = value();
      } else if (a == "--port") {
        int p = std::stoi(value());
        if (p <= 0 || p > 65535) throw std::invalid_argument("bad port");
        o.port = uint16_t(p);
      } else if (a == "--user") {
        o.user = value();
      } else if (a == "--pass") {
        o.pass = value();
      } else if (a == "--timeout") {
        // A timeout below 1 ms is raised to 1.
        o.timeout = std::max(1, std::stoi(value()));
      } else if (a == "--login") {
        std::string k = value();
        if (k == "login")
          o.loginKind = DVM_login;
        else if (k == "test")
          o.loginKind = DVM_loginTest;
        else if (k == "web")
          o.loginKind = DVM_Weblogin;
        else if (k == "phone")
          o.loginKind = DVM_Phonelogin;
        else
          throw std::invalid_argument("--login must be login, test, web or phone");
      } else if (auto it = cmdFlags.find(a); it != cmdFlags.end()) {
        o.flags[a.substr(2)] = it->second ? value() : "1";
      } else if (a.size() > 1 && a[0] == '-' && a != "-") {
        throw std::invalid_argument("unknown option " + a);
      } else {
        o.args.push_back(a);
      }
    }
    if (o.args.empty()) {
      usage(stderr);
      return 2;
    }
    // Numeric flags are checked before anything is sent.
    for (const char* k : {"frames", "seconds", "data", "index", "fast", "pause-at", "pause-ms", "seek-at"})
      if (o.has(k)) (void)std::stol(o.get(k));
  } catch (const std::exception& e) {
    // Parse errors, including failed number conversions, exit with status 2 after the usage text.
    std::fprintf(stderr, "dozivo-client: %s\n", e.what());
    usage(stderr);
    return 2;
  }
  // Errors thrown while running, such as bad numbers or missing wall arguments, exit with status
  // 1.
  try {
    return run(o);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
