// The field-by-field codec behind wireEncode/wireDecode, for the .cpp files
// that define the codecs of their records. Each record lists its fields once
// (fields(...)); the offsets come from the struct, whose layout is pinned by
// static_asserts in its header, so encode and decode cannot drift apart.
//
// Include last, after the headers of every record used as a field; end the
// file with #undef DOZIVO_CODEC_IMPL and #undef F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/VDDefs.h"

namespace {

template <class T>
concept WireRecord = requires {
  T::kSize;
};

template <class T>
void put(uint8_t* out, const T& v);
template <class T>
void get(const uint8_t* in, T& v);

template <class T>
void put(uint8_t* out, const T& v) {
  if constexpr (std::is_array_v<T>) {
    using E = std::remove_extent_t<T>;
    if constexpr (std::is_same_v<E, char> || std::is_same_v<E, uint8_t>) {
      std::memcpy(out, v, sizeof(T));
    } else {
      constexpr size_t n = std::extent_v<T>;
      for (size_t i = 0; i < n; ++i) put(out + i * sizeof(E), v[i]);
    }
  } else if constexpr (WireRecord<T>) {
    wireEncode(v, out);
  } else {
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(out, &v, sizeof(T));
  }
}

template <class T>
void get(const uint8_t* in, T& v) {
  if constexpr (std::is_array_v<T>) {
    using E = std::remove_extent_t<T>;
    if constexpr (std::is_same_v<E, char> || std::is_same_v<E, uint8_t>) {
      std::memcpy(v, in, sizeof(T));
    } else {
      constexpr size_t n = std::extent_v<T>;
      for (size_t i = 0; i < n; ++i) get(in + i * sizeof(E), v[i]);
    }
  } else if constexpr (WireRecord<T>) {
    wireDecode(in, T::kSize, v);
  } else {
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(&v, in, sizeof(T));
  }
}

// Nested records and arrays of them sit at the same stride in memory and on
// the wire because every record's kSize equals its sizeof.
struct Encoder {
  uint8_t* out;
  template <class F>
  void operator()(size_t off, const F& f) const {
    put(out + off, f);
  }
};
struct Decoder {
  const uint8_t* in;
  template <class F>
  void operator()(size_t off, F& f) const {
    get(in + off, f);
  }
};

}  // namespace

#define F(name) fn(offsetof(T, name), r.name)

#define DOZIVO_CODEC_IMPL(Type, ...)                      \
  namespace {                                             \
  template <class R, class Fn>                            \
  void fields_##Type(R& r, Fn&& fn) {                     \
    using T = Type;                                       \
    __VA_ARGS__;                                          \
  }                                                       \
  }                                                       \
  static_assert(sizeof(Type) == Type::kSize);             \
  void wireEncode(const Type& v, uint8_t* out) {          \
    std::memset(out, 0, Type::kSize);                     \
    fields_##Type(v, Encoder{out});                       \
  }                                                       \
  bool wireDecode(const uint8_t* in, size_t n, Type& v) { \
    if (in == nullptr || n < Type::kSize) return false;   \
    Type tmp;                                             \
    fields_##Type(tmp, Decoder{in});                      \
    v = tmp;                                              \
    return true;                                          \
  }
