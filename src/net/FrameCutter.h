// Incremental cutter of the framed command protocol:
//   FF FF FF FF | len (LE) | FB FB FB FB | payload (len) | FD FD FD FD | ~len (LE) | FC FC FC FC
// Pure: bytes in, frames out, no sockets. One instance per connection
// session; it is driven by that session's single outstanding receive, so it
// needs no lock. The buffer grows on demand up to the kind's capacity.
//
// What is delivered is a function of the byte stream only, never of how the
// stream was chunked: a false or rejected head resumes the search one byte
// later, and nothing that could still start a head is ever thrown away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

constexpr uint32_t cnNatHeadB = 0xFFFFFFFFu;
constexpr uint32_t cnNatHeadE = 0xFBFBFBFBu;
constexpr uint32_t cnNatTailB = 0xFDFDFDFDu;
constexpr uint32_t cnNatTailE = 0xFCFCFCFCu;
constexpr size_t cnNatHeadLen = 12;
constexpr size_t cnNatFrameOverhead = 24;  // head + tail
constexpr size_t cnMediaPrefixLen = 9;     // frame type + 8-byte frame time
constexpr uint8_t cnStopByte = 63;         // '?': a viewer stops its stream

enum class tCutEvent : uint8_t {
  recvError2,  // tail did not match the head: resync one byte later
  tooLong,     // declared length + 24 exceeds the capacity: resync one byte later
  emptyFrame,  // zero-length payload: skipped (24 bytes consumed)
  shortFrame,  // payload shorter than the minimum: dropped
};

class tFrameSink {
 public:
  virtual ~tFrameSink() = default;
  // One whole frame: payload at data[offset .. offset+len-1] (offset is 12).
  // The view is valid only during the call. Return false to stop cutting
  // (the connection went inactive); the rest of the buffer is then dropped.
  virtual bool onFrame(const uint8_t* data, uint32_t offset, uint32_t len) = 0;
  // value: the declared payload length of the frame concerned.
  virtual void onCutEvent(tCutEvent ev, uint64_t value) = 0;
};

class tFrameCutter {
 public:
  // capacity: largest frame (payload + 24) ever collected.
  explicit tFrameCutter(size_t capacity, size_t initial = 4096);

  // Frames with a payload shorter than minPayload are reported as shortFrame
  // and dropped, except one that starts with the stop byte when allowStopByte
  // (a viewer's stop message, whatever its length).
  void setMinPayload(uint32_t minPayload, bool allowStopByte) {
    fminPayload = minPayload;
    fallowStop = allowStopByte;
  }

  // Where the next receive should write. While a frame is being collected it
  // ends exactly at that frame's end, so its payload lands in one piece.
  std::span<uint8_t> prepare();
  // k bytes were written at the start of the prepare() region.
  void commit(size_t k, tFrameSink& sink);
  // Copies data through prepare()/commit() (tests, fuzzing, benchmarks).
  void feed(const uint8_t* data, size_t n, tFrameSink& sink);

  // Raises the capacity (a connection whose peer has logged in may send
  // larger frames). Between commits only; never lowers it.
  void raiseCapacity(size_t capacity) {
    if (capacity > fcapacity) fcapacity = capacity;
  }

  // Drops held bytes; with freeBuffer also gives the memory back.
  void reset(bool freeBuffer = false);

  size_t held() const { return fnrecv; }
  size_t bufferSize() const { return fbuf.size(); }
  size_t capacity() const { return fcapacity; }
  bool collecting() const { return fcollecting; }

 private:
  enum class tHead { nothing, needMore, notFound, found };
  tHead headSearch(tFrameSink& sink);
  void compact();
  void ensureSize(size_t n);

  std::vector<uint8_t> fbuf;
  size_t fcapacity;
  size_t finitial;
  size_t fnrecv = 0;  // bytes held from the start of fbuf
  size_t fnpos = 0;   // scan position
  bool fcollecting = false;
  uint32_t fcmdlen = 0;
  uint64_t fcmdtol = 0;
  uint32_t fminPayload = 0;
  bool fallowStop = false;
};

// Little-endian helpers shared by the framers.
inline uint32_t netGetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void netPutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
