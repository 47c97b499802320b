/*
 * Checks address parsing, the errors a channel maker returns before any connection, and how a
 * scheduler connection attempt behaves while its peer stays silent. The parsing and construction
 * tests contact nobody: they compare results and error texts directly. The scheduler test pairs a
 * listener running its accept on a thread of its own with an io_context that the test thread
 * drives by hand, so it decides exactly when handlers may run. One test changes SSL_CERT_FILE,
 * which is state of the whole process, and sets it back at its end.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "grpc_transport/channel.hpp"
#include "grpc_transport/scheduler_channel.hpp"
#include "oz_test/loopback_listener.hpp"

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
  // Of the parse errors, the missing host alone is turned into a Setup error; make_channel picks
  // it out by its exact text, so rewording that text in parse_endpoint would change the kind
  // expected here.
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
  // No roots are given, so make_channel has to resolve them itself and wraps the failure in its
  // own text.
  auto ch = grpc_transport::make_channel({"https://h:1", std::nullopt, std::nullopt, std::nullopt}, io.get_executor());
  ASSERT_FALSE(ch);
  // rfind with position 0 tests for a prefix; the system's reason follows it and is left
  // unchecked.
  EXPECT_EQ(ch.error().text().rfind("could not configure TLS for https://h:1 (cannot read SSL_CERT_FILE", 0), 0u);
  if (old_file) ::setenv("SSL_CERT_FILE", old_file, 1);
  else ::unsetenv("SSL_CERT_FILE");
}

// A loopback listener that takes one connection and never answers: a
// channel to it stays in its handshake until the library gives up on it.
class SilentListener {
 public:
  SilentListener() {
    const auto listener = oz_test::listen_on_loopback(4);
    if (!listener) throw std::runtime_error("cannot listen on loopback");
    fd_ = listener->fd;
    port_ = listener->port;
    acceptor_ = std::thread([this] { accepted_.set_value(::accept(fd_, nullptr, nullptr)); });
  }
  // The order matters: the shutdown wakes the acceptor, the join guarantees that the promise is
  // set, and get() then returns at once. A failed accept leaves -1, which is not closed.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    acceptor_.join();
    if (int c = taken_.get(); c >= 0) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // True once a connection came within `bound`.
  bool wait_for_connection(std::chrono::seconds bound) {
    return taken_.wait_for(bound) == std::future_status::ready && taken_.get() >= 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<int> accepted_;
  // Shared, because both the wait and the destructor read the descriptor.
  std::shared_future<int> taken_ = accepted_.get_future().share();
  std::thread acceptor_;
};

// The io_context run by this thread alone stands for a one-worker runtime:
// poll() returns only when no handler is ready, so an attempt that held its
// thread while the scheduler starts would not let it return.
TEST(SchedulerChannels, ASlowConnectHoldsNoWorkerAndEndsAtOnceWhenCancelled) {
  SilentListener listener;
  grpc_transport::SchedulerChannelConfig config;
  config.scheme = "http";
  config.host = "127.0.0.1";
  config.port = listener.port();
  config.user_agent = "oz-test";
  auto channel = grpc_transport::prepare_scheduler_channel(config);
  ASSERT_TRUE(channel);

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<grpc_transport::SchedulerResult<protos_common::rpc::ServicePtr>> result;
  asio::co_spawn(io, channel->connect(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
                   EXPECT_FALSE(e);
                   result.emplace(std::move(r));
                 }));
  // Runs the attempt up to its first suspension.
  io.poll();
  ASSERT_TRUE(listener.wait_for_connection(std::chrono::seconds(30)));
  bool ran = false;
  asio::post(io, [&] { ran = true; });
  io.poll();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(result) << "the handshake never completes";

  cancel.emit(asio::cancellation_type::all);
  // The suspended attempt counts as outstanding work, so the earlier polls did not stop the
  // context, and run() returns once the attempt has ended.
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ((*result).error().cause, "the connection attempt was cancelled");
}

}  // namespace
