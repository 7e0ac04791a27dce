// Test support: the framed protocol from the peer's side, written apart from
// the server's framer so that the tests check it rather than repeat it.
// A frame is head (FFFFFFFF, length, FBFBFBFB), payload, tail (FDFDFDFD,
// ~length, FCFCFCFC), all little-endian.
//
// framed() builds a frame, FrameSplitter cuts a byte stream incrementally, FramedClient is a blocking client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dztest {

using Bytes = std::vector<uint8_t>;

inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t getLE16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

// The payload framed. declared and tailLen let a test break a frame on
// purpose (a wrong length, a wrong tail).
Bytes framed(const uint8_t* payload, size_t n, uint32_t declared, uint32_t tailLen);
inline Bytes framed(const Bytes& payload, uint32_t declared, uint32_t tailLen) {
  return framed(payload.data(), payload.size(), declared, tailLen);
}
inline Bytes framed(const Bytes& payload) {
  const auto n = uint32_t(payload.size());
  return framed(payload.data(), payload.size(), n, ~n);
}

// Cuts frames out of a byte stream. A head or tail that does not fit moves
// on by one byte (counted); a frame longer than the cap is skipped the same way.
class FrameSplitter {
 public:
  explicit FrameSplitter(size_t maxPayload = size_t(64) << 20) : fmax(maxPayload) {}
  // Takes n bytes; f(payload, len) for every frame they complete.
  template <class F>
  void feed(const uint8_t* d, size_t n, F&& f) {
    fbuf.insert(fbuf.end(), d, d + n);
    size_t pos = 0;
    while (fbuf.size() - pos >= 12) {
      const uint8_t* h = fbuf.data() + pos;
      const uint32_t len = getLE32(h + 4);
      if (getLE32(h) != 0xFFFFFFFFu || getLE32(h + 8) != 0xFBFBFBFBu || len > fmax) {
        ++pos, ++fresyncs;
        continue;
      }
      if (fbuf.size() - pos < size_t(len) + 24) break;
      const uint8_t* t = h + 12 + len;
      if (getLE32(t) != 0xFDFDFDFDu || getLE32(t + 4) != ~len || getLE32(t + 8) != 0xFCFCFCFCu) {
        ++pos, ++fresyncs;
        continue;
      }
      f(h + 12, size_t(len));
      pos += size_t(len) + 24;
    }
    fbuf.erase(fbuf.begin(), fbuf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  size_t buffered() const { return fbuf.size(); }
  uint64_t resyncs() const { return fresyncs; }

 private:
  size_t fmax;
  Bytes fbuf;
  uint64_t fresyncs = 0;
};

// A blocking framed-protocol client on loopback with receive time-outs.
class FramedClient {
 public:
  explicit FramedClient(int port);
  ~FramedClient();
  FramedClient(const FramedClient&) = delete;
  FramedClient& operator=(const FramedClient&) = delete;

  bool ok() const { return ffd >= 0; }
  int fd() const { return ffd; }
  bool sendRaw(const Bytes& b);
  bool sendFrame(const Bytes& payload) { return sendRaw(framed(payload)); }
  // The next frame's payload; nullopt on time-out, close or a malformed frame.
  std::optional<Bytes> readFrame(int ms = 3000);
  // True when the peer closes within ms (data before the close is skipped).
  bool waitClosed(int ms);

 private:
  bool readExact(uint8_t* dst, size_t n, int ms);
  int ffd = -1;
};

}  // namespace dztest
