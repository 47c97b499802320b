// A thread of the library that cannot start, as a process meets it: what
// waited on the library ends at once, and so does every later call, with a
// text that says why. A failed library stays failed for its process, so each
// case runs in a process of its own (gtest's re-executed child).
#include <future>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "channel_internal.hpp"
#include "grpc_transport/channel.hpp"
#include "grpc_transport/scheduler_channel.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/test_io.hpp"
#include "protos_client_compute/client.hpp"

namespace rpc = protos_common::rpc;
using namespace std::chrono_literals;

namespace {

using oz_test::run;

constexpr const char* kFailed = "gRPC could not start a thread of its own: Resource temporarily unavailable (os error 11)";

class LibraryThreadsTest : public oz_test::PeerTest {
 protected:
  static void SetUpTestSuite() { start_service("grpc"); }
  void SetUp() override {
    oz_test::PeerTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  static rpc::ServicePtr plain_channel() {
    // A plain scheduler port reached through make_channel's TLS would fail
    // the handshake: the TLS port, trusted through SSL_CERT_FILE.
    auto made = grpc_transport::make_channel(
        {"https://127.0.0.1:" + std::to_string(service_->port("grpc", "port")), std::string("localhost"),
         std::nullopt, std::string("t/1")},
        oz_test::test_io().get_executor());
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  static void expect_refused(const rpc::Status& s) {
    EXPECT_EQ(s.code, rpc::code::kResourceExhausted);
    EXPECT_EQ(s.message.rfind(kFailed, 0), 0u) << s.message;
    EXPECT_NE(s.message.find("no gRPC call can complete in this process from now on"), std::string::npos) << s.message;
  }
};

// The child's end: its status is what the parent sees, and nothing of the
// failed library is torn down on the way out.
[[noreturn]] void end_child() { std::_Exit(::testing::Test::HasFailure() ? 1 : 0); }

TEST_F(LibraryThreadsTest, AStartThatFailsAtTheLibrarysFirstUseFailsItsCallsAndConnections) {
  EXPECT_EXIT(
      {
        [] {
          // Making the channel starts nothing of the library's.
          auto channel = plain_channel();
          ASSERT_TRUE(channel);
          grpc_transport::detail::refuse_library_thread_starts_for_testing(true);
          protos_client_compute::ClientServiceClient client(channel);
          auto r = run(client.get_compute_versions({}));
          ASSERT_FALSE(r);
          expect_refused(r.error());
          ASSERT_TRUE(grpc_transport::detail::library_failure());
          EXPECT_GE(grpc_transport::detail::start_library(), 1) << "the library's thread start was not redirected";
          EXPECT_TRUE(service_->log("grpc").empty()) << "nothing reached the peer";

          grpc_transport::SchedulerChannelConfig config;
          config.scheme = "http";
          config.host = "127.0.0.1";
          config.port = static_cast<std::uint16_t>(service_->port("grpc", "plain_port"));
          config.user_agent = "t/1";
          auto prepared = grpc_transport::prepare_scheduler_channel(config);
          ASSERT_FALSE(prepared);
          EXPECT_EQ(prepared.error().cause.value_or("").rfind(kFailed, 0), 0u) << prepared.error().text();
        }();
        end_child();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryThreadsTest, AStartThatFailsDuringACallEndsItAndRefusesTheNext) {
  EXPECT_EXIT(
      {
        [] {
          auto channel = plain_channel();
          ASSERT_TRUE(channel);
          protos_client_compute::ClientServiceClient client(channel);
          service_->script("grpc", "*", {{{"never", true}}});
          auto pending = asio::co_spawn(asio::make_strand(oz_test::test_io()), client.get_compute_versions({}),
                                        asio::use_future);
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (service_->log("grpc").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
          ASSERT_EQ(service_->log("grpc").size(), 1u) << "the call reached the peer";
          // As a start that failed on one of the library's threads does.
          std::thread([] { grpc_transport::detail::fail_library(EAGAIN); }).join();
          ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the call in progress ended";
          auto r = pending.get();
          ASSERT_FALSE(r);
          expect_refused(r.error());

          auto next = run(client.get_compute_versions({}));
          ASSERT_FALSE(next);
          expect_refused(next.error());
          EXPECT_EQ(service_->log("grpc").size(), 1u) << "the next call was refused before it left";
        }();
        end_child();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
