/*
 * Reads single typed values from a Reader. Apart from read_nonempty_string_or_null, which builds
 * on read_optional, the readers look at the next token first and refuse a wrong kind with an error
 * naming what they expected; only then do they parse and convert. OZ_TRY passes a parse error on
 * to the caller unchanged, while a failed conversion becomes an error made by the reader.
 */
#include "json_reader/values.hpp"

#include <limits>

#include "contract_utils/try.hpp"

namespace json_reader {
namespace {

// Sorts the parsed number by kind and checks it against the range of T. For u8, 256 is above 255,
// leaves the switch and becomes an invalid value.
template <class T>
Result<T> read_integer(Reader& r, std::string_view type_name) {
  if (r.peek() != Token::Number) return tl::unexpected(r.invalid_type(type_name));
  auto n = OZ_TRY(r.parse_number());
  switch (n.kind) {
    // A float is a type error even when it is whole, so 10.0 is no integer.
    case Number::Kind::Float: return tl::unexpected(r.error("invalid type: " + n.describe() + ", expected " + std::string(type_name)));
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u);
      break;
    case Number::Kind::Signed:
      // For an unsigned T this test is dropped and a negative number falls through to the range
      // error. Only the lower bound is tested, which relies on Signed holding nothing above T's
      // maximum.
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
      }
      break;
  }
  return tl::unexpected(r.invalid_value(n.describe(), type_name));
}

}  // namespace

Result<std::int64_t> read_i64(Reader& r) { return read_integer<std::int64_t>(r, "i64"); }
Result<std::int32_t> read_i32(Reader& r) { return read_integer<std::int32_t>(r, "i32"); }
Result<std::uint64_t> read_u64(Reader& r) { return read_integer<std::uint64_t>(r, "u64"); }
Result<std::uint32_t> read_u32(Reader& r) { return read_integer<std::uint32_t>(r, "u32"); }
Result<std::uint8_t> read_u8(Reader& r) { return read_integer<std::uint8_t>(r, "u8"); }

// Takes integers too. They are exact up to 2^53; beyond that the nearest doubles are further
// apart, so 9007199254740993 cannot be held as it is.
Result<double> read_f64(Reader& r) {
  if (r.peek() != Token::Number) return tl::unexpected(r.invalid_type("f64"));
  auto n = OZ_TRY(r.parse_number());
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: return n.f;
  }
  return 0.0;
}

Result<bool> read_bool(Reader& r) {
  const Token t = r.peek();
  if (t != Token::True && t != Token::False) return tl::unexpected(r.invalid_type("a boolean"));
  return r.parse_bool();
}

Result<std::string> read_string(Reader& r) {
  if (r.peek() != Token::String) return tl::unexpected(r.invalid_type("a string"));
  return r.parse_string();
}

Result<contract_utils::Uuid> read_uuid(Reader& r) {
  if (r.peek() != Token::String) return tl::unexpected(r.invalid_type("a formatted UUID string"));
  auto s = OZ_TRY(r.parse_string());
  auto id = contract_utils::Uuid::parse(s);
  // The parser's reason may quote a character of the peer's text.
  if (!id) return tl::unexpected(r.error("UUID parsing failed: " + escape_for_message(id.error())));
  return *id;
}

Result<DateTime> read_datetime(Reader& r) {
  if (r.peek() != Token::String) return tl::unexpected(r.invalid_type("an RFC 3339 formatted date and time string"));
  auto s = OZ_TRY(r.parse_string());
  auto t = parse_rfc3339(s);
  if (!t) return tl::unexpected(r.error(std::string(t.error())));
  return *t;
}

Result<version_number::Version> read_version(Reader& r) {
  if (r.peek() != Token::String) return tl::unexpected(r.invalid_type("a string"));
  auto s = OZ_TRY(r.parse_string());
  auto v = version_number::Version::parse(s);
  if (!v) return tl::unexpected(r.error(std::string(v.error())));
  return *v;
}

// Null and "" both come back as no value; a string of one space is kept.
Result<std::optional<std::string>> read_nonempty_string_or_null(Reader& r) {
  auto s = OZ_TRY(read_optional(r, read_string));
  if (s && s->empty()) return std::optional<std::string>{};
  return s;
}

}  // namespace json_reader
