/*
 * Decodes MessagePack from the bytes in in_, with pos_ as the read position. A read first takes
 * the marker byte, then hands it to a helper that consumes whatever length and payload belong to
 * it, so such helpers must run right after their marker was taken. Values are read as a requested
 * type, built into a Value tree, or skipped. Containers and extension values sit between enter()
 * and leave(), which bounds nesting, and all containers of one reader draw on a shared reservation
 * budget. Errors travel up as Result or Status through OZ_TRY.
 */
#include "msgpack_reader/reader.hpp"

#include <algorithm>
#include <cstring>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"
#include "msgpack_reader/errors.hpp"

namespace msgpack_reader {

tl::unexpected<Error> Reader::eof_marker() { return fail(std::string(errors::kEofMarker)); }

// Moves to the end of the input before failing, so nothing is left over that a later read could
// take for a marker.
tl::unexpected<Error> Reader::eof_payload() {
  pos_ = in_.size();
  return fail(std::string(errors::kEofPayload));
}

tl::unexpected<Error> Reader::too_deep() {
  ++depth_;
  return fail(std::string(errors::kDepth));
}

// Reads n bytes as a big-endian unsigned number, where n must not exceed 8 or the high bytes are
// shifted out. The bytes 01 2c give (1 << 8) | 0x2c = 300. When fewer than n bytes remain, the
// rest of the input is given up and no partial number is returned.
Result<std::uint64_t> Reader::be(std::size_t n) {
  if (remaining() < n) {
    pos_ = in_.size();
    return fail(std::string(errors::kEofData));
  }
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters: a plain char may be signed, and 0xff would then set the
  // upper bits of v as well.
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(in_[pos_ + k]);
  pos_ += n;
  return v;
}

// Returns the payload length for markers that do not carry it in their own bits. The fixed
// extension markers 0xd4 to 0xd8 imply it and consume nothing; the others are followed by a length
// of 1, 2 or 4 bytes. For extensions the type byte is not part of this number and is read
// separately.
Result<std::uint32_t> Reader::long_length(std::uint8_t m) {
  switch (m) {
    case 0xd4: return 1;
    case 0xd5: return 2;
    case 0xd6: return 4;
    case 0xd7: return 8;
    case 0xd8: return 16;
    case 0xc4: case 0xc7: case 0xd9: {
      auto v = OZ_TRY(be(1));
      return static_cast<std::uint32_t>(v);
    }
    case 0xc5: case 0xc8: case 0xda: case 0xdc: case 0xde: {
      auto v = OZ_TRY(be(2));
      return static_cast<std::uint32_t>(v);
    }
    // Takes the markers with a four-byte length: 0xc6, 0xc9, 0xdb, 0xdd and 0xdf. Any marker
    // without a length field would land here too, so callers have to sort those out first.
    default: {
      auto v = OZ_TRY(be(4));
      return static_cast<std::uint32_t>(v);
    }
  }
}

// Turns a declared element count, which the input can set to anything, into a number of slots to
// reserve. What is granted comes off a budget that is never refilled here, so nested containers
// cannot each reserve for the same remaining bytes. The result is only a hint; a container may
// still grow past it.
std::size_t Reader::reserve_hint(std::size_t declared) {
  // Every element takes at least one byte of what is left.
  const std::size_t n = std::min({declared, remaining(), reserve_budget_});
  reserve_budget_ -= n;
  return n;
}

// Returns whether the number is negative, plus its 64 bits in two's complement. The marker must be
// an integer one, since others would index outside kWidth.
Result<std::pair<bool, std::uint64_t>> Reader::integer_after(std::uint8_t m) {
  if (m <= 0x7f) return std::pair{false, std::uint64_t{m}};
  // Here the marker is the number itself. Going through int8_t extends the sign, so 0xff becomes
  // -1 and 0xe0 becomes -32.
  if (m >= 0xe0) return std::pair{true, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)))};
  static constexpr std::size_t kWidth[] = {1, 2, 4, 8};
  if (m >= 0xcc && m <= 0xcf) {
    auto v = OZ_TRY(be(kWidth[m - 0xcc]));
    return std::pair{false, v};
  }
  auto w = kWidth[m - 0xd0];
  auto v = OZ_TRY(be(w));
  // The narrowing cast restores the sign at the width that was read: one byte 0xff arrives as 255
  // and becomes -1.
  std::int64_t s;
  switch (w) {
    case 1: s = static_cast<std::int8_t>(v); break;
    case 2: s = static_cast<std::int16_t>(v); break;
    case 4: s = static_cast<std::int32_t>(v); break;
    default: s = static_cast<std::int64_t>(v); break;
  }
  // The flag follows the value and not the marker, so a 5 written with a signed marker is handled
  // like an unsigned 5.
  return std::pair{s < 0, static_cast<std::uint64_t>(s)};
}

namespace {
// Copies the bits with memcpy, as reading them through a pointer of another type would be
// undefined. A 32-bit float is widened exactly, which is why 0.1f later shows as
// 0.10000000149011612.
double bits_to_double(std::uint8_t m, std::uint64_t bits) {
  if (m == 0xca) {
    std::uint32_t b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
}  // namespace

// Builds the type error for a value whose marker is already taken. Scalars and strings are read on
// so that the message can quote them; if that read fails, its own error is returned instead. Byte
// arrays, sequences, maps and extensions are named without touching their payload.
Error Reader::invalid_type_after(std::uint8_t m, std::string_view expected) {
  std::string kind;
  if (is_nil(m)) {
    kind = "unit value";
  } else if (is_bool(m)) {
    kind = m == 0xc3 ? "boolean `true`" : "boolean `false`";
  } else if (is_uint(m) || is_sint(m)) {
    auto v = integer_after(m);
    if (!v) return v.error();
    kind = "integer `" + (v->first ? std::to_string(static_cast<std::int64_t>(v->second)) : std::to_string(v->second)) + "`";
  } else if (is_float(m)) {
    auto bits = be(m == 0xca ? 4 : 8);
    if (!bits) return bits.error();
    kind = describe_float(bits_to_double(m, *bits));
  } else if (is_str(m)) {
    auto s = str_payload(m);
    if (!s) return s.error();
    auto detail = utf8_error_detail(*s);
    if (!detail.empty()) return Error{errors::invalid_utf8(detail)};
    kind = "string " + contract_utils::quote_debug(*s);
  } else if (is_bin(m)) {
    kind = "byte array";
  } else if (is_array(m)) {
    kind = "sequence";
  } else if (is_map(m)) {
    kind = "map";
  } else if (is_ext(m)) {
    kind = "newtype struct";
  } else {
    return Error{errors::wrong_marker(m)};
  }
  return Error{errors::invalid_type(kind, expected)};
}

// Accepts any integer encoding as long as the value lies in 0 to max. Nil, booleans and floats are
// described by value, whereas strings, bytes and containers are reported by marker, for example
// "wrong msgpack marker FixStr(3)".
Result<std::uint64_t> Reader::read_uint_slow(std::uint64_t max, std::string_view type_name) {
  auto m = OZ_TRY(marker());
  if (is_uint(m) || is_sint(m)) {
    auto v = OZ_TRY(integer_after(m));
    if (v.first) return fail(errors::out_of_range_i(static_cast<std::int64_t>(v.second), type_name));
    if (v.second > max) return fail(errors::out_of_range_u(v.second, type_name));
    return v.second;
  }
  if (is_nil(m) || is_bool(m) || is_float(m)) return tl::unexpected(invalid_type_after(m, type_name));
  return fail(errors::wrong_marker(m));
}

// Negative values are checked against min alone and the others against max alone, so the range has
// to include zero. The cast of max to unsigned likewise relies on it not being negative.
Result<std::int64_t> Reader::read_int(std::int64_t min, std::int64_t max, std::string_view type_name) {
  auto m = OZ_TRY(marker());
  if (is_uint(m) || is_sint(m)) {
    auto v = OZ_TRY(integer_after(m));
    if (v.first) {
      auto s = static_cast<std::int64_t>(v.second);
      if (s < min) return fail(errors::out_of_range_i(s, type_name));
      return s;
    }
    if (v.second > static_cast<std::uint64_t>(max)) return fail(errors::out_of_range_u(v.second, type_name));
    return static_cast<std::int64_t>(v.second);
  }
  if (is_nil(m) || is_bool(m) || is_float(m)) return tl::unexpected(invalid_type_after(m, type_name));
  return fail(errors::wrong_marker(m));
}

Result<bool> Reader::read_bool_slow() {
  auto m = OZ_TRY(marker());
  if (m == 0xc3) return true;
  if (m == 0xc2) return false;
  return tl::unexpected(invalid_type_after(m, "a boolean"));
}

Result<std::string_view> Reader::read_str_slow() {
  auto m = OZ_TRY(marker());
  if (is_str(m)) {
    auto s = OZ_TRY(str_payload(m));
    if (!valid_utf8(s)) return fail(errors::invalid_utf8(utf8_error_detail(s)));
    return s;
  }
  // Bytes are accepted as text when they are valid UTF-8. If not, the error names a byte array and
  // gives no position, unlike the one for a real string.
  if (is_bin(m)) {
    auto s = OZ_TRY(str_payload(m));
    if (!valid_utf8(s)) return fail(errors::invalid_value("byte array", "a string"));
    return s;
  }
  return tl::unexpected(invalid_type_after(m, "a string"));
}

Result<Value> Reader::read_value() {
  Result<Value> out{Value{}};
  auto m = OZ_TRY(marker());
  OZ_TRY(read_value_into(m, *out));
  return out;
}

Status Reader::read_value_into(Value& v) {
  auto m = OZ_TRY(marker());
  return read_value_into(m, v);
}

// Builds in place: each element is read straight into its slot of the parent.
Status Reader::read_value_into(std::uint8_t m, Value& v) {
  // Resets the scalar fields because v may be a reused slot that still holds an earlier value. Its
  // items are kept when the new value is a container too, so that their storage can be used again.
  v.marker = m;
  v.type = Type::Nil;
  v.boolean = false;
  v.ext_type = 0;
  v.num.u = 0;
  v.bytes = {};
  if (!v.items.empty() && !is_array(m) && !is_map(m)) v.items.clear();
  if (is_nil(m)) return {};
  if (is_bool(m)) {
    v.type = Type::Bool;
    v.boolean = m == 0xc3;
    return {};
  }
  if (is_uint(m) || is_sint(m)) {
    auto n = OZ_TRY(integer_after(m));
    // The type follows the marker, so a positive number in a signed encoding stays Int. Identifier
    // lookup on buffered values depends on that difference.
    v.type = is_uint(m) ? Type::UInt : Type::Int;
    v.num.u = n.second;
    return {};
  }
  if (is_float(m)) {
    auto bits = OZ_TRY(be(m == 0xca ? 4 : 8));
    v.type = m == 0xca ? Type::F32 : Type::F64;
    v.num.f = bits_to_double(m, bits);
    return {};
  }
  if (is_str(m) || is_bin(m)) {
    auto s = OZ_TRY(str_payload(m));
    v.bytes = s;
    // A string with invalid UTF-8 is not an error here; it is kept as Bin with its bytes
    // unchanged.
    v.type = (is_str(m) && valid_utf8(s)) ? Type::Str : Type::Bin;
    return {};
  }
  if (is_array(m) || is_map(m)) return read_container_into(m, v);
  if (is_ext(m)) {
    auto n = OZ_TRY(length(m));
    // An extension takes up one nesting level like a container, although it holds no further
    // values.
    OZ_TRY(enter());
    auto t = OZ_TRY(be(1));
    auto s = OZ_TRY(payload(n));
    leave();
    v.type = Type::Ext;
    v.ext_type = static_cast<std::int8_t>(t);
    v.bytes = s;
    return {};
  }
  return fail(errors::wrong_marker(m));
}

Status Reader::read_container_into(std::uint8_t m, Value& v) {
  auto n = OZ_TRY(length(m));
  OZ_TRY(enter());
  const bool map = is_map(m);
  v.type = map ? Type::Map : Type::Array;
  // Map entries are stored flat as key, value, key, value. The count is widened before doubling,
  // since 2 * 0xffffffff does not fit in 32 bits.
  const std::size_t count = map ? 2 * std::size_t{n} : std::size_t{n};
  // Existing slots are overwritten first and missing ones appended. With 3 old items and 5
  // declared, slots 0 to 2 are reused and two are added; with 2 declared, the third is dropped.
  const std::size_t reused = std::min(v.items.size(), count);
  v.items.resize(reused);
  v.items.reserve(reserve_hint(count));
  for (std::size_t k = 0; k < count; ++k) {
    auto item = OZ_TRY(marker());
    // The reference to the new slot stays valid during the recursion, which changes only the items
    // inside that slot and not this vector.
    OZ_TRY(read_value_into(item, k < reused ? v.items[k] : v.items.emplace_back()));
  }
  leave();
  return {};
}

Status Reader::skip() {
  auto m = OZ_TRY(marker());
  return skip_after(m);
}

// Passes over one value without storing it, so text is not checked for UTF-8. Nesting is still
// counted as in read_value_into, which gives both the same depth limit.
Status Reader::skip_after(std::uint8_t m) {
  if (is_nil(m) || is_bool(m) || (m <= 0x7f) || m >= 0xe0) return {};
  if (m >= 0xcc && m <= 0xd3) {
    static constexpr std::size_t kWidth[] = {1, 2, 4, 8};
    // The unsigned and signed markers run through the same four widths, so the low two bits of the
    // offset suffice: 0xd1 gives 5 & 3 = 1, which is 2 bytes.
    OZ_TRY(be(kWidth[(m - 0xcc) & 3]));
    return {};
  }
  if (is_float(m)) {
    OZ_TRY(be(m == 0xca ? 4 : 8));
    return {};
  }
  if (is_str(m) || is_bin(m)) {
    OZ_TRY(str_payload(m));
    return {};
  }
  if (is_array(m) || is_map(m)) {
    auto n = OZ_TRY(length(m));
    OZ_TRY(enter());
    std::size_t count = is_map(m) ? 2 * std::size_t{n} : std::size_t{n};
    // A huge declared count ends early, because each element needs at least a marker byte and the
    // loop stops with an error once the input runs out.
    for (std::size_t k = 0; k < count; ++k) {
      OZ_TRY(skip());
    }
    leave();
    return {};
  }
  if (is_ext(m)) {
    auto n = OZ_TRY(length(m));
    OZ_TRY(enter());
    OZ_TRY(be(1));
    OZ_TRY(payload(n));
    leave();
    return {};
  }
  return fail(errors::wrong_marker(m));
}

}  // namespace msgpack_reader
