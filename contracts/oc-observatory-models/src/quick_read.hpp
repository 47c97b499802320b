#pragma once
// Reading straight from the bytes, beside readers that define what is valid.
//
// The description forms, the node records and the node lists all have a
// reader that defines what is valid and words every error: the buffered
// description read, the record framework. Each also has a quick reader here
// and beside its form, which takes only values the defining reader accepts,
// with the same result. Anything else, an error or merely an encoding the
// quick reader does not bother with, makes it return false without a word:
// the caller then starts over from the same place (a copy of the reader) with
// the defining reader. So quick readers decide nothing about what is valid.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/value.hpp"

namespace oc_observatory_models::quick {

namespace mr = msgpack_reader;

inline bool marker(mr::Reader& r, std::uint8_t& m) {
  auto x = r.marker();
  if (!x) return false;
  m = *x;
  return true;
}

inline bool big_endian(mr::Reader& r, std::size_t n, std::uint64_t& v) {
  auto p = r.payload(n);
  if (!p) return false;
  v = 0;
  for (char c : *p) v = (v << 8) | static_cast<std::uint8_t>(c);
  return true;
}

// Any integer encoding, as the value's sign and bits.
inline bool integer_after(mr::Reader& r, std::uint8_t m, bool& negative, std::uint64_t& bits) {
  negative = false;
  if (m <= 0x7f) {
    bits = m;
    return true;
  }
  if (m >= 0xe0) {
    negative = true;
    bits = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(m)});
    return true;
  }
  if (m >= 0xcc && m <= 0xcf) return big_endian(r, std::size_t{1} << (m - 0xcc), bits);
  if (m < 0xd0 || m > 0xd3) return false;
  const std::size_t width = std::size_t{1} << (m - 0xd0);
  std::uint64_t raw;
  if (!big_endian(r, width, raw)) return false;
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  const auto value = static_cast<std::int64_t>(raw << shift) >> shift;
  negative = value < 0;
  bits = static_cast<std::uint64_t>(value);
  return true;
}

// After a str or bin marker: its bytes (short texts without a call).
inline bool str_after(mr::Reader& r, std::uint8_t m, std::string_view& s) {
  auto p = (m >= 0xa0 && m <= 0xbf) ? r.payload(m & 0x1f) : r.str_payload(m);
  if (!p) return false;
  s = *p;
  return true;
}

// A non-negative integer in any encoding.
inline bool unsigned_int(mr::Reader& r, std::uint64_t& v) {
  std::uint8_t m;
  bool negative;
  return marker(r, m) && integer_after(r, m, negative, v) && !negative;
}

// Equal texts, compared eight bytes at a time: names and tags are short,
// and a library call per comparison is most of the cost of comparing them.
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  std::uint64_t x = 0, y = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x = x << 8 | static_cast<std::uint8_t>(p[i]);
    y = y << 8 | static_cast<std::uint8_t>(q[i]);
  }
  return x == y;
}

// Keys mostly come in declaration order: the position of `key` among the
// `count` names that `name(i)` gives, trying `next` first; `count` for none.
template <class Name>
std::size_t match(std::string_view key, std::size_t count, std::size_t& next, Name&& name) {
  if (next < count && same(name(next), key)) return next++;
  for (std::size_t i = 0; i < count; ++i)
    if (same(name(i), key)) return next = i + 1, i;
  return count;
}

// A text, or bytes holding valid UTF-8.
inline bool text(mr::Reader& r, std::string_view& s) {
  std::uint8_t m;
  return marker(r, m) && (mr::is_str(m) || mr::is_bin(m)) && str_after(r, m, s) && mr::valid_utf8(s);
}

// An array of exactly `n` elements (any length when `n` is npos), entered:
// the caller reads the elements and leaves.
inline bool open_array(mr::Reader& r, std::uint32_t& n, std::size_t expected = std::string_view::npos) {
  std::uint8_t m;
  if (!marker(r, m) || !mr::is_array(m)) return false;
  auto len = r.length(m);
  if (!len || (expected != std::string_view::npos && *len != expected)) return false;
  n = *len;
  return static_cast<bool>(r.enter());
}

}  // namespace oc_observatory_models::quick
