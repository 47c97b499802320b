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

// Marker families.
bool is_nil(std::uint8_t m);
bool is_str(std::uint8_t m);
bool is_bin(std::uint8_t m);
bool is_array(std::uint8_t m);
bool is_map(std::uint8_t m);
bool is_ext(std::uint8_t m);
bool is_uint(std::uint8_t m);  // positive fixint, uint 8..64
bool is_sint(std::uint8_t m);  // negative fixint, int 8..64
bool is_float(std::uint8_t m);
bool is_bool(std::uint8_t m);

class Reader {
 public:
  static constexpr int kDepthStart = 1024;

  explicit Reader(std::string_view input) : in_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

  // The next marker byte, kept as the looked-ahead marker.
  Result<std::uint8_t> peek();
  // The next marker byte, consumed.
  Result<std::uint8_t> marker();

  // After a str/bin/ext/array/map marker: the declared length (entries for maps).
  Result<std::uint32_t> length(std::uint8_t m);
  Result<std::string_view> payload(std::size_t n);
  // After a str or bin marker: its bytes.
  Result<std::string_view> str_payload(std::uint8_t m);

  // Nesting: every array, map or extension entered takes one from the counter.
  Status enter();
  void leave() { ++depth_; }

  // A whole value into a buffered tree (payloads are views of the input).
  Result<Value> read_value();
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
  void unread(std::uint8_t m) { peeked_ = m; }

 private:
  Result<std::uint64_t> be(std::size_t n);
  Result<Value> read_value_after(std::uint8_t m);
  Status skip_after(std::uint8_t m);
  // Integer value after its marker, as (negative, bits).
  Result<std::pair<bool, std::uint64_t>> integer_after(std::uint8_t m);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::optional<std::uint8_t> peeked_;
  int depth_ = kDepthStart;
  std::size_t reserve_budget_ = in_.size();
};

}  // namespace msgpack_reader
