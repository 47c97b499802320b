/*
 * Converts decoded values into integers, booleans, text or name indexes, and answers a wrong type
 * or range with an Error. The functions keep no state; each goes by the value's type, which tells
 * whether num, bytes or items holds the content. List readers use is_list and list_size to walk
 * arrays and byte strings alike.
 */
#include "msgpack_reader/buffered.hpp"

#include "contract_utils/text.hpp"
#include "msgpack_reader/errors.hpp"

namespace msgpack_reader::buffered {

Result<std::uint64_t> to_uint(const Value& v, std::uint64_t max, std::string_view type_name) {
  if (v.type == Type::UInt) {
    if (v.num.u > max) return fail(errors::out_of_range_u(v.num.u, type_name));
    return v.num.u;
  }
  if (v.type == Type::Int) {
    // Must precede the cast: -1 would become 2^64 - 1 and pass a 64-bit max.
    if (v.num.i < 0) return fail(errors::out_of_range_i(v.num.i, type_name));
    if (static_cast<std::uint64_t>(v.num.i) > max) return fail(errors::out_of_range_i(v.num.i, type_name));
    return static_cast<std::uint64_t>(v.num.i);
  }
  return fail(errors::invalid_type(describe(v), type_name));
}

Result<std::int64_t> to_int(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name) {
  if (v.type == Type::UInt) {
    // Expects max >= 0, as the cast would make a negative one huge; min is not compared, which
    // suits ranges with min <= 0.
    if (v.num.u > static_cast<std::uint64_t>(max)) return fail(errors::out_of_range_u(v.num.u, type_name));
    return static_cast<std::int64_t>(v.num.u);
  }
  if (v.type == Type::Int) {
    if (v.num.i < min || v.num.i > max) return fail(errors::out_of_range_i(v.num.i, type_name));
    return v.num.i;
  }
  return fail(errors::invalid_type(describe(v), type_name));
}

Result<bool> to_bool(const Value& v) {
  if (v.type == Type::Bool) return v.boolean;
  return fail(errors::invalid_type(describe(v), "a boolean"));
}

Result<std::string_view> to_str(const Value& v) {
  // Str is valid UTF-8 by Value's rule, so only Bin needs the check.
  if (v.type == Type::Str) return v.bytes;
  if (v.type == Type::Bin) {
    if (valid_utf8(v.bytes)) return v.bytes;
    return fail(errors::invalid_value("byte array", "a string"));
  }
  return fail(errors::invalid_type(describe(v), "a string"));
}

// No match yields names.size(), not an error: with 3 names, index 5 gives 3. A uint 16 or uint 32
// key is an invalid type even if its value fits.
Result<std::size_t> field_index(const Value& key, std::span<const std::string_view> names) {
  if (key.type == Type::Str || key.type == Type::Bin) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (same_bytes(names[i], key.bytes)) return i;
    return names.size();
  }
  if (key.is_index_uint()) return key.num.u < names.size() ? static_cast<std::size_t>(key.num.u) : names.size();
  return fail(errors::invalid_type(describe(key), "field identifier"));
}

Result<std::size_t> variant_index(const Value& id, std::span<const std::string_view> names) {
  if (id.type == Type::Str || id.type == Type::Bin) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (same_bytes(names[i], id.bytes)) return i;
    // Unlike in field_index, no match is an error.
    return fail(errors::unknown_variant(contract_utils::utf8_lossy(id.bytes), names));
  }
  if (id.is_index_uint()) {
    if (id.num.u >= names.size()) return fail(errors::variant_index(id.num.u, names.size()));
    return static_cast<std::size_t>(id.num.u);
  }
  return fail(errors::invalid_type(describe(id), "variant identifier"));
}

Status expect_unit(const Value& v) {
  if (v.type == Type::Nil || v.is_empty_map()) return {};
  return fail(errors::invalid_type(describe(v), "unit"));
}

bool is_list(const Value& v) { return v.type == Type::Array || v.type == Type::Bin; }

// Meaningful only when is_list holds; other types get the length of their bytes view.
std::size_t list_size(const Value& v) { return v.type == Type::Array ? v.items.size() : v.bytes.size(); }

}  // namespace msgpack_reader::buffered
