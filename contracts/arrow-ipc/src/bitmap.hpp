#pragma once
// Bitmaps as the format lays them out: bit i of a bitmap is bit i % 8 of its
// byte i / 8. The validation reads them, the dictionary merge writes them.

#include <cstdint>

namespace arrow_ipc::detail {

inline bool bit_is_set(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

inline void set_bit(uint8_t* bits, int64_t i) { bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7))); }

// The bytes of a bitmap of `n` bits (n >= 0). Lengths come from the peer and
// may lie anywhere up to the top of int64, where (n + 7) / 8 would overflow.
constexpr int64_t bitmap_bytes(int64_t n) { return n / 8 + (n % 8 != 0); }

// The set bits among the first `n` of the bitmap at `bits` (any alignment).
int64_t count_set_bits(const uint8_t* bits, int64_t n);

}  // namespace arrow_ipc::detail
