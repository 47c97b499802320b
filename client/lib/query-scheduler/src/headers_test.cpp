/*
 * Pins down the two checks of extra headers: check_header with the HTTP rules, and
 * invalid_scheduler_header with the narrower rules of gRPC metadata. Both return an error text or
 * nothing. Most texts are compared whole, so a change of wording, or of which check comes first,
 * fails here.
 */
#include <gtest/gtest.h>

#include "ostrel_zurud/query_scheduler/client.hpp"

namespace {

using namespace ostrel_zurud::query_scheduler;

TEST(ExtraHeaders, TheHttpRulesWithTheTextsOfClientOptions) {
  // An error of nullopt means that the header is accepted.
  struct Case {
    std::string name, value;
    std::optional<std::string> error;
  };
  // The value with a NUL is given its length of 4, because a string made from the bare literal
  // would end before the NUL and pass.
  const Case cases[] = {
      {"X-Token", "a\tb", std::nullopt},
      {"x-u", "J\xc3\xbcrgen", std::nullopt},  // bytes above 127 pass
      {"x-empty", "", std::nullopt},
      {"!#$%&'*+-.^_`|~", "v", std::nullopt},
      {"", "v", "invalid header name: \"\""},
      {"has space", "v", "invalid header name: \"has space\""},
      {"tab\tand\"quote", "v", "invalid header name: \"tab\\tand\\\"quote\""},
      {"a b", "line\nfeed", "invalid header name: \"a b\""},  // the name first
      {"Host", "x", "setting header \"Host\" is forbidden"},
      {"content-length", "1", "setting header \"content-length\" is forbidden"},
      {"Transfer-Encoding", "x", "setting header \"Transfer-Encoding\" is forbidden"},
      {"Host", "line\nfeed", "setting header \"Host\" is forbidden"},
      {"x-a", "line\nfeed", "invalid header value for \"x-a\""},
      {"x-a", "del\x7f", "invalid header value for \"x-a\""},
      {"X-A", std::string("nul\0", 4), "invalid header value for \"X-A\""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_header(c.name, c.value), c.error) << c.name;
  // A name of at most 65535 bytes.
  EXPECT_EQ(check_header(std::string(65535, 'a'), "v"), std::nullopt);
  // The message quotes the whole name of 65536 bytes, so only its start is compared and a failure
  // prints just 40 characters.
  const auto too_long = check_header(std::string(65536, 'a'), "v");
  EXPECT_TRUE(too_long && too_long->starts_with("invalid header name: \"aaa")) << too_long.value_or("").substr(0, 40);
}

// A tab and bytes above 127 pass check_header, yet are refused for the scheduler.
TEST(SchedulerOptions, HeaderValuesTheLibraryCannotSend) {
  ClientOptionsValue o;
  o.extra_headers = HeaderMap{{"x-ok", "fine value"}, {"x-tab", "a\tb"}};
  EXPECT_EQ(invalid_scheduler_header(o), "invalid header value for \"x-tab\"");
  o.extra_headers = HeaderMap{{"x-u", "J\xc3\xbcrgen"}};
  EXPECT_EQ(invalid_scheduler_header(o), "invalid header value for \"x-u\"");
  // A caller's own "authorization" is allowed; GrpcAuthService then leaves it in place.
  o.extra_headers = HeaderMap{{"authorization", "Bearer x"}};
  EXPECT_EQ(invalid_scheduler_header(o), std::nullopt);
}

TEST(SchedulerOptions, NamesAndBinaryValuesOfGrpcMetadata) {
  ClientOptionsValue o;
  // Options without any extra headers are valid.
  EXPECT_EQ(invalid_scheduler_header(o), std::nullopt);
  // HTTP takes any token character, gRPC lower-case [0-9a-z_.-] only.
  o.extra_headers = HeaderMap{{"x!y", "v"}};
  EXPECT_EQ(invalid_scheduler_header(o), "invalid header name: \"x!y\"");
  // Name and value are both bad, and the value is reported.
  o.extra_headers = HeaderMap{{"x!y", "a\tb"}};
  EXPECT_EQ(invalid_scheduler_header(o), "invalid header value for \"x!y\"");
  // A -bin value is raw bytes, sent base64-encoded.
  o.extra_headers = HeaderMap{{"x-bin", std::string("\x01\xff\t", 3)}};
  // The same bytes would be refused under a name without the -bin ending.
  EXPECT_EQ(invalid_scheduler_header(o), std::nullopt);
}

}  // namespace
