#pragma once
// Values read from bytes of any alignment: message bodies and flatbuffer
// vectors guarantee less alignment than their values have.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace arrow_ipc::detail {

template <class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Vectors of structs and of 64-bit scalars are only 4-byte aligned by the
// verifier's rules, so their elements are read byte-wise.
inline std::pair<int64_t, int64_t> pair_at(const uint8_t* data, size_t i) {
  return {load<int64_t>(data + i * 16), load<int64_t>(data + i * 16 + 8)};
}

}  // namespace arrow_ipc::detail
