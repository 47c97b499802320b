/*
 * Checks the date and time parser, both text writers and the errors seen when a date is read as a
 * JSON value. Most tests run a table of cases through one call, and print the input text on
 * failure where the input is text. Expected instants are built with from_civil or from raw
 * seconds, so parsing is compared with values that did not pass through the parser.
 */
#include "json_reader/datetime.hpp"

#include <gtest/gtest.h>

#include "json_reader/values.hpp"

namespace json_reader {
namespace {

TEST(DateTime, AcceptedForms) {
  // The instant shared by the cases that differ just in spelling or offset; 12:00 at +02:00 and
  // 08:30 at -01:30 must both land on it.
  const DateTime ten = DateTime::from_civil(2024, 5, 1, 10, 0, 0);
  struct Case {
    std::string_view text;
    DateTime expected;
  } cases[] = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01 10:00:00z", ten},
      {"2024-05-01T10:00:00 UTC", ten},
      {"2024-05-01T10:00:00uTc", ten},
      {"2024-05-01T12:00:00+02:00", ten},
      {"2024-05-01T12:00:00+0200", ten},
      {"2024-05-01T08:30:00-01:30", ten},
      {"2024-05-01T08:30:00\xE2\x88\x92"
       "01:30",
       ten},
      {"2024-05-01T10:00:00Z  ", ten},
      {"2024-05-01t10:00:00.123456789123+02:00", DateTime::from_civil(2024, 5, 1, 8, 0, 0, 123456789)},
      {"2024-05-01T10:00:00.5Z", DateTime::from_civil(2024, 5, 1, 10, 0, 0, 500000000)},
      {"2016-12-31T23:59:60Z", DateTime::from_civil(2016, 12, 31, 23, 59, 60)},
      {"1969-12-31T23:59:59Z", DateTime{-1, 0}},
      {"2024-02-29T00:00:00Z", DateTime::from_civil(2024, 2, 29)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // ASSERT ends the test here on a refusal, before the result is dereferenced below.
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

// Pins the exact message for each kind of refusal. The cases cover text that stops early, wrong
// separators, an empty fraction, text after the zone, and fields or offsets beyond their range,
// such as 29 February in a year that is not a leap year.
TEST(DateTime, RefusedForms) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+02", "premature end of input"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:61Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.expected) << c.text;
  }
}

// The fraction is left out when zero and otherwise has 3, 6 or 9 digits. The table steps through
// each width with the smallest value that needs it, so 1000000 needs three digits, 1000 needs six
// and 1 needs nine.
TEST(DateTime, WrittenInUtcWithTheFewestFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    std::string_view expected;
  } cases[] = {
      {0, "2024-05-01T10:00:00Z"},
      {120000000, "2024-05-01T10:00:00.120Z"},
      {1000000, "2024-05-01T10:00:00.001Z"},
      {1001000, "2024-05-01T10:00:00.001001Z"},
      {1000, "2024-05-01T10:00:00.000001Z"},
      {1, "2024-05-01T10:00:00.000000001Z"},
      {123456789, "2024-05-01T10:00:00.123456789Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((DateTime::from_civil(2024, 5, 1, 10, 0, 0, c.nanos).to_rfc3339()), c.expected);
  EXPECT_EQ(DateTime{}.to_rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ((DateTime{-1, 0}.to_rfc3339()), "1969-12-31T23:59:59Z");
  // Stored as second 59 with 1005000000 nanoseconds; the writer must turn that back into 60.005.
  EXPECT_EQ((DateTime::from_civil(2016, 12, 31, 23, 59, 60, 5000000).to_rfc3339()), "2016-12-31T23:59:60.005Z");
  // Taking 5 h 30 min from 12:34:56 gives 07:04:56, with the milliseconds unchanged.
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:34:56.789+05:30")->to_rfc3339(), "2024-05-01T07:04:56.789Z");
  EXPECT_EQ((DateTime::from_unix_nanos(1714557600'120000000).to_rfc3339()), "2024-05-01T10:00:00.120Z");
  // One nanosecond before 1970 must borrow from the seconds instead of giving a negative fraction.
  EXPECT_EQ((DateTime::from_unix_nanos(-1).to_rfc3339()), "1969-12-31T23:59:59.999999999Z");
  // An offset may take the instant out of the four-digit years; it is still written.
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00+01:00")->to_rfc3339(), "-0001-12-31T23:00:00Z");
}

// Same rules for fraction, leap second and negative year as the "Z" form; the suffix is the one
// difference.
TEST(DateTime, WrittenInUtcWithTheOffsetWritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500+00:00"},
      {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.120+00:00"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001+00:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"},
      {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->to_rfc3339_offset(), c.out) << c.in;
  }
}

TEST(DateTime, JsonValueErrors) {
  auto bad = decode("\"2024-05-01T10:00:00\"", read_datetime);
  ASSERT_FALSE(bad);
  // The date error is placed after the whole string has been read: 19 characters and two quotes
  // make column 21.
  EXPECT_EQ(bad.error().text(), "premature end of input at line 1 column 21");
  auto wrong = decode("5", read_datetime);
  ASSERT_FALSE(wrong);
  // Compares the message alone, without the position that text() appends.
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

}  // namespace
}  // namespace json_reader
