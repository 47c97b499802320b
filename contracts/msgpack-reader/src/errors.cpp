/*
 * Builds the texts of the reader's error messages. These functions only join strings and numbers
 * and hold no state, and the callers wrap the result in an Error. The test files compare the
 * messages character for character, so a change in wording, quoting or plural form here breaks
 * those expectations.
 */
#include "msgpack_reader/errors.hpp"

#include "msgpack_reader/value.hpp"

namespace msgpack_reader::errors {

std::string invalid_type(std::string_view kind, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(kind).append(", expected ").append(expected);
  return s;
}

std::string invalid_value(std::string_view kind, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(kind).append(", expected ").append(expected);
  return s;
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

// Gives the phrase for a record that invalid_length then takes as its expected part: "struct Rec"
// and 4 become "struct Rec with 4 elements". Only a count of 1 takes the singular, so 0 reads "0
// elements".
std::string record_with_len(std::string_view record, std::size_t fields) {
  return std::string(record) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string too_long_direct(std::size_t fields) {
  return "array had incorrect length, expected " + std::to_string(fields);
}

std::string too_long_buffered(std::size_t found, std::size_t fields) {
  return "invalid length " + std::to_string(found) + ", expected " + std::to_string(fields) +
         (fields == 1 ? " element in sequence" : " elements in sequence");
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The ending depends on how many variants there are. An empty list gives "expected no variants", a
// single one is named alone in backquotes, and two or more are listed in span order, as in
// "expected one of `a`, `b`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string s = "unknown variant `";
  s.append(name).append("`, expected ");
  if (variants.empty()) return s + "no variants";
  if (variants.size() == 1) return s.append("`").append(variants[0]).append("`");
  s += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) s += ", ";
    s.append("`").append(variants[i]).append("`");
  }
  return s;
}

// The bound is exclusive: with 2 variants the valid indexes are 0 and 1, so a found index of 2
// prints "0 <= i < 2".
std::string variant_index(std::uint64_t found, std::size_t variants) {
  return "invalid value: integer `" + std::to_string(found) + "`, expected variant index 0 <= i < " +
         std::to_string(variants);
}

std::string out_of_range_u(std::uint64_t value, std::string_view type_name) {
  return "invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(type_name);
}

// Negative numbers need this signed form; passed through the unsigned one, -1 would print as
// 18446744073709551615.
std::string out_of_range_i(std::int64_t value, std::string_view type_name) {
  return "invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(type_name);
}

std::string wrong_marker(std::uint8_t marker) { return "wrong msgpack marker " + marker_name(marker); }

std::string invalid_utf8(std::string_view detail) {
  return "string found to be invalid utf8: " + std::string(detail);
}

std::string no_flattened_variant(std::string_view enum_name) {
  return "no variant of enum " + std::string(enum_name) + " found in flattened data";
}

}  // namespace msgpack_reader::errors
