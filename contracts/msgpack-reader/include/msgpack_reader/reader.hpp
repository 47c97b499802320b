#pragma once
// Reading straight from MessagePack bytes. The reading state is the input, the
// position, at most one looked-ahead marker and the nesting counter; nested
// readers share it and leave the position after the value they read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "contract_utils/try.hpp"
#include "msgpack_reader/value.hpp"

namespace msgpack_reader {

// Marker families. Inline: every typed read starts with one of them.
inline bool is_nil(std::uint8_t m) { return m == 0xc0; }
inline bool is_bool(std::uint8_t m) { return m == 0xc2 || m == 0xc3; }
inline bool is_str(std::uint8_t m) { return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb); }
inline bool is_bin(std::uint8_t m) { return m >= 0xc4 && m <= 0xc6; }
inline bool is_array(std::uint8_t m) { return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd; }
inline bool is_map(std::uint8_t m) { return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf; }
inline bool is_ext(std::uint8_t m) { return (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8); }
inline bool is_uint(std::uint8_t m) { return m <= 0x7f || (m >= 0xcc && m <= 0xcf); }  // positive fixint, uint 8..64
inline bool is_sint(std::uint8_t m) { return m >= 0xe0 || (m >= 0xd0 && m <= 0xd3); }  // negative fixint, int 8..64
inline bool is_float(std::uint8_t m) { return m == 0xca || m == 0xcb; }

class Reader {
 public:
  static constexpr int kDepthStart = 1024;

  explicit Reader(std::string_view input) : in_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

  // The next marker byte, kept as the looked-ahead marker.
  MSGPACK_READER_HOT Result<std::uint8_t> peek() {
    if (!has_peeked_) {
      if (pos_ >= in_.size()) return eof_marker();
      peeked_ = static_cast<std::uint8_t>(in_[pos_++]);
      has_peeked_ = true;
    }
    return peeked_;
  }
  // The next marker byte, consumed.
  MSGPACK_READER_HOT Result<std::uint8_t> marker() {
    std::uint8_t m;
    if (try_marker(m)) return m;
    return eof_marker();
  }

  // After a str/bin/ext/array/map marker: the declared length (entries for maps).
  MSGPACK_READER_HOT Result<std::uint32_t> length(std::uint8_t m) {
    std::uint32_t n;
    if (try_length(m, n)) return n;
    return long_length(m);
  }
  MSGPACK_READER_HOT Result<std::string_view> payload(std::size_t n) {
    if (remaining() < n) return eof_payload();
    auto s = std::string_view(in_.data() + pos_, n);
    pos_ += n;
    return s;
  }
  // After a str or bin marker: its bytes.
  MSGPACK_READER_HOT Result<std::string_view> str_payload(std::uint8_t m) {
    std::string_view s;
    if (try_str_payload(m, s)) return s;
    auto n = OZ_TRY(length(m));
    return payload(n);
  }

  // The reads above for callers that take any fault as "read this another
  // way": false instead of an error, nothing built. After false the position
  // is unspecified; a caller that goes on restores a saved copy of the reader.
  MSGPACK_READER_HOT bool try_marker(std::uint8_t& m) {
    if (has_peeked_) {
      has_peeked_ = false;
      m = peeked_;
      return true;
    }
    if (pos_ >= in_.size()) return false;
    m = static_cast<std::uint8_t>(in_[pos_++]);
    return true;
  }
  MSGPACK_READER_HOT bool try_length(std::uint8_t m, std::uint32_t& n) {
    if (m >= 0x80 && m <= 0x9f) {
      n = m & 0x0f;
      return true;
    }
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
      return true;
    }
    std::size_t width;
    switch (m) {
      case 0xc4: case 0xd9: width = 1; break;
      case 0xc5: case 0xda: case 0xdc: case 0xde: width = 2; break;
      case 0xc6: case 0xdb: case 0xdd: case 0xdf: width = 4; break;
      default: return false;  // extensions and the failures: long_length words them
    }
    if (remaining() < width) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v = (v << 8) | p[k];
    pos_ += width;
    n = v;
    return true;
  }
  // A str or bin marker's bytes.
  MSGPACK_READER_HOT bool try_str_payload(std::uint8_t m, std::string_view& s) {
    const std::size_t at = pos_;
    std::uint32_t n;
    if (!try_length(m, n)) return false;
    if (remaining() < n) {
      pos_ = at;
      return false;
    }
    s = std::string_view(in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A text marker followed by valid UTF-8.
  MSGPACK_READER_HOT bool try_text(std::string_view& s) {
    std::uint8_t m;
    return try_marker(m) && is_str(m) && try_str_payload(m, s) && valid_utf8(s);
  }
  // An unsigned integer in any encoding, at most `max`.
  MSGPACK_READER_HOT bool try_uint(std::uint64_t max, std::uint64_t& v) {
    std::uint8_t m;
    if (!try_marker(m)) return false;
    if (m <= 0x7f) {
      v = m;
      return true;
    }
    if (m < 0xcc || m > 0xcf) return false;
    const std::size_t width = std::size_t{1} << (m - 0xcc);
    if (remaining() < width) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < width; ++k) x = (x << 8) | p[k];
    if (x > max) return false;
    pos_ += width;
    v = x;
    return true;
  }

  // Nesting: every array, map or extension entered takes one from the counter.
  MSGPACK_READER_HOT Status enter() {
    if (--depth_ <= 0) return too_deep();
    return {};
  }
  MSGPACK_READER_HOT bool try_enter() {
    if (depth_ <= 1) return false;
    --depth_;
    return true;
  }
  void leave() { ++depth_; }

  // A whole value into a buffered tree (payloads are views of the input).
  Result<Value> read_value();
  // The same into `v`, whose element storage is reused: a caller that buffers
  // value after value into one slot allocates only when a tree outgrows it.
  // After an error `v` holds a partial tree.
  Status read_value_into(Value& v);
  // A whole value checked for form and passed over.
  Status skip();

  // Typed reads of one value by the direct reading rules.
  MSGPACK_READER_HOT Result<std::uint64_t> read_uint(std::uint64_t max, std::string_view type_name) {
    if (!has_peeked_) {
      const std::size_t at = pos_;
      std::uint64_t v;
      if (try_uint(max, v)) return v;
      pos_ = at;
    }
    return read_uint_slow(max, type_name);
  }
  Result<std::int64_t> read_int(std::int64_t min, std::int64_t max, std::string_view type_name);
  MSGPACK_READER_HOT Result<bool> read_bool() {
    if (has_peeked_ || pos_ >= in_.size()) return read_bool_slow();
    const auto m = static_cast<std::uint8_t>(in_[pos_]);
    if (m != 0xc2 && m != 0xc3) return read_bool_slow();
    ++pos_;
    return m == 0xc3;
  }
  // A text, or a bin holding valid UTF-8.
  MSGPACK_READER_HOT Result<std::string_view> read_str() {
    if (!has_peeked_) {
      const std::size_t at = pos_;
      std::string_view s;
      if (try_text(s)) return s;
      pos_ = at;
    }
    return read_str_slow();
  }
  // Nil (consumed) or not.
  MSGPACK_READER_HOT Result<bool> take_nil() {
    // Looked at in place: a marker left in the look-ahead slot would send the
    // read that follows the long way.
    if (!has_peeked_ && pos_ < in_.size()) {
      if (static_cast<std::uint8_t>(in_[pos_]) != 0xc0) return false;
      ++pos_;
      return true;
    }
    auto m = OZ_TRY(peek());
    if (m == 0xc0) {
      has_peeked_ = false;
      return true;
    }
    return false;
  }

  // The invalid-type error for the value whose marker `m` was just taken,
  // reading its contents where the description needs them.
  Error invalid_type_after(std::uint8_t m, std::string_view expected);

  // Elements to reserve for a container that declares `declared`. All
  // reservations of one read draw from a single budget of the input's size:
  // nested containers declaring huge lengths cannot each reserve the rest of
  // the input again. Honest input (every element present) never exhausts it.
  std::size_t reserve_hint(std::size_t declared);

  // A marker byte that was peeked goes back into the look-ahead slot.
  void unread(std::uint8_t m) {
    peeked_ = m;
    has_peeked_ = true;
  }

 private:
  Result<std::uint64_t> be(std::size_t n);
  Result<std::uint32_t> long_length(std::uint8_t m);
  Result<std::uint64_t> read_uint_slow(std::uint64_t max, std::string_view type_name);
  Result<bool> read_bool_slow();
  Result<std::string_view> read_str_slow();
  // The failures of the inline reads, kept out of line.
  tl::unexpected<Error> eof_marker();
  tl::unexpected<Error> eof_payload();
  tl::unexpected<Error> too_deep();
  Status read_value_into(std::uint8_t m, Value& v);
  Status read_container_into(std::uint8_t m, Value& v);
  Status skip_after(std::uint8_t m);
  // Integer value after its marker, as (negative, bits).
  Result<std::pair<bool, std::uint64_t>> integer_after(std::uint8_t m);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint8_t peeked_ = 0;
  bool has_peeked_ = false;
  int depth_ = kDepthStart;
  std::size_t reserve_budget_ = in_.size();
};

}  // namespace msgpack_reader
