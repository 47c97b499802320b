/*
 * Builds small unsigned values and turns MessagePack markers, decoded values and UTF-8 faults into
 * the wording used in messages. Floats pass from describe through describe_float to
 * plain_shortest, which sees finite numbers only. Both UTF-8 entry points share one scanner,
 * first_invalid, so the yes/no check and the worded detail cannot disagree.
 */
#include "msgpack_reader/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "contract_utils/text.hpp"

namespace msgpack_reader {

Value Value::from_byte(std::uint8_t b) {
  Value v;
  v.type = Type::UInt;
  // Up to 0x7f the byte is its own marker; from 0x80 on it takes the one-byte unsigned form, so
  // 200 gets 0xcc, which marker_name shows as U8.
  v.marker = b < 0x80 ? b : 0xcc;
  v.num.u = b;
  return v;
}

std::string marker_name(std::uint8_t m) {
  auto with = [](const char* name, long n) { return std::string(name) + "(" + std::to_string(n) + ")"; };
  if (m <= 0x7f) return with("FixPos", m);
  if (m <= 0x8f) return with("FixMap", m & 0x0f);
  if (m <= 0x9f) return with("FixArray", m & 0x0f);
  if (m <= 0xbf) return with("FixStr", m & 0x1f);
  // The signed cast recovers the negative number held in the marker: 0xff gives FixNeg(-1), 0xe0
  // gives FixNeg(-32).
  if (m >= 0xe0) return with("FixNeg", static_cast<std::int8_t>(m));
  static constexpr const char* kNames[] = {
      "Null",   "Reserved", "False",    "True",     "Bin8",     "Bin16",    "Bin32", "Ext8",
      "Ext16",  "Ext32",    "F32",      "F64",      "U8",       "U16",      "U32",   "U64",
      "I8",     "I16",      "I32",      "I64",      "FixExt1",  "FixExt2",  "FixExt4", "FixExt8",
      "FixExt16", "Str8",   "Str16",    "Str32",    "Array16",  "Array32",  "Map16", "Map32"};
  // The tests above leave only 0xc0 to 0xdf, which matches the 32 names; 0xd9 picks entry 25,
  // Str8.
  return kNames[m - 0xc0];
}

namespace {

// The shortest digits that read back as `f` (scientific form, so that the
// library never widens them to the exact binary value), written out in plain
// decimal notation with at least one digit after the point.
std::string plain_shortest(double f) {
  // The longest shortest-form double takes 24 characters, so the conversion cannot run out of
  // room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto exp_text = sci.substr(e + 1);
  // from_chars rejects a leading plus and would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // The exponent places the point among the n digits: 1.5e-04 becomes 0.00015, 1.5e+00 becomes
  // 1.5, and 2e+03 becomes 2000.0.
  if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent >= n - 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

}  // namespace

std::string describe_float(double f) {
  // NaN and infinities must leave here, because plain_shortest relies on an exponent being present
  // in the text.
  if (std::isnan(f)) return "floating point `NaN`";
  if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
  return "floating point `" + plain_shortest(f) + "`";
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Nil: return "unit value";
    case Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Type::UInt: return "integer `" + std::to_string(v.num.u) + "`";
    case Type::Int: return "integer `" + std::to_string(v.num.i) + "`";
    // An F32 is worded with the digits a double needs, so 0.1 read as single precision shows as
    // 0.10000000149011612.
    case Type::F32:
    case Type::F64: return describe_float(v.num.f);
    case Type::Str: return "string " + contract_utils::quote_debug(v.bytes);
    case Type::Bin: return "byte array";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
    case Type::Ext: return "newtype struct";
  }
  return "unit value";
}

namespace {

// Position and length of the first invalid sequence, the way the standard
// validation of the host language reports it: len 0 means the input ended
// inside a sequence.
bool first_invalid(std::string_view s, std::size_t& at, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    at = i;
    auto cont = [&](std::size_t k) { return p[i + k] >= 0x80 && p[i + k] <= 0xbf; };
    // 0xc0, 0xc1 and bytes above 0xf4 can never start a sequence, nor can a stray continuation
    // byte; all get width 0.
    std::size_t width = (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3 : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
    if (width == 0) return len = 1, true;
    if (i + 1 >= n) return len = 0, true;
    const unsigned char c = p[i + 1];
    bool second_ok;
    if (width == 2) {
      second_ok = c >= 0x80 && c <= 0xbf;
    } else if (width == 3) {
      // The narrower second-byte ranges refuse overlong forms after 0xe0 and surrogates after
      // 0xed; below, 0xf0 and 0xf4 likewise bound four-byte forms to U+10000 through U+10FFFF.
      second_ok = (b == 0xe0) ? (c >= 0xa0 && c <= 0xbf) : (b == 0xed) ? (c >= 0x80 && c <= 0x9f) : (c >= 0x80 && c <= 0xbf);
    } else {
      second_ok = (b == 0xf0) ? (c >= 0x90 && c <= 0xbf) : (b == 0xf4) ? (c >= 0x80 && c <= 0x8f) : (c >= 0x80 && c <= 0xbf);
    }
    if (!second_ok) return len = 1, true;
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return len = 0, true;
      // The k bytes before the bad one were acceptable, so they form the reported length: e2 82 41
      // gives 2, while e2 82 at the end of input gives 0.
      if (!cont(k)) return len = k, true;
    }
    i += width;
  }
  return false;
}

}  // namespace

namespace detail {
bool valid_utf8_past_ascii(std::string_view bytes) {
  std::size_t at, len;
  return !first_invalid(bytes, at, len);
}
}  // namespace detail

std::string utf8_error_detail(std::string_view bytes) {
  std::size_t at = 0, len = 0;
  // Valid input, including empty input, yields an empty string.
  if (!first_invalid(bytes, at, len)) return {};
  if (len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
}

}  // namespace msgpack_reader
