// Bounded reader over a received payload. Every get returns false on a
// short payload and then leaves both the output and the position as they
// were, so a bad length from the wire can never cause an over-read.
// Does not own the bytes; the caller keeps them alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/VDDefs.h"

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  explicit ByteReader(std::string_view s) : ByteReader(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  size_t position() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ == size_; }
  const uint8_t* current() const { return data_ + pos_; }

  bool skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

  bool getU8(uint8_t& v) { return scalar(v); }
  bool getU16(uint16_t& v) { return scalar(v); }
  bool getI16(int16_t& v) { return scalar(v); }
  bool getU32(uint32_t& v) { return scalar(v); }
  bool getI32(int32_t& v) { return scalar(v); }
  bool getI64(int64_t& v) { return scalar(v); }
  bool getF64(double& v) { return scalar(v); }

  bool getGUID(tGUID& g) { return record(g); }

  // Copies n raw bytes.
  bool getBytes(void* out, size_t n) {
    if (n > remaining()) return false;
    if (n != 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // Views n bytes without copying.
  bool getView(size_t n, std::string_view& out) {
    if (n > remaining()) return false;
    out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  // A char[n] text field: consumes n bytes, returns the text up to the first NUL.
  bool getFieldText(size_t n, std::string& out) {
    if (n > remaining()) return false;
    out = fieldText(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

  // A wire record (anything with kSize and a wireDecode overload).
  template <class T>
  bool record(T& v) {
    if (T::kSize > remaining()) return false;
    if (!wireDecode(data_ + pos_, remaining(), v)) return false;
    pos_ += T::kSize;
    return true;
  }

 private:
  template <class T>
  bool scalar(T& v) {
    if (sizeof(T) > remaining()) return false;
    std::memcpy(&v, data_ + pos_, sizeof(T));  // little-endian host, see VDDefs.h
    pos_ += sizeof(T);
    return true;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};
