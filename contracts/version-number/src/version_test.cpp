/*
 * Checks Version::parse against a table of texts, comparing either the printed form of the result
 * or the error text, and then looks at the parsed fields of one version. Accepted texts are also
 * printed and parsed again, to show that printing loses nothing. The tests share no state, so each
 * can run alone.
 */
#include "version_number/version.hpp"

#include <gtest/gtest.h>

namespace version_number {
namespace {

struct Case {
  const char* text;
  const char* expect;  // printed form, or the error text
  bool ok;
};

TEST(VersionParse, TableOfTextsAndMessages) {
  // The failing rows pin which message wins: "1.2x" stops before a patch part is found, whereas
  // "1.2." has one that is empty. 4294967295 and 4294967296 lie on either side of the unsigned
  // 32-bit limit.
  const Case cases[] = {
      {"1.2.3", "1.2.3", true},
      {"1.2.3rc1", "1.2.3rc1", true},
      {"0.4.0b12", "0.4.0b12", true},
      {"01.002.3", "1.2.3", true},
      {"4294967295.0.0", "4294967295.0.0", true},
      {"1.2.3rc+4", "1.2.3rc4", true},
      {"4294967296.0.0", "Invalid major version number", false},
      {"", "Invalid major version number", false},
      {" 1.2.3", "Invalid major version number", false},
      {"v1.2.3", "Invalid major version number", false},
      {"+1.2.3", "Invalid major version number", false},
      {"1", "Missing minor version", false},
      {"1.2", "Missing patch version", false},
      {"1.2x", "Missing patch version", false},
      {"1.", "Invalid minor version number", false},
      {"1..3", "Invalid minor version number", false},
      {"1.x", "Invalid minor version number", false},
      {"1.2.", "Invalid patch version number", false},
      {"1.2.3.4", "Invalid patch version number", false},
      {"1.2.3.dev0", "Invalid patch version number", false},
      {"1.2.3.post1", "Invalid patch version number", false},
      {"1.2.3a1", "Invalid pre-release version", false},
      {"1.2.3-rc1", "Invalid pre-release version", false},
      {"1.2.3rc", "Invalid pre-release version", false},
      {"1.2.3b", "Invalid pre-release version", false},
      {"1.2.3rc1.4", "Invalid pre-release version", false},
      {"1.2.3 ", "Invalid pre-release version", false},
      {"1.2.3rc4294967296", "Invalid pre-release version", false},
      {"1.2.3\xc3\xa9", "Invalid pre-release version", false},
  };
  for (const auto& c : cases) {
    // Adds the text to failure messages, since all rows share the same assertion lines.
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    // Has to be an ASSERT: going on after a mismatch would read a value or an error that is not
    // there.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->to_string(), c.expect);
    } else {
      EXPECT_EQ(v.error(), c.expect);
    }
  }
}

TEST(VersionParse, FieldsAndRoundTrip) {
  auto v = Version::parse("0.4.0b12");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 0u);
  ASSERT_TRUE(v->pre);
  EXPECT_EQ(v->pre->kind, PreReleaseKind::Beta);
  EXPECT_EQ(v->pre->number, 12u);

  // The last text puts each part at 2^32 - 1, so a part printed as a signed number would not
  // survive the round trip.
  for (const char* text : {"1.2.3", "10.20.30rc7", "0.0.0b0", "4294967295.4294967295.4294967295rc4294967295"}) {
    auto first = Version::parse(text);
    ASSERT_TRUE(first) << text;
    auto again = Version::parse(first->to_string());
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*first, *again) << text;
  }
}

}  // namespace
}  // namespace version_number
