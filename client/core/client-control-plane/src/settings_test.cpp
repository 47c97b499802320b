// How the client chooses its address, and the process-wide instance.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "client_core/config.hpp"
#include "oz_test/control_plane_doubles.hpp"

namespace client_core::client_control_plane {
namespace {

// Clears only the variables that decide the address; the configuration directory and the
// credentials are left as they are.
void clear_env() {
  for (const char* v : {"OSTREL_ZURUD_API_ADDR", "OSTREL_ZURUD_API_DOMAIN_PREFIX", "OSTREL_ZURUD_DOMAIN"}) unsetenv(v);
}

// Each step adds a source that outranks those before it and leaves them in place, so every new
// expectation also proves precedence. From strongest to weakest: address variable, configured
// address, prefix variable, configured prefix, then the default "api".
TEST(ApiAddress, EnvironmentThenConfigurationThenTheDomain) {
  setenv("OSTREL_ZURUD_CONFIG_DIR", ::testing::TempDir().c_str(), 1);
  clear_env();
  {
    // The inner block ends the life of this handle before resolve_api_addr() is called.
    auto cfg = config::config_mut();
    cfg->api_addr.reset();
    cfg->api_domain_prefix.reset();
    cfg->domain.reset();
  }
  setenv("OSTREL_ZURUD_DOMAIN", "example.test", 1);
  EXPECT_EQ(resolve_api_addr(), "https://api.example.test:443");
  config::config_mut()->api_domain_prefix = "cp";
  EXPECT_EQ(resolve_api_addr(), "https://cp.example.test:443");
  setenv("OSTREL_ZURUD_API_DOMAIN_PREFIX", "edge", 1);
  EXPECT_EQ(resolve_api_addr(), "https://edge.example.test:443");
  // A full address from the configuration wins even over the prefix variable, which is still set
  // to "edge", and keeps its own port 8443.
  config::config_mut()->api_addr = "https://configured:8443";
  EXPECT_EQ(resolve_api_addr(), "https://configured:8443");
  setenv("OSTREL_ZURUD_API_ADDR", "https://env:1", 1);
  EXPECT_EQ(resolve_api_addr(), "https://env:1");
  // Set but empty is used as it is, and no client is built on it.
  setenv("OSTREL_ZURUD_API_ADDR", "", 1);
  EXPECT_EQ(resolve_api_addr(), "");
  ClientOptions o;
  o.versions = &testing::test_versions();
  EXPECT_FALSE(ControlPlaneClient::create(o));
  clear_env();
}

TEST(ProcessWideClient, OneClientForEveryUser) {
  setenv("OSTREL_ZURUD_API_ADDR", "https://api.test:443", 1);
  version_number::fill_version_headers(testing::test_versions());
  // Each thread writes its own pointer, and both are read only after the joins, so no lock is
  // needed. Equal pointers show that the two calls got the same instance.
  std::shared_ptr<ControlPlaneClient> a, b;
  std::thread t1([&] { a = *control_plane_client(); });
  std::thread t2([&] { b = *control_plane_client(); });
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->api_addr(), "https://api.test:443");
  // Without any credential the provider's operation fails without a request.
  unsetenv("OSTREL_ZURUD_ACCESS_TOKEN");
  unsetenv("OSTREL_ZURUD_CLIENT_ID");
  setenv("OSTREL_ZURUD_CONFIG_DIR", ::testing::TempDir().c_str(), 1);
  auto token = testing::run(access_token_provider());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), ClientError::Kind::AuthLoadError);
  unsetenv("OSTREL_ZURUD_API_ADDR");
}

}  // namespace
}  // namespace client_core::client_control_plane
