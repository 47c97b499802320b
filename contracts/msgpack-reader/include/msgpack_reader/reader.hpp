#pragma once
// Reading straight from MessagePack bytes. The reading state is the input, the
// position, at most one looked-ahead marker and the nesting counter; nested
// readers share it and leave the position after the value they read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
  Result<std::uint8_t> peek() {
    if (!has_peeked_) {
      if (pos_ >= in_.size()) return eof_marker();
      peeked_ = static_cast<std::uint8_t>(in_[pos_++]);
      has_peeked_ = true;
    }
    return peeked_;
  }
  // The next marker byte, consumed.
  Result<std::uint8_t> marker() {
    if (has_peeked_) {
      has_peeked_ = false;
      return peeked_;
    }
    if (pos_ >= in_.size()) return eof_marker();
    return static_cast<std::uint8_t>(in_[pos_++]);
  }

  // After a str/bin/ext/array/map marker: the declared length (entries for maps).
  Result<std::uint32_t> length(std::uint8_t m) {
    if (m >= 0x80 && m <= 0x9f) return m & 0x0f;
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    return long_length(m);
  }
  Result<std::string_view> payload(std::size_t n) {
    if (remaining() < n) return eof_payload();
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // After a str or bin marker: its bytes.
  Result<std::string_view> str_payload(std::uint8_t m) {
    auto n = length(m);
    if (!n) return tl::unexpected(std::move(n.error()));
    return payload(*n);
  }

  // Nesting: every array, map or extension entered takes one from the counter.
  Status enter() {
    if (--depth_ <= 0) return too_deep();
    return {};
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
  Result<std::uint64_t> read_uint(std::uint64_t max, std::string_view type_name);
  Result<std::int64_t> read_int(std::int64_t min, std::int64_t max, std::string_view type_name);
  Result<bool> read_bool();
  Result<std::string_view> read_str();  // a text, or a bin holding valid UTF-8
  // Nil (consumed) or not.
  Result<bool> take_nil();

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
