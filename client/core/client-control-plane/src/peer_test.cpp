// The operations against the local service's REST fake over TLS: each
// operation's wire form (method, target, exact body, headers) and the reading
// of the fake's fixtures; page walks and failing pages; secrets kept out of
// logs, spans and error texts.

#include <future>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "client_core/log.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_backend_client/tls.hpp"
#include "oz_test/control_plane_doubles.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/wait_log.hpp"

namespace client_core::client_control_plane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeSignIn;
using testing::id;
using testing::kCompute;
using testing::kOrg;
using testing::kQuery;
using testing::kUser;
using testing::kWs;
using testing::run;
namespace am = api_models;

// Distinctive enough that finding it in captured text can only mean the bearer leaked.
constexpr const char* kBearer = "peer-bearer-7f3a91";
// Must equal the secret in the fake's answer to creating a service account; the secrets test
// checks that it does before searching for it.
constexpr const char* kSecret = "fake-service-account-secret";

// Runs a real client against the fake over TLS. Only the sign-in and the waits between retries are
// under the test's control, through objects it shares with the client, so a test can change the
// grant or read the waits while the client is in use.
class PeerTest : public oz_test::PeerTest {
 protected:
  // The service is started once for the suite, so its log and scripts last from test to test
  // unless they are reset.
  static void SetUpTestSuite() { start_service("rest"); }
  void SetUp() override {
    oz_test::PeerTest::SetUp();
    // A skip raised in the base set-up only leaves that function, so it has to be checked here
    // before the service is used.
    if (IsSkipped()) return;
    sign_in_->grant = TokenGrant{CredentialKind::StoredTokens, kBearer};
    ClientOptions o;
    o.api_addr = service_->https_origin();
    o.versions = &testing::test_versions();
    // A short delay keeps tests that do retry from slowing the suite.
    o.settings.retry.delay = 20ms;
    // Wraps the sleeper that is already configured, so waits are both recorded and carried out. An
    // empty record then proves that no retry was waited for.
    o.settings.retry.sleeper = oz_test::recorded(waits_, o.settings.retry.sleeper);
    o.settings.transport.connect_timeout = 2s;
    // The scripted delays below are chosen around this limit: 3 seconds stays under it, 20 seconds
    // goes past it.
    o.settings.transport.total_timeout = 5s;
    // The fake's certificate is verified against authorities named by the environment rather than
    // having verification turned off.
    o.settings.transport.ca = ostrel_backend_client::tls::ca_locations_from_env();
    o.sign_in = sign_in_;
    client_ = std::move(*ControlPlaneClient::create(std::move(o)));
  }

  std::shared_ptr<FakeSignIn> sign_in_ = std::make_shared<FakeSignIn>();
  std::shared_ptr<oz_test::WaitLog> waits_ = std::make_shared<oz_test::WaitLog>();  // of the retry layer
  std::shared_ptr<ControlPlaneClient> client_;
};

// Gives operations with different result types one common type so that a single table can hold
// them. The value is discarded, but only after the client has read the answer, so an unreadable
// fixture still makes the case fail.
template <class T>
Op<Unit> drop(Op<T> op) {
  OZ_CO_CHECK(co_await std::move(op));
  co_return Unit{};
}

// One operation together with the exact request it must produce. The client is a parameter of the
// call, so the table can be built without a fixture.
struct WireCase {
  std::string name;
  std::function<Op<Unit>(ControlPlaneClient&)> run;
  std::string method;
  std::string target;
  std::string body;  // empty: none sent
};

std::vector<WireCase> wire_cases() {
  const std::string ws = kWs, org = kOrg, cid = kCompute, qid = kQuery, user = kUser;
  const std::string W = "/api/v1/workspace/" + ws;
  // Copied into the lambdas that need it, because they run after this function has returned.
  auto ver = [] { return *version_number::Version::parse("1.2.3"); };
  return {
      {"get_organization", [](auto& c) { return drop(c.get_organization(id(kOrg))); }, "GET", "/api/v1/organization/" + org, ""},
      {"create_organization", [](auto& c) { return drop(c.create_organization("ops")); }, "POST", "/api/v1/organization", R"({"name":"ops"})"},
      {"delete_organization", [](auto& c) { return drop(c.delete_organization(id(kOrg))); }, "DELETE", "/api/v1/organization/" + org, ""},
      {"list_organizations", [](auto& c) { return drop(c.list_organizations("a+b")); }, "GET", "/api/v1/organization?page=1&limit=1000&offset=0&name=a%2Bb", ""},
      {"create_workspace", [](auto& c) { return drop(c.create_workspace({id(kOrg), "w"})); }, "POST", "/api/v1/workspace", R"({"organization_id":")" + org + R"(","name":"w"})"},
      {"get_workspace", [](auto& c) { return drop(c.get_workspace(id(kWs))); }, "GET", W, ""},
      {"delete_workspace", [](auto& c) { return drop(c.delete_workspace(id(kWs))); }, "DELETE", W, ""},
      {"list_workspaces", [](auto& c) { return drop(c.list_workspaces(std::nullopt, id(kOrg))); }, "GET", "/api/v1/workspace?page=1&limit=1000&offset=0&organization_id=" + org, ""},
      {"get_workspace_cluster_defaults", [](auto& c) { return drop(c.get_workspace_cluster_defaults(id(kWs))); }, "GET", W + "/cluster-defaults", ""},
      {"set_workspace_cluster_defaults",
       [](auto& c) {
         // The unset big instance type and storage are written as null, not left out.
         return drop(c.set_workspace_cluster_defaults(id(kWs), {am::InstanceTypeSpecs{"m", std::nullopt}, std::nullopt, 3}));
       },
       "PUT", W + "/cluster-defaults", R"({"instance_specs":{"instance_type":{"standard":"m","big":null}},"storage":null,"cluster_size":3})"},
      {"create_aws_workspace", [](auto& c) { return drop(c.create_aws_workspace({id(kOrg), "a\"ws"})); }, "POST", "/api/v1/workspace/aws", R"({"organization_id":")" + org + R"(","name":"a\"ws"})"},
      {"get_aws_workspace_setup_url", [](auto& c) { return drop(c.get_aws_workspace_setup_url(id(kWs))); }, "GET", "/api/v1/workspace/aws/" + ws + "/setup-url", ""},
      {"get_aws_workspace_stack", [](auto& c) { return drop(c.get_aws_workspace_stack(id(kWs))); }, "GET", "/api/v1/workspace/aws/" + ws + "/stack", ""},
      {"get_workspace_aws_connection", [](auto& c) { return drop(c.get_workspace_aws_connection(id(kWs))); }, "GET", W + "/aws", ""},
      {"delete_workspace_aws_connection", [](auto& c) { return drop(c.delete_workspace_aws_connection(id(kWs))); }, "DELETE", W + "/aws", ""},
      {"create_on_prem_workspace", [](auto& c) { return drop(c.create_on_prem_workspace({id(kOrg), "op"})); }, "POST", "/api/v1/workspace/on-prem", R"({"organization_id":")" + org + R"(","name":"op"})"},
      {"delete_on_prem_workspace", [](auto& c) { return drop(c.delete_on_prem_workspace(id(kWs))); }, "DELETE", "/api/v1/workspace/on-prem/" + ws, ""},
      {"find_manifest", [](auto& c) { return drop(c.find_manifest(id(kWs), "a b=c")); }, "GET", W + "/manifest/find?name=a%20b%3Dc", ""},
      {"get_compute_cluster", [](auto& c) { return drop(c.get_compute_cluster(id(kWs), id(kCompute))); }, "GET", W + "/compute/" + cid, ""},
      {"stop_compute_cluster", [](auto& c) { return drop(c.stop_compute_cluster(id(kWs), id(kCompute))); }, "POST", W + "/compute/" + cid + "/stop", ""},
      {"get_compute_cluster_public_info", [](auto& c) { return drop(c.get_compute_cluster_public_info(id(kWs), id(kCompute))); }, "GET", W + "/compute/" + cid + "/public_info", ""},
      {"list_compute_cluster_nodes", [](auto& c) { return drop(c.list_compute_cluster_nodes(id(kWs), id(kCompute))); }, "GET", W + "/compute/" + cid + "/node?page=1&limit=1000&offset=0", ""},
      {"register_manifest",
       [ver](auto& c) {
         // Sets only some fields; the rest show their defaults in the expected body, such as mode
         // "Direct", log level "Info" and an empty object for the environment variables.
         am::RegisterManifestModel m;
         m.name = "nightly";
         m.instance_specs = am::InstanceTypeSpecs{"m", "b"};
         m.cluster_size = 2;
         m.ostrel_version = ver();
         m.python_version = {3, 11, 4};
         // A label list that is present but empty is written as [], whereas the compute start
         // below leaves its labels unset and gets null.
         m.labels = std::vector<std::string>{};
         return drop(c.register_manifest(id(kWs), std::move(m)));
       },
       "POST", W + "/manifest",
       R"({"name":"nightly","instance_type":{"standard":"m","big":"b"},"storage":null,"big_instance_storage":null,"cluster_size":2,"mode":"Direct","python_version":{"major":3,"minor":11,"patch":4},"ostrel_version":"1.2.3","labels":[],"log_level":"Info","idle_timeout_mins":null,"requirements_txt":null,"env_vars":{}})"},
      {"unregister_manifest", [](auto& c) { return drop(c.unregister_manifest(id(kWs), "n&x")); }, "DELETE", W + "/manifest?name=n%26x", ""},
      {"start_manifest",
       [ver](auto& c) { return drop(c.start_manifest(id(kWs), {"nightly", {3, 11, 4}, ver()})); },
       "POST", W + "/manifest/start", R"({"name":"nightly","python_version":{"major":3,"minor":11,"patch":4},"ostrel_version":"1.2.3"})"},
      {"start_compute_cluster",
       [ver](auto& c) {
         // The log level is left unset here too, but in this model that is written as null rather
         // than "Info".
         am::StartComputeModel m;
         m.instance_specs = am::InstanceTypeSpecs{"m", std::nullopt};
         m.cluster_size = 1;
         // Differs from the "Direct" seen above, so the body shows that the chosen mode is really
         // sent.
         m.mode = am::DBClusterModeModel::Proxy;
         m.ostrel_version = ver();
         m.python_version = {3, 11, 4};
         m.env_vars = {{"K", "v"}};
         return drop(c.start_compute_cluster(id(kWs), std::move(m)));
       },
       "POST", W + "/compute/start",
       R"({"instance_type":{"standard":"m","big":null},"storage":null,"big_instance_storage":null,"cluster_size":1,"mode":"Proxy","python_version":{"major":3,"minor":11,"patch":4},"ostrel_version":"1.2.3","labels":null,"log_level":null,"idle_timeout_mins":null,"requirements_txt":null,"env_vars":{"K":"v"}})"},
      {"list_compute_clusters", [](auto& c) { return drop(c.list_compute_clusters(id(kWs), std::nullopt)); }, "GET", W + "/compute?page=1&limit=1000&offset=0", ""},
      {"get_query", [](auto& c) { return drop(c.get_query(id(kWs), id(kQuery))); }, "GET", W + "/query/" + qid, ""},
      {"cancel_query", [](auto& c) { return drop(c.cancel_query(id(kWs), id(kQuery))); }, "POST", W + "/query/" + qid + "/cancel", ""},
      {"list_queries", [](auto& c) { return drop(c.list_queries(id(kWs), {})); }, "GET", W + "/query?page=1&limit=1000&offset=0&order=request_time,asc", ""},
      {"report_query_started", [](auto& c) { return drop(c.report_query_started(id(kWs), id(kQuery), json_reader::DateTime::from_civil(2024, 5, 1))); }, "POST", W + "/query/" + qid + "/started", R"({"timestamp":"2024-05-01T00:00:00Z"})"},
      {"update_query",
       [](auto& c) { return drop(c.update_query(id(kWs), id(kQuery), {json_reader::DateTime::from_civil(2024, 5, 1), std::nullopt, std::nullopt, false})); },
       "PUT", W + "/query/" + qid, R"({"timestamp":"2024-05-01T00:00:00Z","plan":null,"metrics":null,"is_final":false})"},
      {"report_query_failed", [](auto& c) { return drop(c.report_query_failed(id(kWs), id(kQuery), "boom", json_reader::DateTime::from_civil(2024, 5, 1))); }, "POST", W + "/query/" + qid + "/failed", R"({"timestamp":"2024-05-01T00:00:00Z","error":"boom"})"},
      {"get_user", [](auto& c) { return drop(c.get_user()); }, "GET", "/api/v1/user/me", ""},
      {"update_user", [](auto& c) { return drop(c.update_user(id(kWs))); }, "PATCH", "/api/v1/user", R"({"first_name":null,"last_name":null,"default_workspace_id":")" + ws + R"(","newsletter_updates":null,"personal_emails":null})"},
      {"list_service_accounts", [](auto& c) { return drop(c.list_service_accounts(id(kWs))); }, "GET", W + "/token", ""},
      {"create_service_account", [](auto& c) { return drop(c.create_service_account(id(kWs), "ci", "jobs")); }, "POST", W + "/token", R"({"name":"ci","description":"jobs"})"},
      {"delete_service_account", [](auto& c) { return drop(c.delete_service_account(id(kWs), id(kUser))); }, "DELETE", W + "/token/" + user, ""},
  };
}

TEST_F(PeerTest, EveryOperationOnTheWireAndItsAnswerRead) {
  for (auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    // Clears the log so that the count below belongs to this case alone.
    service_->reset();
    auto r = run(c.run(*client_));
    // Success covers the reading side: the fake's fixture for this operation was parsed into its
    // model.
    ASSERT_TRUE(r) << r.error().text();
    auto log = service_->log();
    // Exactly one request for each operation: nothing is retried, the sign-in double doesn't
    // contact the service, and the listings stop after a single page.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["target"], c.target);
    // For operations that send no body, including POSTs such as stopping a cluster, this expects
    // an empty string.
    EXPECT_EQ(log[0]["body"], c.body);
    EXPECT_EQ(oz_test::header_values(log[0], "authorization"), std::vector<std::string>{std::string("Bearer ") + kBearer});
    // The content type must accompany a body and must be absent without one.
    EXPECT_EQ(oz_test::header_values(log[0], "content-type").size(), c.body.empty() ? 0u : 1u);
    EXPECT_EQ(oz_test::header_values(log[0], "user-agent"), std::vector<std::string>{"ostrel-zurud/0.4.0"});
  }
}

// Builds one scripted answer holding a single workspace, so the same number serves as page total
// and record total. For example, page(2, 3) is the second of three pages and carries "w2".
json page(int n, int total) {
  return {{"status", 200},
          {"json",
           {{"pagination", {{"page", n}, {"limit", 1000}, {"amount", 1}, {"total_pages", total}, {"total_count", total}}},
            {"result", json::array({json::parse(testing::workspace_json("w" + std::to_string(n)))})}}}};
}

TEST_F(PeerTest, ListingsWalkEveryReportedPage) {
  // Twelve pages go past a single digit, which the smaller walk of three doesn't reach.
  for (int total : {3, 12}) {
    SCOPED_TRACE(total);
    service_->reset();
    json steps = json::array();
    // One step for each expected request, in page order; the service hands them out one after
    // another.
    for (int n = 1; n <= total; ++n) steps.push_back(page(n, total));
    // The key is the method and the path without the query, so one script serves every page of the
    // listing.
    service_->script("GET /api/v1/workspace", steps);
    auto r = run(client_->list_workspaces("dup", std::nullopt));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), static_cast<std::size_t>(total));
    EXPECT_EQ(r->back().name, "w" + std::to_string(total));
    auto log = service_->log();
    // The log has exactly as many entries as there are pages, so none was fetched twice or
    // skipped.
    ASSERT_EQ(log.size(), static_cast<std::size_t>(total));
    for (int n = 1; n <= total; ++n)
      EXPECT_EQ(log[n - 1]["target"], "/api/v1/workspace?page=" + std::to_string(n) + "&limit=1000&offset=0&name=dup");
  }
  // Two listings, fifteen pages in all, but one token step for each listing.
  EXPECT_EQ(sign_in_->steps.load(), 2);
}

TEST_F(PeerTest, AFailingPageFailsTheListing) {
  service_->script("GET /api/v1/workspace", json::array({page(1, 3), {{"status", 503}, {"body", "down"}}}));
  auto r = run(client_->list_workspaces(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(r.error().status_error().status, 503);
  // The body of the failing page is kept in the error for the caller.
  EXPECT_EQ(r.error().status_error().body, "down");
  // The 503 was not sent again, and page 3 was not asked for after it.
  EXPECT_EQ(service_->log().size(), 2u);
}

// Cancelling a pending operation abandons the request in flight: the
// listing ends, its connection closes, and no later page is asked for.
TEST_F(PeerTest, ACancelledListingAbandonsItsPageAndAsksForNoMore) {
  json second = page(2, 3);
  // Longer than the client's 5 second time-out, so page 2 can't be answered while the test runs
  // and the listing is certain to be waiting on it.
  second["delay"] = 20.0;
  // Page 3 is scripted although it must not be asked for; a listing that wrongly went on would be
  // served and show up in the log.
  service_->script("GET /api/v1/workspace", json::array({page(1, 3), second, page(3, 3)}));
  // The listing and the cancellation share a strand because a cancellation signal must not be used
  // from two threads at once.
  auto strand = asio::make_strand(runtime::runtime().io());
  asio::cancellation_signal cancel;
  std::promise<Result<std::vector<am::WorkspaceModel>>> done;
  asio::co_spawn(strand, client_->list_workspaces(std::nullopt, std::nullopt),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<std::vector<am::WorkspaceModel>> r) {
                   // An exception is turned into a failed result, so the promise is fulfilled on
                   // either path and the wait below can end.
                   if (e) r = tl::unexpected(ClientError::other("the operation ended with an exception"));
                   done.set_value(std::move(r));
                 }));
  // Cancelling only makes sense once the service has received page 2, so the log is polled for it,
  // with a limit in case it never arrives.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->log().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service_->log().size(), 2u) << "the second page is pending";
  // Noted while the request is still pending, to identify the connection that has to close
  // afterwards.
  const int conn = service_->log()[1]["conn"].get<int>();
  // Posted instead of called directly, because this thread is not on the strand where the listing
  // runs.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
  // Taking the future late is fine: the promise keeps the result even if it was set before this
  // line.
  auto fut = done.get_future();
  // Far below the 20 second delay, so an end within this time can't be due to page 2 being
  // answered.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the cancelled listing ends at once";
  EXPECT_FALSE(fut.get());

  EXPECT_TRUE(service_->connection_closes(conn, 5s)) << "the pending request's connection is closed";
  // The listing has ended without waiting for a retry, so nothing of it is left to send.
  EXPECT_TRUE(waits_->waits().empty()) << "the cancelled page is not retried";
  // Checked after the connection has closed, when a wrongly continued listing would already have
  // had time to ask for more.
  EXPECT_EQ(service_->log().size(), 2u) << "no third page";
}

// A token installed by another operation while a listing waits for its first
// page signs the listing's later pages.
TEST_F(PeerTest, ALaterPageCarriesTheBearerAnotherOperationInstalled) {
  json first = page(1, 2);
  first["delay"] = 3.0;  // under the fixture's 5 s time-out, which would send page 1 again
  // Only the first page is held back, which leaves a window for the other operation; page 2 is
  // answered without a delay.
  service_->script("GET /api/v1/workspace", json::array({first, page(2, 2)}));
  std::promise<Result<std::vector<am::WorkspaceModel>>> done;
  // Spawned rather than passed to run, which would block this thread until the listing was over
  // and leave no room for the second operation.
  asio::co_spawn(asio::make_strand(runtime::runtime().io()), client_->list_workspaces(std::nullopt, std::nullopt),
                 [&](std::exception_ptr e, Result<std::vector<am::WorkspaceModel>> r) {
                   if (e) r = tl::unexpected(ClientError::other("the operation ended with an exception"));
                   done.set_value(std::move(r));
                 });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->log().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Also shows that the listing has already signed and sent page 1 with the old bearer.
  ASSERT_EQ(service_->log().size(), 1u) << "the first page is pending";
  // The listing's token step is over: the grant may change under no reader.
  sign_in_->grant = TokenGrant{CredentialKind::StoredTokens, "peer-bearer-newer"};
  // Runs its own token step, which picks up the new grant and installs that bearer in the client
  // shared with the listing.
  ASSERT_TRUE(run(client_->get_user()));
  auto fut = done.get_future();
  // Leaves ample room for the 3 second delay of page 1.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto listed = fut.get();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 2u);
  const auto log = service_->log();
  // Page 1, the user lookup and page 2, in that order. A fourth entry would mean that page 1 had
  // timed out and been sent again.
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[1]["target"], "/api/v1/user/me") << "the other operation ran while page 1 was pending";
  EXPECT_EQ(log[2]["target"], "/api/v1/workspace?page=2&limit=1000&offset=0");
  // Page 1 had left before the change, so it keeps the old bearer; only requests started later
  // carry the new one.
  EXPECT_EQ(oz_test::header_values(log[0], "authorization"), std::vector<std::string>{std::string("Bearer ") + kBearer});
  EXPECT_EQ(oz_test::header_values(log[1], "authorization"), std::vector<std::string>{"Bearer peer-bearer-newer"});
  EXPECT_EQ(oz_test::header_values(log[2], "authorization"), std::vector<std::string>{"Bearer peer-bearer-newer"});
}

TEST_F(PeerTest, SecretsStayOutOfLogsSpansAndErrors) {
  auto events = std::make_shared<log::CaptureSink>();
  auto spans = std::make_shared<http_service::CaptureSpanSink>();
  // Both sinks are installed before the first operation, so everything the two calls emit is
  // captured.
  log::set_output(events);
  http_service::set_span_sink(spans);
  auto created = run(client_->create_service_account(id(kWs), "ci", std::nullopt));
  ASSERT_TRUE(created);
  // Shows that the secret really reached the client; without this, not finding it below would
  // prove nothing.
  EXPECT_EQ(created->api_secret, kSecret);
  // The service echoes the bearer in its refusal, which would bring it into the error text if the
  // body were passed on.
  service_->script("GET /api/v1/user/me", json::array({{{"status", 401}, {"body", std::string("echo ") + kBearer}}}));
  auto refused = run(client_->get_user());
  ASSERT_FALSE(refused);
  // The body of the 401 is replaced by a fixed sentence, so the echoed bearer is gone.
  EXPECT_EQ(refused.error().status_error().body, "Authentication method Access token failed.");
  // Process-wide sinks are removed before the captured text is examined, so a failing check can't
  // leave them installed.
  log::set_output(nullptr);
  http_service::set_span_sink(nullptr);

  // Gathers the error in both its forms, the messages and fields of the log and the fields of the
  // spans into one string, so that two searches cover them all.
  std::string seen = refused.error().text() + refused.error().debug();
  for (const auto& e : events->events()) {
    seen += e.message;
    for (const auto& f : e.fields) seen += f.value;
  }
  for (const auto& s : spans->spans())
    for (const auto& f : s.fields) seen += f.value.value_or("");
  // Guards against a search that succeeds only because no span was captured.
  EXPECT_FALSE(spans->spans().empty());
  EXPECT_EQ(seen.find(kBearer), std::string::npos);
  EXPECT_EQ(seen.find(kSecret), std::string::npos);
}

TEST_F(PeerTest, TheBuildsOwnSignInSignsWithTheEnvironmentToken) {
  // Two fixed tokens for the same variable: the first is accepted and sent, the second is refused
  // as expired.
  const std::string valid = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.";
  const std::string expired = "eyJhbGciOiJub25lIn0.eyJleHAiOjEwMDB9.";
  // Points the configuration at a temporary directory so that the settings of whoever runs the
  // test play no part.
  setenv("OSTREL_ZURUD_CONFIG_DIR", ::testing::TempDir().c_str(), 1);
  unsetenv("OSTREL_ZURUD_CLIENT_ID");
  // The sign-in double is deliberately not set, so the client falls back to its built-in sign-in.
  ClientOptions o;
  o.api_addr = service_->https_origin();
  o.versions = &testing::test_versions();
  o.settings.transport.ca = ostrel_backend_client::tls::ca_locations_from_env();
  auto client = *ControlPlaneClient::create(std::move(o));

  // Set after the client was created, yet used by the next call: the variable is read when an
  // operation signs in, not when the client is built.
  setenv("OSTREL_ZURUD_ACCESS_TOKEN", valid.c_str(), 1);
  ASSERT_TRUE(run(client->get_user()));
  // The token is sent exactly as it stands in the environment.
  EXPECT_EQ(oz_test::header_values(service_->log().at(0), "authorization"), std::vector<std::string>{"Bearer " + valid});

  // Empties the log so that the check at the end concerns the second call alone.
  service_->reset();
  // The same client is used again, so the accepted token of the first call must not be reused in
  // place of the new value.
  setenv("OSTREL_ZURUD_ACCESS_TOKEN", expired.c_str(), 1);
  auto refused = run(client->get_user());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::AuthLoadError);
  EXPECT_EQ(refused.error().boxed().text,
            "The OSTREL_ZURUD_ACCESS_TOKEN environment variable authentication token has expired.");
  // The expiry is detected locally, before any request is sent.
  EXPECT_TRUE(service_->log().empty());
  // The environment belongs to the whole process, so the expired token must not stay behind for
  // later tests.
  unsetenv("OSTREL_ZURUD_ACCESS_TOKEN");
}

}  // namespace
}  // namespace client_core::client_control_plane
