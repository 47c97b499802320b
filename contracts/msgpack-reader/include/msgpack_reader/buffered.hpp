#pragma once
// Typed reads of buffered values (rule set of buffered reading: integer keys
// and tags only as positive fixint, uint 8 or uint 64; the buffered too-long
// text).

#include <cstdint>
#include <span>
#include <string_view>

#include "contract_utils/try.hpp"
#include "msgpack_reader/errors.hpp"
#include "msgpack_reader/value.hpp"

namespace msgpack_reader::buffered {

Result<std::uint64_t> to_uint(const Value& v, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> to_int(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name);
Result<bool> to_bool(const Value& v);
Result<std::string_view> to_str(const Value& v);  // text, or bin holding valid UTF-8

// A key as a field identifier: the position of the name (or of the index) in
// `names`, `names.size()` for a key that names no field, or the invalid-type
// error expecting "field identifier".
Result<std::size_t> field_index(const Value& key, std::span<const std::string_view> names);

// Identifies a variant from a key or bare designator: text or bytes by name,
// an index-encoded unsigned integer by index.
Result<std::size_t> variant_index(const Value& id, std::span<const std::string_view> names);

// The value of a unit variant given in map form: nil or an empty map.
Status expect_unit(const Value& v);

// The elements of a list (an array, or the bytes of a byte string); other
// values fail expecting "a sequence".
bool is_list(const Value& v);
std::size_t list_size(const Value& v);

template <class F>
Status for_each_item(const Value& v, F&& f) {
  if (v.type == Type::Array) {
    for (const auto& item : v.items)
      OZ_TRY(f(item));
    return {};
  }
  for (char b : v.bytes)
    OZ_TRY(f(Value::from_byte(static_cast<std::uint8_t>(b))));
  return {};
}

// What a byte string is where a fixed-size tuple is expected: the list of
// its bytes, for a reader that takes it so wherever a record or a list is
// expected, or refused as any other value that is no sequence, for a reader
// that takes only sequences there. Each caller says which rules it reads by.
enum class ByteString : bool { AsList, Refused };

// A fixed-size tuple of `n` elements, read in order: a value that is no list
// fails with the invalid-type text expecting `expected`, a short list with
// the invalid-length text for its size and `expected`, a long one with the
// buffered too-long text.
template <class F>
Status read_tuple(const Value& v, std::size_t n, std::string_view expected, ByteString bytes, F&& element) {
  const bool list = bytes == ByteString::AsList ? is_list(v) : v.type == Type::Array;
  if (!list) return fail(errors::invalid_type(describe(v), expected));
  const std::size_t size = list_size(v);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= size) return fail(errors::invalid_length(size, expected));
    OZ_TRY(v.type == Type::Array ? element(i, v.items[i])
                                 : element(i, Value::from_byte(static_cast<std::uint8_t>(v.bytes[i]))));
  }
  if (size > n) return fail(errors::too_long_buffered(size, n));
  return {};
}

}  // namespace msgpack_reader::buffered
