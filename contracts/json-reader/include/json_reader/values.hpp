#pragma once
// Readers of the value kinds shared by every record. Each reads exactly one
// JSON value at the reader's position and names, on failure, what it expected:
// the integer type ("i64", "u32", ...), "a boolean", "a string", "a sequence",
// "a formatted UUID string", "an RFC 3339 formatted date and time string".

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "contract_utils/try.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"
#include "version_number/version.hpp"

namespace json_reader {

// An integer literal in the range of the given width; a fraction or exponent
// is an invalid type, a value outside the range an invalid value.
Result<std::int64_t> read_i64(Reader& r);
Result<std::int32_t> read_i32(Reader& r);
Result<std::uint64_t> read_u64(Reader& r);
Result<std::uint32_t> read_u32(Reader& r);
Result<std::uint8_t> read_u8(Reader& r);
// Any JSON number; integers become the nearest double.
Result<double> read_f64(Reader& r);
Result<bool> read_bool(Reader& r);
Result<std::string> read_string(Reader& r);
Result<contract_utils::Uuid> read_uuid(Reader& r);
Result<DateTime> read_datetime(Reader& r);
// A string parsed as `version_number::Version`; the parser's text is the message.
Result<version_number::Version> read_version(Reader& r);
// A string, where null and the empty string both mean none.
Result<std::optional<std::string>> read_nonempty_string_or_null(Reader& r);

// Null gives none; anything else is read by `read`.
template <class F>
auto read_optional(Reader& r, F&& read) -> Result<std::optional<typename decltype(read(r))::value_type>> {
  using T = typename decltype(read(r))::value_type;
  if (r.peek() == Token::Null) {
    OZ_TRY(r.parse_null());
    return std::optional<T>{};
  }
  auto v = OZ_TRY(read(r));
  return std::optional<T>(std::move(v));
}

// A JSON array, each element read by `read`, in order.
template <class F>
auto read_list(Reader& r, F&& read) -> Result<std::vector<typename decltype(read(r))::value_type>> {
  using T = typename decltype(read(r))::value_type;
  if (r.peek() != Token::BeginArray) return tl::unexpected(r.invalid_type("a sequence"));
  OZ_TRY(r.begin_array());
  std::vector<T> out;
  for (;;) {
    auto more = OZ_TRY(r.next_element());
    if (!more) return out;
    auto v = OZ_TRY(read(r));
    out.push_back(std::move(v));
  }
}

// The adapter that turns a reader function into one of a list.
template <auto Read>
auto list_of(Reader& r) {
  return read_list(r, Read);
}

}  // namespace json_reader
