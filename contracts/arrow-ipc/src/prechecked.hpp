#pragma once
// Values that never decrease (offsets in order): the check, and what of it
// was done in advance, where buffers were decompressed.

#include <cstdint>
#include <vector>

namespace arrow_ipc::detail {

// The number of leading values of `v` (n of them) that never decrease.
// Branch-free in blocks so that the compiler vectorises it: it runs over every
// offset of every batch.
template <class T>
int64_t monotonic_prefix(const T* v, int64_t n) {
  constexpr int64_t kBlock = 4096;
  for (int64_t start = 1; start < n; start += kBlock) {
    int64_t end = n < start + kBlock ? n : start + kBlock;
    bool ok = true;
    for (int64_t i = start; i < end; ++i) ok &= v[i] >= v[i - 1];
    if (ok) continue;
    for (int64_t i = start; i < end; ++i) {
      if (v[i] < v[i - 1]) return i;
    }
  }
  return n;
}

// Buffers checked where they were decompressed, while still in that thread's
// cache: read as int32 and as int64 values, the bytes at `data` never
// decrease over their first `int32s` and `int64s` values. Validation of
// offsets that lie there need not read them again.
struct Prechecked {
  const uint8_t* data = nullptr;
  int64_t int32s = 0;
  int64_t int64s = 0;
};
using PrecheckedBuffers = std::vector<Prechecked>;

}  // namespace arrow_ipc::detail
