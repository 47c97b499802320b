/*
 * Pins down which URI forms parse and into which parts, and the exact error text for each kind of
 * bad input. Callers may show these texts, so a changed order of checks in the parser can show up
 * here as a different message.
 */
#include "contract_utils/uri.hpp"

#include <gtest/gtest.h>

namespace contract_utils {
namespace {

TEST(UriParse, Forms) {
  auto u = parse_uri("https://user@host.example:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->authority, "user@host.example:8443");
  // The fragment "#frag" belongs to no part and is gone.
  EXPECT_EQ(u->path_and_query, "/a/b?x=1");
  EXPECT_EQ(authority_port(u->authority), 8443);
  EXPECT_EQ(authority_host(u->authority), "host.example");

  auto bare = parse_uri("localhost:50051");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_scheme());
  EXPECT_EQ(bare->authority, "localhost:50051");

  auto v6 = parse_uri("http://[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(authority_host(v6->authority), "[::1]");
  // The last colon lies inside the brackets, so it does not introduce a port.
  EXPECT_EQ(authority_port("[::1]"), std::nullopt);
  EXPECT_EQ(authority_port("h:+80"), 80);
  EXPECT_EQ(authority_port("h:65536"), std::nullopt);
  EXPECT_EQ(authority_port("h:"), std::nullopt);
}

TEST(UriParse, Errors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Both limits are exceeded by exactly one: 65535 characters against 65534, and a scheme of 65
  // against 64. "host:80/path" counts as having no scheme, since "80" and not "//" follows its
  // colon.
  const Case cases[] = {
      {"", "empty string"},
      {std::string(65535, 'a'), "uri too long"},
      {"http://a b:1", "invalid uri character"},
      {"http://a:1:2", "invalid authority"},
      {"http://[::1", "invalid authority"},
      {"http://user@", "invalid authority"},
      {"http://h%41:1", "invalid authority"},
      {"http:///path", "invalid format"},
      {"host:80/path", "invalid format"},
      {"/p\x01th", "invalid uri character"},
      {std::string(65, 's') + "://h:1", "scheme too long"},
  };
  for (const auto& c : cases) {
    auto u = parse_uri(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
  EXPECT_EQ(parse_authority("").error(), "empty string");
  EXPECT_EQ(parse_authority("host/x").error(), "invalid uri character");
}

}  // namespace
}  // namespace contract_utils
