/*
 * Builds the message texts for record fields that are absent or repeated and for arrays of the
 * wrong length.
 */
#include "json_reader/record.hpp"

namespace json_reader::detail {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// Only a count of exactly 1 takes the singular: 0 found of 3 gives "invalid length 0, expected
// struct Point with 3 elements".
std::string invalid_length(std::size_t found, std::string_view expecting, std::size_t count) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expecting) + " with " +
         std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace json_reader::detail
