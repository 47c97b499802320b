#pragma once
// MessagePack values as the readers see them: the error type, the buffered
// (already decoded) value tree, marker names and the "kind" words with which
// error texts name a value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace msgpack_reader {

// The reads every value goes through are forced inline: called out of line,
// their results travel through memory, and reloading them costs more than the
// read itself.
#if defined(__GNUC__) || defined(__clang__)
#define MSGPACK_READER_HOT [[gnu::always_inline]] inline
#else
#define MSGPACK_READER_HOT inline
#endif

// A reading error: only its text matters to callers, who show it unchanged.
struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

enum class Type : std::uint8_t { Nil, Bool, UInt, Int, F32, F64, Str, Bin, Array, Map, Ext };

// One decoded value. Integers keep their marker byte, so fixint, uint 8 .. 64
// and the signed encodings stay distinguishable (key and tag rules depend on
// it). Str holds valid UTF-8 only: a string that is not valid UTF-8 is buffered
// as Bin. Payloads are views into the input, which outlives every value.
struct Value {
  Type type = Type::Nil;
  std::uint8_t marker = 0xc0;
  bool boolean = false;
  std::int8_t ext_type = 0;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  } num{};
  std::string_view bytes;     // Str, Bin, Ext payload
  std::vector<Value> items;   // Array elements; Map as key, value, key, value, ...

  std::size_t size() const { return type == Type::Map ? items.size() / 2 : items.size(); }
  const Value& key(std::size_t e) const { return items[2 * e]; }
  const Value& val(std::size_t e) const { return items[2 * e + 1]; }

  // An unsigned integer in one of the encodings that may stand for a field or
  // variant index in buffered reading: positive fixint, uint 8 or uint 64.
  bool is_index_uint() const {
    return type == Type::UInt && (marker <= 0x7f || marker == 0xcc || marker == 0xcf);
  }
  bool is_empty_map() const { return type == Type::Map && items.empty(); }

  static Value nil() { return Value{}; }
  static Value from_byte(std::uint8_t b);  // an element of a byte string read as a list
};

// "FixPos(3)", "U16", "FixArray(1)", "Reserved", ...
std::string marker_name(std::uint8_t marker);

// The words naming a value in error texts: "unit value", "integer `5`",
// "string \"x\"", "byte array", "sequence", "map", ...
std::string describe(const Value& v);
std::string describe_float(double f);

// Text of an invalid UTF-8 sequence the way the error table words it
// ("invalid utf-8 sequence of 1 bytes from index 0", "incomplete utf-8 byte
// sequence from index 3"); empty when the bytes are valid.
std::string utf8_error_detail(std::string_view bytes);

// Equality of two short byte strings (keys, field and variant names): length
// and first byte before any call, since names that are not the key mostly
// differ there.
MSGPACK_READER_HOT bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  return n == b.size() && (n == 0 || (a[0] == b[0] && std::memcmp(a.data(), b.data(), n) == 0));
}

namespace detail {
bool valid_utf8_past_ascii(std::string_view bytes);
}  // namespace detail

// Texts are mostly ASCII: eight bytes at a time (the last eight overlapping
// the ones before), the full check only once a high bit shows.
MSGPACK_READER_HOT bool valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t seen = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      seen |= w;
    }
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    seen |= last;
  } else {
    for (std::size_t i = 0; i < n; ++i) seen |= static_cast<std::uint8_t>(p[i]);
  }
  return !(seen & kHigh) || detail::valid_utf8_past_ascii(bytes);
}

}  // namespace msgpack_reader
