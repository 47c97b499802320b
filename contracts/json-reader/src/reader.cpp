/*
 * Reads JSON text step by step, with the caller deciding what to ask for next. Callers peek at the
 * next token and then call the matching parse function; objects and arrays are opened with a begin
 * call and then driven by next_key or next_element until these report the end. Nearly all movement
 * goes through bump, which keeps line and column right for errors. A stack with one entry per open
 * container tracks commas and limits depth. A value can also be captured and read later by a
 * second reader that reports the original positions.
 */
#include "json_reader/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace json_reader {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format_float(double f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, res.ptr);
  // A whole number such as 5 would print without a point; ".0" keeps it recognisable as a float.
  // The "n" in the set leaves inf and nan alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Kind::Signed: return "integer `" + std::to_string(i) + "`";
    case Kind::Float: return "floating point `" + format_float(f) + "`";
  }
  return {};
}

std::string escape_for_message(std::string_view text) {
  std::string quoted = contract_utils::quote_debug(text);
  // Strips the surrounding quotes, since callers put the text inside their own delimiters.
  return quoted.substr(1, quoted.size() - 2);
}

Reader::Reader(std::string_view text) : text_(text) {}

Reader::Reader(std::string_view text, std::size_t pos, std::size_t line, std::size_t column, bool buffered)
    : text_(text), pos_(pos), line_(line), column_(column), buffered_(buffered) {}

// Must not be called at the end of the text. The column counts bytes consumed since the last
// newline, so a three-byte character adds 3.
void Reader::bump() {
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

void Reader::skip_whitespace() {
  while (!at_end()) {
    const auto c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    bump();
  }
}

// Skips white space but leaves the token in place, so repeated calls give the same answer.
// Literals are judged by their first letter: "nope" is reported as Null here and fails later in
// parse_null.
Token Reader::peek() {
  skip_whitespace();
  if (at_end()) return Token::Eof;
  switch (current()) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::BeginArray;
    case '{': return Token::BeginObject;
    case ']': return Token::EndArray;
    case '}': return Token::EndObject;
    case ',': return Token::Comma;
    case ':': return Token::Colon;
    default: return current() == '-' || is_digit(current()) ? Token::Number : Token::Other;
  }
}

// Reports the position after what has been consumed, while peek_error points at the next
// character.
Error Reader::error(std::string message) const { return Error{std::move(message), line_, column_}; }

Error Reader::peek_error(std::string message) {
  skip_whitespace();
  // With no further character on this line there is nothing to point at, so the column is not
  // advanced.
  if (at_end() || text_[pos_] == '\n') return Error{std::move(message), line_, column_};
  return Error{std::move(message), line_, column_ + 1};
}

// Describes the value found in place of the expected one. Scalars are consumed, so the message can
// quote them and the position falls after them; if the scalar itself is malformed, its own error
// is returned instead. Arrays and objects are left unread and the error points at their opening
// bracket.
Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::Null:
      if (auto r = parse_null(); !r) return r.error();
      found = "null";
      break;
    case Token::True:
    case Token::False: {
      auto b = parse_bool();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Number: {
      auto n = parse_number();
      if (!n) return n.error();
      found = n->describe();
      break;
    }
    case Token::String: {
      auto s = parse_string();
      if (!s) return s.error();
      found = "string " + contract_utils::quote_debug(*s);
      break;
    }
    case Token::BeginArray: return peek_error("invalid type: sequence, expected " + std::string(expected));
    case Token::BeginObject: return peek_error("invalid type: map, expected " + std::string(expected));
    case Token::Eof: return peek_error("EOF while parsing a value");
    default: return peek_error("expected value");
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

Error Reader::invalid_value(std::string_view found, std::string_view expected) const {
  return error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// Matches the rest of a literal whose first letter the caller has already consumed.
Status Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) return tl::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) return tl::unexpected(peek_error("expected ident"));
    bump();
  }
  return {};
}

Status Reader::parse_null() {
  skip_whitespace();
  if (at_end() || current() != 'n') return tl::unexpected(peek_error("expected value"));
  bump();
  return parse_ident("ull");
}

Result<bool> Reader::parse_bool() {
  skip_whitespace();
  if (!at_end() && current() == 't') {
    bump();
    OZ_TRY(parse_ident("rue"));
    return true;
  }
  if (!at_end() && current() == 'f') {
    bump();
    OZ_TRY(parse_ident("alse"));
    return false;
  }
  return tl::unexpected(peek_error("expected value"));
}

Result<std::string> Reader::parse_string() {
  skip_whitespace();
  if (at_end() || current() != '"') return tl::unexpected(peek_error("expected value"));
  bump();
  std::string out;
  auto eof = [&] { return tl::unexpected(error("EOF while parsing a string")); };
  for (;;) {
    if (at_end()) return eof();
    const auto c = current();
    if (c == '"') {
      bump();
      return out;
    }
    // Control characters must be written as escapes inside a string, so a raw newline is refused.
    if (c < 0x20) return tl::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t len = contract_utils::decode_utf8(text_, pos_, cp);
      if (len == 0) return tl::unexpected(peek_error("invalid unicode code point"));
      out.append(text_.substr(pos_, len));
      // The sequence is copied whole but bumped byte by byte, to keep the column in bytes.
      for (std::size_t k = 0; k < len; ++k) bump();
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      bump();
      continue;
    }
    bump();
    if (at_end()) return eof();
    const auto e = current();
    // The escape letter is consumed before it is judged, so an "invalid escape" error is placed on
    // that letter.
    bump();
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return eof();
            const int d = hex_digit(current());
            if (d < 0) return tl::unexpected(peek_error("invalid escape"));
            bump();
            v = v << 4 | static_cast<std::uint32_t>(d);
          }
          return v;
        };
        auto first = OZ_TRY(hex4());
        std::uint32_t cp = first;
        // A low surrogate is valid just as the second half of a pair, so it cannot come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return tl::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (at_end()) return eof();
            return tl::unexpected(error("unexpected end of hex escape"));
          }
          bump();
          bump();
          auto second = OZ_TRY(hex4());
          if (second < 0xDC00 || second > 0xDFFF) return tl::unexpected(error("lone leading surrogate in hex escape"));
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
        }
        contract_utils::append_utf8(out, cp);
        break;
      }
      default: return tl::unexpected(error("invalid escape"));
    }
  }
}

// Walks the literal once to check its grammar and gather facts about it, then picks the narrowest
// kind: unsigned for non-negative integers, signed for negative ones, and float for the rest.
Result<Number> Reader::parse_number() {
  skip_whitespace();
  const std::size_t start = pos_;
  bool negative = false;
  if (!at_end() && current() == '-') {
    negative = true;
    bump();
  }
  if (at_end()) return tl::unexpected(error("EOF while parsing a value"));
  bool overflow = false;
  std::uint64_t magnitude = 0;
  std::size_t int_digits = 0;
  if (current() == '0') {
    bump();
    int_digits = 1;
    // JSON allows no leading zeros, so "01" is refused, while "0" and "0.5" pass.
    if (!at_end() && is_digit(current())) return tl::unexpected(peek_error("invalid number"));
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) {
      const auto d = static_cast<std::uint64_t>(current() - '0');
      // Tested before multiplying, so the check itself cannot overflow. Once the flag is set it
      // stays set, and magnitude has wrapped and must not be trusted; later uses look at the flag
      // as well.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++int_digits;
      bump();
    }
  } else {
    return tl::unexpected(peek_error("invalid number"));
  }
  bool is_float = false;
  std::size_t fraction_zeros = 0;
  bool fraction_nonzero = false;
  if (!at_end() && current() == '.') {
    is_float = true;
    bump();
    if (at_end()) return tl::unexpected(error("EOF while parsing a value"));
    if (!is_digit(current())) return tl::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(current())) {
      if (current() != '0') fraction_nonzero = true;
      // Counts the zeros before the first non-zero fraction digit: 0.0012 gives 2. This is needed
      // for judging the size of out-of-range numbers below.
      if (!fraction_nonzero) ++fraction_zeros;
      bump();
    }
  }
  long long exponent = 0;
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    is_float = true;
    bump();
    bool exp_negative = false;
    if (!at_end() && (current() == '+' || current() == '-')) {
      exp_negative = current() == '-';
      bump();
    }
    if (at_end()) return tl::unexpected(error("EOF while parsing a value"));
    if (!is_digit(current())) return tl::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(current())) {
      // Stops accumulating once the value reaches nine digits, so a very long exponent cannot
      // overflow, yet stays far beyond what a double can hold.
      if (exponent < 100000000) exponent = exponent * 10 + (current() - '0');
      bump();
    }
    if (exp_negative) exponent = -exponent;
  }
  Number n;
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = magnitude;
      return n;
    }
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 still
    // fits. Anything larger falls through to the float path.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      // Negates in unsigned arithmetic, which also works for 2^63, where negating a signed value
      // would overflow: for 5, the complement of 4 is -5.
      n.i = magnitude == 0 ? 0 : static_cast<std::int64_t>(~(magnitude - 1));
      return n;
    }
  }
  // Beyond 64 bits an integer literal is read as a float, as JSON readers commonly do.
  const std::string_view literal = text_.substr(start, pos_ - start);
  n.kind = Number::Kind::Float;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
  // from_chars gives the same error for too large and too small, so the decimal scale decides.
  // 1e400 has one integer digit, and 400 + 1 is positive: an error. 0.001e-400 has two fraction
  // zeros, and -400 - 2 is negative: it becomes zero with its sign kept.
  if (res.ec == std::errc::result_out_of_range) {
    const bool int_zero = magnitude == 0 && !overflow;
    const long long scale = int_zero ? -static_cast<long long>(fraction_zeros) : static_cast<long long>(int_digits);
    if (exponent + scale > 0) return tl::unexpected(error("number out of range"));
    n.f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(n.f)) {
    return tl::unexpected(error("number out of range"));
  }
  return n;
}

Status Reader::enter() {
  // The stack size is the current nesting depth. It is checked before the bracket is consumed, so
  // the error points at that bracket.
  if (first_.size() >= kMaxDepth) return tl::unexpected(peek_error("recursion limit exceeded"));
  bump();
  // True means that no member has been read yet, so no comma is expected before the next one.
  first_.push_back(true);
  return {};
}

Status Reader::begin_object() {
  skip_whitespace();
  if (at_end() || current() != '{') return tl::unexpected(peek_error("expected value"));
  return enter();
}

Status Reader::begin_array() {
  skip_whitespace();
  if (at_end() || current() != '[') return tl::unexpected(peek_error("expected value"));
  return enter();
}

// Returns the next key with the reader placed after the colon, or an empty optional once the
// closing brace has been consumed. The caller must have opened the object with begin_object, and
// must read or skip exactly one value after each key; otherwise the next call meets the value
// where it expects a comma or a brace.
Result<std::optional<std::string>> Reader::next_key() {
  skip_whitespace();
  if (at_end()) return tl::unexpected(error("EOF while parsing an object"));
  if (current() == '}') {
    bump();
    first_.pop_back();
    return std::optional<std::string>{};
  }
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (current() != ',') return tl::unexpected(peek_error("expected `,` or `}`"));
    bump();
    skip_whitespace();
    if (at_end()) return tl::unexpected(error("EOF while parsing an object"));
    // Caught separately so that {"a":1,} is reported as a trailing comma and not as a bad key.
    if (current() == '}') return tl::unexpected(peek_error("trailing comma"));
  }
  if (current() != '"') return tl::unexpected(peek_error("key must be a string"));
  auto key = OZ_TRY(parse_string());
  skip_whitespace();
  if (at_end()) return tl::unexpected(error("EOF while parsing an object"));
  if (current() != ':') return tl::unexpected(peek_error("expected `:`"));
  bump();
  return std::optional<std::string>(std::move(key));
}

// True leaves the reader before the element, which the caller must then consume; false means the
// closing bracket is consumed and the array is done.
Result<bool> Reader::next_element() {
  skip_whitespace();
  if (at_end()) return tl::unexpected(error("EOF while parsing a list"));
  if (current() == ']') {
    bump();
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    // The element itself is not looked at here, so "[,1]" gets past this point and fails when the
    // caller reads the value.
    return true;
  }
  if (current() != ',') return tl::unexpected(peek_error("expected `,` or `]`"));
  bump();
  skip_whitespace();
  if (at_end()) return tl::unexpected(error("EOF while parsing a list"));
  if (current() == ']') return tl::unexpected(peek_error("trailing comma"));
  return true;
}

// Skipping still parses everything, so malformed content inside a skipped value is reported. The
// recursion is bounded by the depth limit in enter.
Status Reader::skip_value() {
  switch (peek()) {
    case Token::Null: return parse_null();
    case Token::True:
    case Token::False: {
      OZ_TRY(parse_bool());
      return {};
    }
    case Token::Number: {
      OZ_TRY(parse_number());
      return {};
    }
    case Token::String: {
      OZ_TRY(parse_string());
      return {};
    }
    case Token::BeginArray: {
      OZ_TRY(begin_array());
      for (;;) {
        auto more = OZ_TRY(next_element());
        if (!more) return {};
        OZ_TRY(skip_value());
      }
    }
    case Token::BeginObject: {
      OZ_TRY(begin_object());
      for (;;) {
        auto key = OZ_TRY(next_key());
        if (!key) return {};
        OZ_TRY(skip_value());
      }
    }
    case Token::Eof: return tl::unexpected(peek_error("EOF while parsing a value"));
    default: return tl::unexpected(peek_error("expected value"));
  }
}

Result<Captured> Reader::capture() {
  skip_whitespace();
  // Taken after white space is skipped, so the saved line and column are those of the value's
  // first character.
  Captured c{pos_, pos_, line_, column_};
  OZ_TRY(skip_value());
  c.end = pos_;
  return c;
}

Reader Reader::replay(const Captured& value) const {
  // The text is cut after the value but not before it, so offsets stay those of the whole document
  // and errors name the original line and column. The open containers are not handed over, so
  // depth is counted afresh. The last argument marks the reader as buffered, which read_enum_value
  // checks to choose its rules.
  return Reader(text_.substr(0, value.end), value.begin, value.line, value.column, true);
}

// To be called after the top-level value: white space may follow it, but nothing else.
Status Reader::finish() {
  skip_whitespace();
  if (!at_end()) return tl::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace json_reader
