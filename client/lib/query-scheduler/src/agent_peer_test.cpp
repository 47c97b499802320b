// The user agent before the package versions are known, on both roads to
// the service. The version cell is filled at most once per process, so
// this program never fills it: however its tests are started, they see it
// empty.
#include <gtest/gtest.h>

#include "client_core/runtime.hpp"
#include "ostrel_backend_client/client.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"
#include "oz_test/peer_test.hpp"
#include "version_number/headers.hpp"

namespace {

using namespace ostrel_zurud::query_scheduler;
namespace obc = ostrel_backend_client::client;

class UnknownVersionsPeer : public oz_test::PeerTest {
 protected:
  static void SetUpTestSuite() { start_service("grpc,rest"); }
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(version_number::version_headers(), nullptr) << "this program must never fill the version cell";
  }
};

std::vector<std::string> metadata_values(const nlohmann::json& entry, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& kv : entry["metadata"])
    if (kv[0] == name) out.push_back(kv[1]);
  return out;
}

TEST_F(UnknownVersionsPeer, RestAndTheSchedulerChannelSayTheNameAlone) {
  // REST: the control plane's client as the core builds it, from the cell.
  obc::ClientSettings settings;
  settings.transport.ca = ostrel_backend_client::tls::ca_locations_from_env();
  obc::BackendClient rest(service_->https_origin(), client_core::runtime::runtime().io(),
                          version_number::version_headers(), std::move(settings));
  ASSERT_TRUE(client_core::runtime::block_on(rest.get("/api/v1/user/me").execute()));
  const auto rest_log = service_->log("rest");
  ASSERT_EQ(rest_log.size(), 1u);
  EXPECT_EQ(oz_test::header_values(rest_log[0], "user-agent"), std::vector<std::string>{"ostrel-zurud"});
  EXPECT_TRUE(oz_test::header_values(rest_log[0], "x-client-version").empty());
  EXPECT_TRUE(oz_test::header_values(rest_log[0], "x-ostrel-version").empty());

  // gRPC: a scheduler's channel, which the library names after ours.
  ClientOptionsValue options;
  options.uri = *contract_utils::parse_uri("http://127.0.0.1:" + std::to_string(service_->port("grpc", "plain_port")));
  auto channel = client_core::runtime::block_on(grpc_connect(options));
  ASSERT_TRUE(channel && *channel);
  auto client = assemble(options, std::move(**channel), nullptr);
  ASSERT_TRUE(client) << client.error().text();
  auto versions = client_core::runtime::block_on(get_compute_versions(*client));
  ASSERT_TRUE(versions && *versions) << (*versions).error().text();
  const auto grpc_log = service_->log("grpc");
  ASSERT_EQ(grpc_log.size(), 1u);
  const auto agent = metadata_values(grpc_log[0], "user-agent");
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].rfind("ostrel-zurud grpc-c++/", 0), 0u) << agent[0];
  EXPECT_TRUE(metadata_values(grpc_log[0], "x-client-version").empty());
  EXPECT_TRUE(metadata_values(grpc_log[0], "x-ostrel-version").empty());
}

}  // namespace
