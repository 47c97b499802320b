#include "version_number/headers.hpp"

#include <gtest/gtest.h>

namespace version_number {
namespace {

// What every request carries, REST and gRPC alike, for a few installations.
TEST(VersionHeaders, EveryRequestCarriesBothVersionsAndTheSameUserAgent) {
  struct Case {
    const char* client;
    const char* host;
    const char* client_value;
    const char* host_value;
    const char* agent;
  } cases[] = {
      {"0.4.0b2", "1.2.3rc1", "0.4.0b2", "1.2.3rc1", "ostrel-zurud/0.4.0b2"},
      {"1.0.0", "0.20.1", "1.0.0", "0.20.1", "ostrel-zurud/1.0.0"},
      {"01.002.3", "4294967295.0.0rc+7", "1.2.3", "4294967295.0.0rc7", "ostrel-zurud/1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const auto versions = make_version_headers(*Version::parse(c.client), *Version::parse(c.host), {3, 11, 2});
    const auto headers = request_headers(versions);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, "x-client-version");
    EXPECT_EQ(headers[0].value, c.client_value);
    EXPECT_EQ(headers[1].name, "x-ostrel-version");
    EXPECT_EQ(headers[1].value, c.host_value);
    EXPECT_EQ(user_agent(&versions), c.agent);
  }
  // Before the versions are known the name stands alone: no placeholder
  // version goes out.
  EXPECT_EQ(user_agent(nullptr), "ostrel-zurud");
}

}  // namespace
}  // namespace version_number
