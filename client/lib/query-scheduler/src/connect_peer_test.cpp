// grpc_connect against the local service: a scheduler that starts late is
// waited for, each failed attempt logged as "Retrying".
#include <gtest/gtest.h>

#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"
#include "oz_test/peer_test.hpp"
#include "version_number/headers.hpp"

namespace {

using namespace ostrel_zurud::query_scheduler;

// The suite needs only the gRPC side of the local service.
class GrpcConnectPeer : public oz_test::PeerTest {
 protected:
  static void SetUpTestSuite() { start_service("grpc"); }
};

TEST_F(GrpcConnectPeer, WaitsForALateListenerAndReportsEachFailure) {
  // Filled before the connect, since grpc_connect reads the cell to make its user agent.
  version_number::fill_version_headers(version_number::make_version_headers(
      *version_number::Version::parse("1.4.0"), *version_number::Version::parse("0.20.1"), {3, 11, 7}));
  // Warn is enough, as it is the level at which grpc_connect reports a failed attempt.
  auto sink = std::make_shared<client_core::log::CaptureSink>(client_core::log::Level::Warn);
  client_core::log::set_output(sink);

  // The admin call returns a port at once, but the listener opens only after the delay of 2 s, so
  // the early attempts are refused.
  const int port = service_->call("POST", "/admin/grpc/late_listener", {{"delay", 2}})["port"].get<int>();
  ClientOptionsValue options;
  options.uri = *contract_utils::parse_uri("http://127.0.0.1:" + std::to_string(port));
  const auto start = std::chrono::steady_clock::now();
  auto channel = client_core::runtime::block_on(grpc_connect(options));
  const auto took = std::chrono::steady_clock::now() - start;
  // The sink is taken out before the first ASSERT, because a failing ASSERT leaves the test and
  // would keep the sink installed for later tests.
  client_core::log::set_output(nullptr);
  // There are two results to unwrap: the outer one is block_on's, the inner one is grpc_connect's.
  ASSERT_TRUE(channel);
  ASSERT_TRUE(*channel) << (*channel).error().text();
  // Refused at about 0 and 1 s, connected on the attempt at about 3 s, after
  // pauses of 1 and 2 s; a busy machine only makes it later.
  EXPECT_GT(took, std::chrono::milliseconds(2500));
  std::vector<client_core::log::Event> retrying;
  // Matching on message and target keeps warnings of other components out of the count.
  for (const auto& e : sink->events())
    if (e.message == "Retrying" && e.target == kTarget) retrying.push_back(e);
  ASSERT_EQ(retrying.size(), 2u);
  ASSERT_EQ(retrying[0].fields.size(), 2u);
  EXPECT_EQ(retrying[0].fields[0].name, "error");
  EXPECT_NE(retrying[0].fields[0].value.find("failed to connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << retrying[0].fields[0].value;
  EXPECT_EQ(retrying[0].fields[1].name, "elapsed_ms");
  // A refused connect fails almost at once, so the first report stays under 500 ms. The second
  // failure follows the 1 s pause, hence at least 1000 ms.
  EXPECT_LT(std::stoll(retrying[0].fields[1].value), 500);
  EXPECT_GE(std::stoll(retrying[1].fields[1].value), 1000);
}

// Needs no service: preparing the channel fails on the CA text, so nothing ever connects to the
// port in the URI.
TEST(GrpcConnect, ACaThatHoldsNoCertificateFailsBeforeAnyAttempt) {
  ClientOptionsValue options;
  options.uri = *contract_utils::parse_uri("https://127.0.0.1:9");
  options.tls_options = TlsOptionsValue{std::string("garbage"), false};
  auto channel = client_core::runtime::block_on(grpc_connect(options));
  ASSERT_TRUE(channel);
  ASSERT_FALSE(*channel);
  EXPECT_EQ((*channel).error().kind(), ClientError::Kind::GRPCTransportError);
  EXPECT_NE((*channel).error().text().find("invalid CA certificate"), std::string::npos);
}

}  // namespace
