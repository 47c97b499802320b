/*
 * Checks expiry verdicts, error texts and base64url decoding. The expiry cases call
 * is_token_expired_at with a fixed time, so results do not depend on when the tests run. One table
 * expects a verdict, the other an exact error text.
 */
#include "client_core/utils.hpp"

#include <gtest/gtest.h>

#include "oz_test/b64url.hpp"

namespace client_core::utils {
namespace {

using oz_test::b64url;

// Only the middle segment matters to the code under test; the other two are plain filler.
std::string token(std::string_view claims) { return "hdr." + b64url(claims) + ".sig"; }

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(TokenExpiry, ComparesExpWithNowPlusTheMargin) {
  using std::chrono::milliseconds;
  struct Case {
    std::string claims;
    std::optional<std::chrono::nanoseconds> margin;
    bool expired;
  };
  const std::string now = std::to_string(kNow);
  // The comparison is strict, so `exp` equal to now is not yet expired. A 10 s margin moves that
  // boundary to kNow + 10, and 10.9 s is cut to 10 and lands on it again. The last case shows that
  // a nested `exp` is no duplicate.
  const Case cases[] = {
      {"{\"exp\": " + std::to_string(kNow + 10) + "}", std::nullopt, false},
      {"{\"exp\": " + now + "}", std::nullopt, false},
      {"{\"exp\": " + std::to_string(kNow - 1) + "}", std::nullopt, true},
      {"{\"exp\": " + std::to_string(kNow + 10) + "}", std::chrono::seconds(10), false},
      {"{\"exp\": " + std::to_string(kNow + 9) + "}", std::chrono::seconds(10), true},
      {"{\"exp\": " + std::to_string(kNow + 10) + "}", milliseconds(10900), false},
      {"[" + std::to_string(kNow + 5) + "]", std::nullopt, false},
      {"{\"a\": {\"exp\": 1}, \"exp\": " + std::to_string(kNow + 5) + ", \"b\": [1,2]}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    auto r = is_token_expired_at(token(c.claims), c.margin, kNow);
    // Stops the test here on an error, since the next line reads the value.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expired);
  }
}

TEST(TokenExpiry, FailuresCarryTheirFixedTexts) {
  struct Case {
    std::string token;
    const char* error;
  };
  // "AB" is 0 and 1, which leaves the four bits 0001 after one byte. The empty segment of "a..c"
  // decodes successfully and fails only as JSON. The bare number is refused for being neither
  // object nor array, before its size matters.
  const Case cases[] = {
      {"", "No payload in token."},
      {"nodots", "No payload in token."},
      {"a.b", "Invalid token payload."},
      {"a.b=.c", "Invalid token payload."},
      {"a." + b64url("{\"exp\":1}") + "==.c", "Invalid token payload."},
      {"a.!!!!.c", "Invalid token payload."},
      {"a.AB.c", "Invalid token payload."},  // non-zero trailing bits
      {"a..c", "Expiration missing from token."},
      {token("{\"sub\": 1}"), "Expiration missing from token."},
      {token("{\"exp\": \"1\"}"), "Expiration missing from token."},
      {token("{\"exp\": -1}"), "Expiration missing from token."},
      {token("{\"exp\": 1.5}"), "Expiration missing from token."},
      {token("{\"exp\": 1e9}"), "Expiration missing from token."},
      {token("{\"exp\": 1, \"exp\": 2}"), "Expiration missing from token."},
      {token("{\"exp\": 1} {}"), "Expiration missing from token."},
      {token("[1, 2]"), "Expiration missing from token."},
      {token("18446744073709551616"), "Expiration missing from token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = is_token_expired_at(c.token, std::nullopt, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The token itself is valid, so the absent time is the only thing left to fail.
  auto clock = is_token_expired_at(token("{\"exp\": 1}"), std::nullopt, std::nullopt);
  ASSERT_FALSE(clock);
  EXPECT_EQ(clock.error(), "Could not get current system time.");
}

TEST(Base64Url, DecodesUnpaddedUrlSafeText) {
  // The fallback "x" tells a successful empty result from a failed decode.
  EXPECT_EQ(base64url_decode("").value_or("x"), "");
  // The values 62, 63 and 60 make 18 bits: 0xfb, 0xff and two zero bits.
  EXPECT_EQ(base64url_decode("-_8").value_or(""), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64url_decode("aGk").value_or(""), "hi");
  EXPECT_FALSE(base64url_decode("aGk="));
  EXPECT_FALSE(base64url_decode("a"));
  EXPECT_FALSE(base64url_decode("a+b/"));
}

}  // namespace
}  // namespace client_core::utils
