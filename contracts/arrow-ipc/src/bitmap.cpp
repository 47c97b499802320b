// The set bits of a bitmap, with the population count instruction chosen at
// run time where the build's baseline lacks it.

#include <bit>
#include <cstring>

#include "bitmap.hpp"
#include "process_life/at_load.hpp"
#include "unaligned.hpp"

namespace arrow_ipc::detail {
namespace {

// The set bits of `size` whole bytes, a word at a time; word loads through
// memcpy, so that any alignment will do. Always inlined, so that each caller
// compiles it for its own target.
[[gnu::always_inline]] inline int64_t count_byte_bits(const uint8_t* bytes, int64_t size) {
  int64_t count = 0;
  int64_t i = 0;
  for (; i + 8 <= size; i += 8) count += std::popcount(load<uint64_t>(bytes + i));
  if (i < size) {
    uint64_t last = 0;
    std::memcpy(&last, bytes + i, static_cast<size_t>(size - i));
    count += std::popcount(last);
  }
  return count;
}

#if defined(__x86_64__) && !defined(__POPCNT__)
// The x86-64 baseline has no population count instruction, and std::popcount
// is then a library call per word: ten times slower over a bitmap than the
// instruction, which the processor is asked for once.
[[gnu::target("popcnt")]] int64_t count_byte_bits_popcnt(const uint8_t* bytes, int64_t size) {
  return count_byte_bits(bytes, size);
}
#endif

}  // namespace

int64_t count_set_bits(const uint8_t* bits, int64_t n) {
  const int64_t whole = n / 8;
#if defined(__x86_64__) && !defined(__POPCNT__)
  const bool has_popcnt = OZ_AT_LOAD((__builtin_cpu_init(), __builtin_cpu_supports("popcnt") != 0));
  int64_t count = has_popcnt ? count_byte_bits_popcnt(bits, whole) : count_byte_bits(bits, whole);
#else
  int64_t count = count_byte_bits(bits, whole);
#endif
  // The bits past the end of the last byte are padding, whatever they hold.
  if (const int64_t rest = n % 8) count += std::popcount(static_cast<unsigned>(bits[whole] & ((1u << rest) - 1)));
  return count;
}

}  // namespace arrow_ipc::detail
