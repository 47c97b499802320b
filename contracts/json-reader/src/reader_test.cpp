/*
 * Decodes small JSON texts through the typed read functions and compares the values, the error
 * messages and the positions they give. Tests that need only success or a message go through
 * message_of; those that check a value, a line or a column call decode themselves. The last test
 * drives a Reader by hand to set a value aside and read it later. Messages are compared whole, so
 * a change of wording in the reader or in values.cpp breaks rows here.
 */
#include "json_reader/reader.hpp"

#include <gtest/gtest.h>

#include "json_reader/values.hpp"

namespace json_reader {
namespace {

// Gives the bare message without its position, which only text() on the error adds. On success the
// value is dropped, so "ok" says that the text was accepted, not that it was read as the right
// value.
template <class F>
std::string message_of(std::string_view text, F read) {
  auto r = decode(text, read);
  if (r) return "ok";
  return r.error().message;
}

// An integer outside the type is an invalid value, while a number with a fraction or exponent is
// an invalid type, even when whole like 10.0. One below the i64 minimum no longer fits 64 bits, so
// it is handled as a double, rounds to -9223372036854775808.0 and gives the type error. A number
// cut off by the end of the text is reported as EOF, one broken by a wrong character as an invalid
// number.
TEST(Reader, IntegersByWidth) {
  struct Case {
    std::string_view text;
    std::string expected;  // "ok" or the message
  } cases[] = {
      {"9223372036854775807", "ok"},
      {"-9223372036854775808", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"10.0", "invalid type: floating point `10.0`, expected i64"},
      {"1e2", "invalid type: floating point `100.0`, expected i64"},
      {"\"10\"", "invalid type: string \"10\", expected i64"},
      {"null", "invalid type: null, expected i64"},
      {"true", "invalid type: boolean `true`, expected i64"},
      {"[1]", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {"-0", "ok"},
      {"01", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"1.", "EOF while parsing a value"},
      {"1.x", "invalid number"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_i64), c.expected) << c.text;

  // The refused positive numbers each lie one past the type's maximum, such as 256 for u8, whose
  // maximum is 255. A minus sign alone does not make a type error for u64: -1 is still an integer,
  // only out of range.
  EXPECT_EQ(message_of("18446744073709551615", read_u64), "ok");
  EXPECT_EQ(message_of("-1", read_u64), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message_of("2147483648", read_i32), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(message_of("-2147483648", read_i32), "ok");
  EXPECT_EQ(message_of("4294967296", read_u32), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(message_of("256", read_u8), "invalid value: integer `256`, expected u8");
  // These check the number itself, which "ok" would hide: a negative one through the signed path
  // and the largest u64 through the unsigned one.
  EXPECT_EQ(*decode("-5", read_i32), -5);
  EXPECT_EQ(*decode("18446744073709551615", read_u64), 18446744073709551615ull);
}

TEST(Reader, FloatsKeepTheirValue) {
  EXPECT_EQ(*decode("12", read_f64), 12.0);
  EXPECT_EQ(*decode("12.5", read_f64), 12.5);
  EXPECT_EQ(*decode("1e2", read_f64), 100.0);
  EXPECT_EQ(*decode("-3", read_f64), -3.0);
  // Too small and too large are treated differently: 1e-400 lies below the smallest double and
  // becomes zero, while 1e400 lies above the largest and is refused.
  EXPECT_EQ(*decode("1e-400", read_f64), 0.0);
  EXPECT_EQ(message_of("1e400", read_f64), "number out of range");
  EXPECT_EQ(message_of("\"1\"", read_f64), "invalid type: string \"1\", expected f64");
}

TEST(Reader, StringsDecodeEscapesAndRefuseBadText) {
  EXPECT_EQ(*decode(R"("a\"b\\c\/\b\f\n\r\t")", read_string), "a\"b\\c/\b\f\n\r\t");
  // The second and third escapes are a surrogate pair for one character: 0x10000 + (0x3d << 10) +
  // 0x200 = U+1F600, four bytes in UTF-8.
  EXPECT_EQ(*decode(R"("\u00e9\ud83d\ude00")", read_string), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*decode("\"\xC3\xA9\"", read_string), "\xC3\xA9");
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"\"abc", "EOF while parsing a string"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\u12g4\"", "invalid escape"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800x\"", "unexpected end of hex escape"},
      {"\"\xFF\"", "invalid unicode code point"},
      {"\"\xC0\xAF\"", "invalid unicode code point"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point"},
      {"5", "invalid type: integer `5`, expected a string"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_string), c.expected) << c.text;
  // Texts echoed in messages are escaped.
  EXPECT_EQ(message_of(R"("a\u001b[31m")", read_i64), "invalid type: string \"a\\u{1b}[31m\", expected i64");
}

// Escapes are written out, and raw bytes checked, at the edges of each
// encoded length: the last scalar of one length and the first of the next.
TEST(Reader, StringsAtTheEdgesOfEachUtf8Length) {
  struct Case {
    std::string_view text;
    std::string expected;  // the decoded bytes, or the message
  } cases[] = {
      {R"("\u007f")", "\x7F"},
      {R"("\u0080")", "\xC2\x80"},
      {R"("\u07ff")", "\xDF\xBF"},
      {R"("\u0800")", "\xE0\xA0\x80"},
      {R"("\uffff")", "\xEF\xBF\xBF"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"\"\xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF\"", "\xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF"},
      {"\"\x80\"", "invalid unicode code point"},                // a continuation byte first
      {"\"\xE0\x9F\xBF\"", "invalid unicode code point"},        // U+07FF in three bytes
      {"\"\xF0\x8F\xBF\xBF\"", "invalid unicode code point"},    // U+FFFF in four bytes
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point"},    // past U+10FFFF
      {"\"\xF8\x88\x80\x80\x80\"", "invalid unicode code point"},  // a five-byte lead
      {"\"\xE2\x82\"", "invalid unicode code point"},            // cut short by the closing quote
      {"\"\xE2\x82", "invalid unicode code point"},              // cut short by the end of the text
  };
  for (const auto& c : cases) {
    auto r = decode(c.text, read_string);
    EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.text;
  }
}

// Plain, upper-case hyphenated, braced and URN forms all have to print as the same lower-case
// hyphenated text.
TEST(Reader, UuidsInEveryFormAndEscapedReasons) {
  const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text : {R"("67e5504410b1426f9247bb680e5fe0c8")", R"("67E55044-10B1-426F-9247-BB680E5FE0C8")",
                                R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")",
                                R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")"}) {
    auto id = decode(text, read_uuid);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), expected);
  }
  // Groups are counted from 0, so group 4 is the fifth and last, here one digit short of its 12.
  EXPECT_EQ(message_of(R"("67e55044-10b1-426f-9247-bb680e5fe0c")", read_uuid),
            "UUID parsing failed: invalid group length in group 4: expected 12, found 11");
  // The JSON escape decodes to the control byte 1B, which the message must spell out and never
  // carry raw. It follows 24 characters of groups and hyphens and 10 digits, so 35 is its place
  // counted from 1.
  EXPECT_EQ(message_of(R"("67e55044-10b1-426f-9247-bb680e5fe0\u001b")", read_uuid).find('\x1b'), std::string::npos);
  EXPECT_EQ(message_of(R"("67e55044-10b1-426f-9247-bb680e5fe0\u001b")", read_uuid),
            "UUID parsing failed: invalid character: found `\\u{1b}` at 35");
}

TEST(Reader, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_EQ(message_of(" 5 \t\r\n", read_i64), "ok");
  auto r = decode("5 x", read_i64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailing characters at line 1 column 3");
  r = decode("5\n\n  6", read_i64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailing characters at line 3 column 3");
}

// Column 5 is the closing quote: the string is read in full so that the message can quote it, and
// the position is where that reading ended.
TEST(Reader, PositionsCountLinesAndColumns) {
  auto r = decode("\n  \"x\"", read_i64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected i64 at line 2 column 5");
}

// Wraps the member call in the form decode takes, a callable on a Reader. It yields a Status with
// no value, which message_of handles alike.
Status skip_all(Reader& r) { return r.skip_value(); }

// Skipping keeps nothing but still checks the grammar, so a bad value under an ignored key cannot
// slip through. A literal cut short, `nul`, is an EOF error, and one with a wrong letter, `nulx`,
// an ident error.
TEST(Reader, SkipsAnyWellFormedValueAndRefusesMalformedOnes) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"a":[1,2.5,{"b":null}],"c":"d","e":true,"f":false})", "ok"},
      {"[]", "ok"},
      {"{}", "ok"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"{1:2}", "key must be a string"},
      {"[1", "EOF while parsing a list"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"tru", "EOF while parsing a value"},
      {"@", "expected value"},
      {"]", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, skip_all), c.expected) << c.text;
}

// Exactly kMaxDepth levels pass and one more fails. The 100000 open brackets have no closing ones,
// yet the error is the depth limit and not EOF, which shows that reading stops on the way down.
TEST(Reader, DeepNestingIsRefused) {
  const std::string deep_ok = std::string(Reader::kMaxDepth, '[') + std::string(Reader::kMaxDepth, ']');
  EXPECT_EQ(message_of(deep_ok, skip_all), "ok");
  const std::string too_deep = std::string(Reader::kMaxDepth + 1, '[') + std::string(Reader::kMaxDepth + 1, ']');
  EXPECT_EQ(message_of(too_deep, skip_all), "recursion limit exceeded");
  const std::string huge(100000, '[');
  EXPECT_EQ(message_of(huge, skip_all), "recursion limit exceeded");
}

TEST(Reader, CapturedValuesReplayAtTheirPosition) {
  Reader r("{\"a\":\n  \"x\"}");
  ASSERT_TRUE(r.begin_object());
  auto key = r.next_key();
  // Two questions in one: whether the call succeeded, and whether it found a key. At the end of
  // the object the call succeeds and holds no key.
  ASSERT_TRUE(key && *key);
  auto captured = r.capture();
  ASSERT_TRUE(captured);
  auto end = r.next_key();
  ASSERT_TRUE(end && !*end);
  Reader replay = r.replay(*captured);
  EXPECT_TRUE(replay.buffered());
  auto v = read_i64(replay);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "invalid type: string \"x\", expected i64 at line 2 column 5");
}

}  // namespace
}  // namespace json_reader
