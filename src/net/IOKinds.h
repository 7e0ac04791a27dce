// The connection kinds: one row per kind says how a connection of that kind
// is carried, framed, sent to and stopped, and which audience its viewers
// count under. Every per-kind decision of the connection layer reads this
// table. The rows the connection layer's own listeners and pool choose are
// here; a module whose connections are its own adds its row with
// addIOKind(), from the file that makes those connections (the TV wall's
// decoder outputs, tvwall/WallPush.cpp).
//
// The rows (IOKinds.cpp and the modules'); receive is the receive capacity, min. payload the smallest payload
// delivered, postsend what postsend sends, media frame what the media path sends:
//
//   kind  name      transport      framing  on error    receive  min. payload     postsend           media frame
//   0     video     TCP            framed   stop, keep  1 MiB    1                plain frame        shared frame
//   1     command   TCP            framed   stop, keep  1 MiB    68 or stop byte  plain frame        shared frame
//   2     client    TCP accepted   framed   release     1 MiB    68 or stop byte  plain/media frame  shared frame
//   10    rtsp      TCP accepted   raw      release     64 KiB   1                nothing            RTP interleaved
//   11    rtp-out   UDP connected  raw      release     256 KiB  1                attachment         RTP/TS datagrams
//   13    udp       UDP            raw      release     64 KiB   1                one datagram       —
//   14    udp-kept  UDP            raw      stop, keep  64 KiB   1                one datagram       —
//   17    linkage   TCP accepted   raw      release     512 KiB  1                bytes as they are  shared frame
//   18    tv-out    UDP connected  raw      stop, keep  256 KiB  1                attachment         RTP/TS datagrams
//         (tvwall)
//
// "Stop, keep": the connection stops but stays taken; its owner (or the pool's reconnect thread) connects it again.
// "Release": it goes back to its pool or listener and its handle dies.
#pragma once

#include <cstddef>
#include <cstdint>

enum class tIOTransport : uint8_t { none, tcp, udp };

// How received bytes reach the message handler.
enum class tIOFraming : uint8_t {
  raw,     // each read or datagram as it came
  framed,  // whole frames of the command protocol, cut by tFrameCutter
};

// What an I/O error (peer gone, failed send) does to the connection.
enum class tIOOnError : uint8_t {
  release,   // stop and give the object back to its pool or listener
  stopKeep,  // stop but keep it taken: its owner reconnects it
};

// What postsend() makes of a payload.
enum class tIOSendForm : uint8_t {
  none,          // nothing (RTSP control: replies go through postsendOrg)
  frame,         // one plain frame around the payload
  frameOrMedia,  // a media frame when a frame type is given, else a plain frame
  attachment,    // media handed to the attachment (its UDP packetiser)
  asIs,          // the bytes as they are (TCP) or one datagram (UDP)
};

// What a whole media frame (postsendioOrgUpData) becomes.
enum class tIOMediaForm : uint8_t {
  frame,      // the frame itself, queued without a copy
  rtpTcp,     // RTP packets interleaved in the control connection
  udpOutput,  // RTP or TS datagrams of the attachment's sender
};

// Whom a live viewer on such a connection counts as (the counters and the
// viewer's stall rules).
enum class tIOAudience : uint8_t { framed, rtsp, sip, decoder };

struct tIOKind {
  uint8_t kind;
  const char* name;
  tIOTransport transport;
  tIOFraming framing;
  tIOOnError onError;
  uint32_t recvCapacity;  // largest frame or read
  uint32_t minPayload;    // shorter frames are dropped before the handler
  bool stopByte;          // a lone stop byte passes the minimum
  tIOSendForm send;
  tIOMediaForm media;
  bool connectedUdp;  // UDP output connected to its one peer
  bool receives;      // a receive is kept outstanding once connected
  bool noDelay;       // TCP_NODELAY on the socket
  tIOAudience audience = tIOAudience::framed;
};

// The row of a kind; unknown kinds get a row that carries nothing.
const tIOKind& ioKind(uint8_t kind);

// Adds a module's row. Called during static initialisation (before any
// connection exists, so lookups need no lock); false, and nothing changes,
// when the kind already has a row.
bool addIOKind(const tIOKind& row);
