/*
 * Declares functions for messages that include something found or expected, and constants for
 * those with fixed wording. They yield text only; callers such as read_tuple wrap it with fail.
 */
#pragma once
// The reading error texts. Every message a reader produces comes from here, so
// the wording lives in one place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace msgpack_reader::errors {

std::string invalid_type(std::string_view kind, std::string_view expected);
std::string invalid_value(std::string_view kind, std::string_view expected);
// Here found is the size of the whole list: a list of 2 read as a tuple of 3 reports 2.
std::string invalid_length(std::size_t found, std::string_view expected);
// "struct R with N elements" ("with 1 element" for one field).
std::string record_with_len(std::string_view record, std::size_t fields);
std::string too_long_direct(std::size_t fields);
// For a list of 5 read as a tuple of 3, read_tuple passes 5 and 3, and only after the first three
// elements were read without error.
std::string too_long_buffered(std::size_t found, std::size_t fields);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string variant_index(std::uint64_t found, std::size_t variants);
// Signed and unsigned values have separate functions because neither 64-bit type can hold the full
// range of the other.
std::string out_of_range_u(std::uint64_t value, std::string_view type_name);
std::string out_of_range_i(std::int64_t value, std::string_view type_name);
std::string wrong_marker(std::uint8_t marker);
std::string invalid_utf8(std::string_view detail);
std::string no_flattened_variant(std::string_view enum_name);

// Being inline, these constants can sit in a header that several sources include and still have
// one definition.
inline constexpr std::string_view kDepth = "depth limit exceeded";
inline constexpr std::string_view kEofMarker = "IO error while reading marker: failed to fill whole buffer";
inline constexpr std::string_view kEofData = "IO error while reading data: failed to fill whole buffer";
inline constexpr std::string_view kEofPayload = "IO error while reading data: unexpected end of file";
inline constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";

}  // namespace msgpack_reader::errors
