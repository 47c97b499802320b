/*
 * Checks the request encoding, the endpoint URLs, the JSON record readers with their exact error
 * texts, and the access token, copying and display names of AuthMethod. Tables run one body
 * through a reader and compare a single string, "ok" or the message, so a changed wording fails as
 * surely as a changed rule. No request is sent: the one HTTP response used is built in memory.
 */
#include "client_core/auth/identity_provider.hpp"

#include <gtest/gtest.h>

#include "client_core/auth/auth_method.hpp"
#include "oz_test/run.hpp"
#include "test_support.hpp"

namespace client_core::auth {
namespace {

// The last check gives the keys as z, a, B and expects B, a, z: order follows the byte values,
// with capitals before small letters, not the order of insertion. The empty value still keeps its
// '='.
TEST(Form, EncodesByTheUrlStandardsFormRulesInKeyOrder) {
  EXPECT_EQ(form_urlencode("a b+c"), "a+b%2Bc");
  EXPECT_EQ(form_urlencode("*-._~!@/"), "*-._%7E%21%40%2F");
  EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
  Form f{{"z", "1"}, {"a", "x&y=z"}, {"B", ""}};
  EXPECT_EQ(encode_form(f), "B=&a=x%26y%3Dz&z=1");
}

// Two domains are set one after the other in the same process, so a host remembered from the first
// call would fail the second check. The port must survive as part of the host. The variable is
// unset at the end so that later tests do not inherit it.
TEST(Endpoints, FollowTheServiceDomainOnEveryCall) {
  ::setenv("OSTREL_ZURUD_DOMAIN", "example.test", 1);
  EXPECT_EQ(token_endpoint(), "https://auth.example.test/realms/Ostrel/protocol/openid-connect/token");
  ::setenv("OSTREL_ZURUD_DOMAIN", "localhost:8443", 1);
  EXPECT_EQ(device_authorization_endpoint(),
            "https://auth.localhost:8443/realms/Ostrel/protocol/openid-connect/auth/device");
  ::unsetenv("OSTREL_ZURUD_DOMAIN");
}

// Returns the bare message, without the line and column that the error's full text carries, so the
// tables need not count columns.
template <class T, class Read>
std::string decode_error(std::string_view body, Read read) {
  auto r = json_reader::decode(body, read);
  return r ? std::string("ok") : r.error().message;
}

TEST(Records, ReadingRules) {
  struct Case {
    const char* body;
    const char* tokens;
    const char* access;
  };
  // Each body is read as both records, because the same input can suit one and not the other. As
  // arrays, ["a","r"] fills Tokens but leaves a second element over for AccessToken, and ["a"]
  // does the reverse. A key unknown to a record is skipped, whatever its value, but a known key
  // given twice is an error.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":300,"scope":{"x":[1]}})", "ok", "ok"},
      {R"(["a","r"])", "ok", "trailing characters"},
      {R"(["a"])", "invalid length 1, expected struct Tokens with 2 elements", "ok"},
      {R"({"refresh_token":"r"})", "missing field `access_token`", "missing field `access_token`"},
      {R"({"access_token":"a"})", "missing field `refresh_token`", "ok"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r"})", "duplicate field `access_token`",
       "duplicate field `access_token`"},
      {R"({"error":"invalid_grant","error_description":"Token is not active"})", "missing field `access_token`",
       "missing field `access_token`"},
      {R"("a")", "invalid type: string \"a\", expected struct Tokens",
       "invalid type: string \"a\", expected struct AccessToken"},
      {R"({"access_token":1,"refresh_token":"r"})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_error<Tokens>(c.body, read_tokens), c.tokens);
    EXPECT_EQ(decode_error<AccessToken>(c.body, read_access_token), c.access);
  }
  // Nothing but white space after the value.
  EXPECT_EQ(decode_error<AccessToken>("{\"access_token\":\"a\"} \n", read_access_token), "ok");
  // The same object passes above when followed by a space and a newline; one further character is
  // enough to refuse it.
  EXPECT_EQ(decode_error<AccessToken>("{\"access_token\":\"a\"} x", read_access_token), "trailing characters");
}

// Covers the asymmetry between expires_in, where -1 is refused, and interval, where -3 reads.
// 18446744073709551615 is the largest u64 and must still be accepted, since the login code handles
// such values by saturating.
TEST(Records, AuthResponse) {
  const std::string full =
      R"({"device_code":"d","user_code":"U-1","verification_uri_complete":"https://x/?c=U-1","expires_in":600,"interval":5,"extra":null})";
  auto r = json_reader::decode(full, read_auth_response);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_code, "d");
  EXPECT_EQ(r->verification_uri_complete, "https://x/?c=U-1");
  EXPECT_EQ(r->expires_in, 600u);
  EXPECT_EQ(r->interval, 5u);

  struct Case {
    const char* body;
    const char* message;  // "ok" when it reads
  };
  const Case cases[] = {
      {R"({"user_code":"u"})", "missing field `device_code`"},
      {R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":-1,"interval":5})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":1.5,"interval":5})",
       "invalid type: floating point `1.5`, expected u64"},
      // A negative interval reads as 0, which polls once a second.
      {R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":1,"interval":-3})", "ok"},
      {R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":1,"interval":"5"})",
       "invalid type: string \"5\", expected u64"},
      {R"(["d","u","v",18446744073709551615,0])", "ok"},
      {R"(["d","u","v",1])", "invalid length 4, expected struct AuthResponse with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_error<AuthResponse>(c.body, read_auth_response), c.message);
  }
  // The table shows just that a negative interval reads; this checks the value it gives. The index
  // points at the row with interval -3, so it must move if rows are inserted before that one.
  auto negative = json_reader::decode(cases[3].body, read_auth_response);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->interval, 0u);
}

// The nested "no" must not be taken for the answer's own code, and bodies that are no JSON object
// give an empty string rather than a failure.
TEST(Records, OAuthErrorCode) {
  EXPECT_EQ(oauth_error_code(R"({"error":"slow_down"})"), "slow_down");
  EXPECT_EQ(oauth_error_code(R"({"x":{"error":"no"},"error":"access_denied"})"), "access_denied");
  EXPECT_EQ(oauth_error_code(R"({"error":5})"), "");
  EXPECT_EQ(oauth_error_code("<html>bad gateway</html>"), "");
  EXPECT_EQ(oauth_error_code(""), "");
}

// The status 400 plays no part: the refusal is decoded as Tokens and fails on the missing field.
// Column 25 is the closing brace of the 25-character body, where the reader learns that the field
// will not come.
TEST(Records, FromResponseCarriesTheUrlInItsDecodeError) {
  http_service::Response r;
  r.status = 400;
  r.url = "https://auth.example.test/realms/Ostrel/protocol/openid-connect/token";
  r.body = http_service::memory_body(R"({"error":"invalid_grant"})");
  auto t = oz_test::run(Tokens::from_response(std::move(r)));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, error::HttpClientError::Kind::Decode);
  EXPECT_EQ(describe(t.error()),
            "HttpClientError { kind: Decode, url: \"https://auth.example.test/realms/Ostrel/protocol/openid-connect/"
            "token\", source: \"missing field `access_token` at line 1 column 25\" }");
}

TEST(AuthMethodRecord, AccessTokenKindAndNames) {
  AuthMethod sa(ServiceAccount{"id", "secret", "tok"});
  AuthMethod st(StoredTokens{"acc", "ref"});
  EXPECT_EQ(sa.access_token(), "tok");
  EXPECT_EQ(st.access_token(), "acc");
  EXPECT_EQ(AuthMethod(EnvironmentVariable{"e"}).access_token(), "e");
  EXPECT_EQ(sa.kind(), AuthKind::ServiceAccount);
  EXPECT_EQ(st.kind(), AuthKind::StoredTokens);
  // Declared outside the block so that the comparison runs after the original is destroyed: the
  // clone must not depend on it.
  std::optional<AuthMethod> copy;
  {
    AuthMethod original(ServiceAccount{"id", "secret", "tok"});
    copy = original.clone();
  }
  EXPECT_EQ(*copy, sa);
  EXPECT_EQ(kind_name(AuthKind::AccessTokenWithoutRefresh), "Access token without refresh token");
  EXPECT_EQ(kind_name(AuthKind::EnvironmentVariable), "Environment variable (OSTREL_ZURUD_ACCESS_TOKEN)");
  EXPECT_EQ(kind_name(AuthKind::ServiceAccount), "Service Account");
  EXPECT_EQ(kind_name(AuthKind::StoredTokens), "Access token");
}

}  // namespace
}  // namespace client_core::auth
