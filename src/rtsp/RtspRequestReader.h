// Incremental reader of an RTSP control connection: bytes in, complete
// requests (head and body) and other stream events out. Pure, no I/O; one
// instance per control connection, fed by one thread at a time.
//
// Rules (decided byte by byte, so the result never depends on how the bytes
// were split into reads):
// - At a message boundary, '$' starts an interleaved frame ('$', channel,
//   16-bit big-endian length, payload) that is skipped without buffering; a
//   lone stop byte (63, '?') ends the stream; CR and LF are skipped.
// - Anything else is request text, held in a buffer of cnRtspBufSize bytes.
//   Once 20 bytes are held without the head being complete, the first 20
//   must contain "rtsp" (any case), else they are discarded; a complete head
//   without "rtsp" is discarded too.
// - When the head (ended by an empty line) is complete, Content-Length (an
//   unsigned decimal of at most 7 digits; absent or not a number: 0) gives
//   the body; head + body must fit the buffer.
// - A request that can never fit (no head end within the buffer, a longer
//   Content-Length, or head + body over the buffer) yields TooLarge with its
//   CSeq when that can be read; the reader is then closed and ignores all
//   further bytes, as after a stop byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr size_t cnRtspBufSize = 1024;

enum class tRtspReadKind : uint8_t {
  Request,      // text: the whole request, head and body
  Interleaved,  // channel, nlen: an interleaved frame header (payload skipped)
  StopByte,     // a standalone stop byte; the reader is closed
  Discarded,    // text: bytes thrown away as not RTSP
  TooLarge,     // cseq when readable; the reader is closed
};

struct tRtspReadItem {
  tRtspReadKind kind = tRtspReadKind::Request;
  std::string text;
  std::optional<uint32_t> cseq;
  uint8_t channel = 0;
  uint16_t nlen = 0;
};

// Receive state of the original handler, kept for the names.
struct tRecvinfo {
  size_t nrecv = 0;   // held bytes
  size_t cmdlen = 0;  // body length of the request being read
  size_t cmdtol = 0;  // whole length of the request being read, 0 = unknown
  size_t bufsize = cnRtspBufSize;
};

class tRtspRequestReader {
 public:
  // Consumes all n bytes (or stops early once closed) and appends events.
  void feed(const uint8_t* data, size_t n, std::vector<tRtspReadItem>& out);
  // Back to the initial state (connection reuse).
  void clear();
  bool closed() const { return fclosed; }
  // Mid-message: request text held, or an interleaved frame begun.
  bool pending() const { return !fclosed && (!FRecvBuf.empty() || fdollarHave > 0 || fskip > 0); }
  const tRecvinfo& recvinfo() const { return fRecvinfo; }

 private:
  void emitTooLarge(std::vector<tRtspReadItem>& out);

  std::string FRecvBuf;  // grows on demand up to cnRtspBufSize
  tRecvinfo fRecvinfo;
  uint8_t fdollar[4] = {};
  size_t fdollarHave = 0;  // bytes of an interleaved frame header held
  size_t fskip = 0;        // interleaved payload bytes still to skip
  size_t fheadScan = 0;    // where the search for the head end resumes
  bool fclosed = false;
};
