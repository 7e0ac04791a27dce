// The viewing client's side of the framed command protocol: one blocking TCP
// connection with a frame reader, the login, tree, live-video, command and
// file requests. Used by the dozivo-client tool and by the integration
// tests. Not thread-safe: one thread per connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/ReplayRecords.h"

namespace dzclient {

using Bytes = std::vector<uint8_t>;

// One received frame's payload (command record + data, or a media frame).
struct Message {
  Bytes payload;
  // The command record at its start; false for payloads shorter than 68 bytes.
  bool record(tRemoteCtrl& out) const;
  const uint8_t* data() const { return payload.data() + tRemoteCtrl::kSize; }
  size_t dataLen() const { return payload.size() < tRemoteCtrl::kSize ? 0 : payload.size() - tRemoteCtrl::kSize; }
};

class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // fromIp: the local address to connect from (empty: any).
  bool connect(const std::string& host, uint16_t port, int timeoutMs, std::string& err, const std::string& fromIp = "");
  void close();
  bool isOpen() const { return ffd >= 0; }
  // Framed send of record + data.
  bool send(const tRemoteCtrl& cmd, const void* data = nullptr, size_t n = 0);
  // Framed send of an arbitrary payload.
  bool sendPayload(const void* data, size_t n);
  // Bytes as they are (no frame).
  bool sendRaw(const void* data, size_t n);
  // The next message; nullopt on time-out or when the connection closed
  // (closed() tells which).
  std::optional<Message> recv(int timeoutMs);
  // The next message whose record satisfies pred; other messages are kept
  // for later recv calls.
  std::optional<Message> waitFor(const std::function<bool(const tRemoteCtrl&)>& pred, int timeoutMs);
  bool closed() const { return fclosed; }

 private:
  bool fill(int timeoutMs);
  int ffd = -1;
  bool fclosed = false;
  Bytes fbuf;
  std::deque<Message> fready;
  std::deque<Message> fkept;
};

// A command record with a fresh request identity.
tRemoteCtrl makeCmd(uint8_t type, uint8_t sub = 0);

struct LoginResult {
  bool ok = false;
  tRemoteCtrl rec{};
  tNvsInfo info{};
  std::string rights;  // web login only (256 characters)
  Bytes raw;           // whole reply payload
};
// Sends a login of kind code (49, 46, 48 or 47) and waits for its reply.
bool login(Conn& c, uint8_t code, const std::string& user, const std::string& pass, LoginResult& out, int timeoutMs,
           std::string& err);

struct Channel {
  tRDNatDevPort port{};
};
struct Device {
  tNatDevInfo info{};
  std::vector<tRDNatDevPort> ports;
};
struct NvsTree {
  tNvsInfo nvs{};
  std::vector<Device> devices;
};
// The server's top-level nodes (DVM_DVLoadNvs to the server's GUID).
bool loadNodes(Conn& c, const tGUID& server, std::vector<tNvsInfo>& out, int timeoutMs, std::string& err);
// Every node below the server, depth first: its own nodes and, below each
// cascaded server (kind 8), that server's nodes (at most 16 levels, each
// server once). A cascaded server that does not answer keeps its reason in
// problem and has nothing below it; only the first level's failure fails.
struct NodeAt {
  tNvsInfo info{};
  int depth = 0;
  std::string problem;
};
bool walkNodes(Conn& c, const tGUID& server, std::vector<NodeAt>& out, int timeoutMs, std::string& err);
// One node's device tree.
bool loadTree(Conn& c, const tNvsInfo& nvs, NvsTree& out, int timeoutMs, std::string& err);

// Where a VDID lives: NVS GUID, device GUID, channel. Searches the tree of
// every NVS below the server, cascaded servers' included; false with a
// reason when the channel does not exist.
struct ChannelRef {
  tGUID nvs, dev;
  int32_t channel = 0;
};
bool findChannel(Conn& c, const tGUID& server, const std::string& vdid, ChannelRef& out, int timeoutMs,
                 std::string& err);

// The live-video request for a channel (sent on a connection of its own).
tRemoteCtrl liveRequest(const ChannelRef& ref, uint8_t stream);

// Media frame payload: frame type, frame time, then the frame's bytes.
struct MediaFrame {
  uint8_t type = 0;
  double time = 0;
  const uint8_t* data = nullptr;
  size_t len = 0;
};
bool parseMedia(const Message& m, MediaFrame& out);

// Recording search (DVM_PlayQry) of a channel between two date-times; the
// full form (1280-byte records, what a replay needs) unless shortForm.
// Every found file comes back as a full record (a found-file record is
// turned into one the way the server does).
struct RecordFile {
  tVDPlayFileinfo file{};
  double begin = 0, end = 0;
  uint64_t size = 0;
  std::string name;
};
bool searchRecords(Conn& c, const ChannelRef& ref, double begin, double end, bool shortForm,
                   std::vector<RecordFile>& out, int timeoutMs, std::string& err);
// The replay request (DVM_PlayHis) for a file, window start..end (0: the file's).
Bytes replayRequest(const ChannelRef& ref, const tVDPlayFileinfo& file, double start, double end);
// A media frame whose data begins with "EOF" ends a replay.
bool isEndOfFile(const MediaFrame& m);
// Date-time from "YYYY-MM-DD hh:mm:ss", "YYYYMMDDThhmmss", "now" or
// "now-SECONDS" (local time); false when it does not parse.
bool parseWhen(const std::string& text, double& out);
std::string whenText(double dt);

// Reassembles a DVM_Getfile transfer (pieces until the end marker).
// reply255 is set when the server answered "not found".
bool getFile(Conn& c, uint8_t subtype, const std::string& nameGbk, Bytes& out, bool& notFound, int timeoutMs,
             std::string& err);
// The map list (DVM_Getfile sub-code 3); an empty list gets no reply, so a
// time-out means no maps.
bool getMaps(Conn& c, std::vector<std::string>& names, int timeoutMs);

std::string guidText(const tGUID& g);
bool parseGuid(const std::string& text, tGUID& g);  // compact or braced form

}  // namespace dzclient
