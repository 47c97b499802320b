#pragma once
// Strict pull reader over one JSON text. It tracks the line and column of the
// last byte it consumed, keeps integer, unsigned and floating-point numbers
// apart, and hands object keys to the caller one by one, so duplicates stay
// visible to the record readers. Nothing here allocates a document tree: a
// value that must be looked at later is captured as a slice of the text and
// replayed by a second reader that starts at the same line and column.
//
// Every failure is an `Error` whose `text()` appends the position:
// "<message> at line L column C".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "contract_utils/try.hpp"

namespace json_reader {

struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C"
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned: every integer literal from 0 up
  std::int64_t i = 0;   // Kind::Signed: negative integer literals
  double f = 0;         // Kind::Float: fractions, exponents, integers beyond 64 bits

  // How messages show the number: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

// A value set aside by `Reader::capture`, to be read later by `Reader::replay`.
struct Captured {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t line = 1;
  std::size_t column = 0;
};

enum class Token { Null, True, False, Number, String, BeginArray, BeginObject, EndArray, EndObject, Comma, Colon, Eof, Other };

class Reader {
 public:
  // Deeper nesting than this fails with "recursion limit exceeded".
  static constexpr std::size_t kMaxDepth = 128;

  explicit Reader(std::string_view text);

  // True for a reader made by `replay`: values set aside by a merging or
  // flattening record reader are read by slightly looser enum rules.
  bool buffered() const { return buffered_; }

  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // Skips white space and names the next token without consuming it.
  Token peek();

  // An error at the position of the last consumed byte.
  Error error(std::string message) const;
  // An error at the position of the next byte (the one `peek` looked at).
  Error peek_error(std::string message);

  // "invalid type: <what the next value is>, expected <expected>". A scalar is
  // consumed to describe it; a malformed scalar reports its syntax error instead.
  Error invalid_type(std::string_view expected);
  Error invalid_value(std::string_view found, std::string_view expected) const;

  // Scalars; each expects `peek()` to have named its token.
  Result<std::string> parse_string();
  Result<Number> parse_number();
  Status parse_null();
  Result<bool> parse_bool();

  // Objects: `begin_object` consumes "{"; `next_key` gives the next key with its
  // colon consumed, or none after consuming "}".
  Status begin_object();
  Result<std::optional<std::string>> next_key();

  // Arrays: `begin_array` consumes "["; `next_element` is true when an element
  // follows (its comma consumed) and false after consuming "]".
  Status begin_array();
  Result<bool> next_element();

  // Reads past one well-formed value of any kind.
  Status skip_value();

  // Skips one value and remembers where it stands in the text.
  Result<Captured> capture();
  // A reader over exactly the captured value, positioned as it was.
  Reader replay(const Captured& value) const;

  // After the top-level value: only white space may remain.
  Status finish();

 private:
  Reader(std::string_view text, std::size_t pos, std::size_t line, std::size_t column, bool buffered);

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char current() const { return static_cast<unsigned char>(text_[pos_]); }
  void bump();
  void skip_whitespace();
  Status parse_ident(std::string_view rest);
  Status enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  bool buffered_ = false;
  // One entry per open container: has it produced a member yet?
  std::vector<bool> first_;
};

// Reads one whole body: `read` must consume exactly one value, after which only
// white space may follow ("trailing characters" otherwise).
template <class F>
auto decode(std::string_view body, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(body);
  auto value = read(reader);  // kept whole: `read` may give a Status
  if (!value) return value;
  OZ_TRY(reader.finish());
  return value;
}

// Shows a text that the peer sent inside a message: quote_debug's escapes
// without its surrounding quotes (control and other non-printable
// characters, double quotes, backslashes; invalid UTF-8 as \xff), so nothing
// reaches a terminal raw.
std::string escape_for_message(std::string_view text);

}  // namespace json_reader
