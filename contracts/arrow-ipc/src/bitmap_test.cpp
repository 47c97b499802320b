/*
 * Checks the bitmap helpers against each other and against worked sizes, with a bit-by-bit count
 * as the reference for the word-wise one.
 */
#include "bitmap.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace arrow_ipc {
namespace {

TEST(Bitmaps, SetBitsCountedAtAnyAlignmentAndLength) {
  std::vector<uint8_t> bytes(64);
  // The xorshift state must start nonzero, since zero would stay zero and fill the buffer with
  // empty bytes.
  uint64_t x = 88172645463325252ull;
  for (uint8_t& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  for (int64_t start = 0; start < 8; ++start) {
    // The bound shrinks with start, so the last bit read stays inside the 64 bytes.
    for (int64_t n = 0; n <= 8 * (64 - start); ++n) {
      int64_t expected = 0;
      for (int64_t i = 0; i < n; ++i) expected += detail::bit_is_set(bytes.data() + start, i);
      ASSERT_EQ(detail::count_set_bits(bytes.data() + start, n), expected) << "start " << start << ", " << n << " bits";
    }
  }
}

TEST(Bitmaps, BytesOfALengthUpToTheTopOfInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // kMax - 7 is 2^63 - 8, a multiple of 8; one bit more needs another byte, where adding 7 first
  // would overflow at kMax.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0}, {1, 1}, {7, 1}, {8, 1}, {9, 2}, {kMax - 7, (int64_t{1} << 60) - 1}, {kMax - 6, int64_t{1} << 60},
      {kMax, int64_t{1} << 60},
  };
  for (const auto& [bits, bytes] : cases) EXPECT_EQ(detail::bitmap_bytes(bits), bytes) << bits << " bits";
}

TEST(Bitmaps, ASetBitReadsBackAndLeavesTheOthers) {
  for (int64_t i = 0; i < 24; ++i) {
    std::vector<uint8_t> bits(3);
    detail::set_bit(bits.data(), i);
    // Setting twice tells an OR from a toggle, which would clear the bit again.
    detail::set_bit(bits.data(), i);
    for (int64_t j = 0; j < 24; ++j) EXPECT_EQ(detail::bit_is_set(bits.data(), j), i == j) << i << ", " << j;
    EXPECT_EQ(detail::count_set_bits(bits.data(), 24), 1) << i;
  }
}

}  // namespace
}  // namespace arrow_ipc
