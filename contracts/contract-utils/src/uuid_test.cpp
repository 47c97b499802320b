/*
 * Checks that every accepted spelling of one UUID prints as the same lower-case hyphenated text,
 * and that each kind of malformed input gets its exact description.
 */
#include "contract_utils/uuid.hpp"

#include <gtest/gtest.h>

namespace contract_utils {
namespace {

TEST(UuidParse, FourFormsAndLowerCaseOutput) {
  const char* expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    // The message is evaluated only when the check fails, so error() is not read from a result
    // that holds a value.
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), expected);
  }
}

TEST(UuidParse, Descriptions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The rows also fix which fault wins: "67e55044x10b1" has a wrong length too, but the bad
  // character is named. "URN:" fails at its first letter because the prefix is matched in lower
  // case only.
  const Case cases[] = {
      {"", "invalid length: found 0"},
      {"abc", "invalid length: found 3"},
      {"67e55044x10b1", "invalid character: found `x` at 9"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"\xc3\xa9", "invalid character: found `\xc3\xa9` at 1"},
      {"\xff", "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace contract_utils
