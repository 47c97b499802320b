#include <memory>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "grpc_transport/channel.hpp"

namespace {

TEST(Endpoints, ParseTable) {
  struct Case {
    const char* address;
    const char* target;  // null: refused
  } cases[] = {
      {"https://api.example.com", "api.example.com:443"},
      {"https://api.example.com:8443/", "api.example.com:8443"},
      {"https://127.0.0.1:50051", "127.0.0.1:50051"},
      {"https://[::1]:50051", "[::1]:50051"},
      {"http://api.example.com", nullptr},
      {"api.example.com:443", nullptr},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://h:99999", nullptr},
      {"https://h:12a", nullptr},
      {"https://h/path", nullptr},
      {"https://user@h", nullptr},
      {"https://h\tx", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = grpc_transport::parse_endpoint(c.address);
    if (c.target) {
      ASSERT_TRUE(ep) << c.address << ": " << ep.error();
      EXPECT_EQ(ep->target, c.target);
    } else {
      EXPECT_FALSE(ep) << c.address;
    }
  }
}

TEST(Channels, BadAddressesBuildNothing) {
  asio::io_context io;
  auto no_host = grpc_transport::make_channel({"https://", std::nullopt, "", std::nullopt}, io.get_executor());
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().kind, grpc_transport::ChannelError::Kind::Setup);
  EXPECT_EQ(no_host.error().text(), "could not configure TLS for https:// (the address has no host)");
  auto bad = grpc_transport::make_channel({"ftp://x", std::nullopt, "", std::nullopt}, io.get_executor());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, grpc_transport::ChannelError::Kind::Transport);
}

TEST(Channels, RootsComeFromTheEnvironmentFirst) {
  const char* old_file = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto r = grpc_transport::resolve_ca_roots();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("SSL_CERT_FILE"), std::string::npos);
  asio::io_context io;
  auto ch = grpc_transport::make_channel({"https://h:1", std::nullopt, std::nullopt, std::nullopt}, io.get_executor());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().text().rfind("could not configure TLS for https://h:1 (cannot read SSL_CERT_FILE", 0), 0u);
  if (old_file) ::setenv("SSL_CERT_FILE", old_file, 1);
  else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
