// The transport against the local service: grpcio serving both services and
// the Flight calls, and a raw HTTP/2 peer for answers grpcio cannot shape.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include "contract_utils/try.hpp"
#include "log_env/log.hpp"
#include "version_number/headers.hpp"
#include "grpc_otel/otel.hpp"
#include "grpc_retry/retry.hpp"
#include "channel_internal.hpp"
#include "grpc_transport/channel.hpp"
#include "grpc_transport/control_plane.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/test_io.hpp"
#include "protos_client_compute/client.hpp"
#include "protos_common/flight.hpp"

namespace rpc = protos_common::rpc;
namespace pc = protos_common;
using namespace std::chrono_literals;
namespace {

using oz_test::run;

// The control-plane client as the client core builds it: the process version
// cell, the process runtime.
grpc_transport::ChannelResult<protos_client_control::ClientServiceClient> connect(const std::string& address) {
  return grpc_transport::connect_control_plane(address, version_number::version_headers(),
                                               oz_test::test_io().get_executor());
}

// Tests share one service for the whole suite. A test scripts the answers of a fake ("grpc" or
// "h2") by call path, or by "*", makes its calls through a real channel and then reads back from
// the fake's log what reached the wire.
class PeerTest : public oz_test::PeerTest {
 protected:
  // When the service did not start, this returns early: ca_pem_ stays null and the version cell
  // stays unfilled, so nothing below may rely on either without a running service.
  static void SetUpTestSuite() {
    start_service("grpc,h2");
    if (!service_) return;
    std::ifstream in(service_->ca());
    std::stringstream s;
    s << in.rdbuf();
    ca_pem_ = new std::string(s.str());
    // These two versions are what the header test expects on the wire: 1.4.0 in x-client-version
    // and in the user agent, 0.20.1 in x-ostrel-version. Both results are dereferenced unchecked
    // below, so the literals must stay parseable.
    auto client = version_number::Version::parse("1.4.0");
    auto host = version_number::Version::parse("0.20.1");
    // Has to run before the first connect(), which reads the cell through version_headers().
    version_number::fill_version_headers(
        version_number::make_version_headers(*client, *host, {3, 11, 7}));
  }

  // The key picks one of the ports a fake reports: "port" by default, or "silent_port" for the
  // deadline test.
  static std::string address(const std::string& fake, const std::string& key = "port") {
    return "https://127.0.0.1:" + std::to_string(service_->port(fake, key));
  }
  // Channels live until the process ends, as they do in the client: the
  // gRPC library of this platform (1.51) can free its callback queue twice
  // when a channel with a failed connection is destroyed near exit.
  static rpc::ServicePtr channel(const std::string& fake, const std::string& key = "port") {
    // One channel per fake and port, keyed for example "grpc/port" or "grpc/silent_port". Tests
    // that use the same pair share a connection, so a test must not expect a fresh "connection"
    // entry in the log after calling this.
    static auto* channels = new std::map<std::string, rpc::ServicePtr>;
    // operator[] inserts a null pointer for a new key, and the reference lets the code below fill
    // that same entry.
    auto& ch = (*channels)[fake + "/" + key];
    if (!ch) {
      auto made =
          grpc_transport::make_channel({address(fake, key), std::string("localhost"), *ca_pem_, std::string("t/1")},
                                       oz_test::test_io().get_executor());
      EXPECT_TRUE(made);
      ch = std::move(*made);
    }
    return ch;
  }

  // Set once per suite and not freed, like the channels made with it.
  static std::string* ca_pem_;
};
std::string* PeerTest::ca_pem_ = nullptr;

// Gathers the values of one header from a log entry, whose field is a list of [name, value] pairs.
// Duplicates are kept in order and an absent name gives an empty vector, so callers can check the
// count as well as the value. The field itself must exist in the entry, because operator[] on a
// const json object does not add a missing key.
std::vector<std::string> values(const nlohmann::json& entry, const std::string& key, const char* field = "metadata") {
  std::vector<std::string> out;
  for (const auto& kv : entry[field])
    if (kv[0] == key) out.push_back(kv[1]);
  return out;
}

// Builds the same request on each call, so a test can call it again to work out the size of what
// it sent.
protos_client_control::SubmitQueryRequest control_request() {
  protos_client_control::SubmitQueryRequest r;
  r.compute_id = pc::to_compute_id(*contract_utils::Uuid::parse("5f0c6a2e-93b1-4c8e-a1d2-7e4b3c2a1f00"));
  pc::QuerySettings s;
  s.engine = pc::engine::kStreaming;
  s.single.emplace();
  s.plan_format = pc::plan_format_setting::kDot;
  s.execute_until = pc::execute_until::kExecute;
  // The settings travel as bytes: a message encoded on its own and placed inside the request, not
  // a nested message field.
  r.settings = pc::Bytes::from_string(s.encode_to_string());
  r.plan = pc::Bytes::copy_of("plan");
  // The second label is deliberately empty. It must still arrive as an element of its own, which
  // the JSON check sees as {} after {"value":"a"}.
  r.metadata.emplace().labels = {{"a"}, {""}};
  return r;
}

TEST_F(PeerTest, ControlPlaneConnectsOnFirstCallWithVersionHeadersAndUserAgent) {
  auto client = connect(address("h2"));
  ASSERT_TRUE(client) << client.error().text();
  // The answer is given in hex. 72 digits make 36 bytes of text; 0a 24 frames them as field 1 with
  // length 36, and 0a 26 wraps those 38 bytes as field 1 of the outer message.
  service_->script("h2", "*", {{{"mode", "data_trailers"}, {"responses", {"0a260a24" + std::string(72, '3')}}}});
  (void)run(client->submit_query(control_request()));
  auto log = service_->log("h2");
  // One connection and one request: making the client must not open a connection of its own or
  // send anything beyond the call.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["event"], "connection");
  const auto& req = log[1];
  EXPECT_EQ(req["path"], "/ostrel_zurud.control_plane.client.v1.ClientService/SubmitQuery");
  EXPECT_EQ(values(req, "x-client-version", "headers"), std::vector<std::string>{"1.4.0"});
  EXPECT_EQ(values(req, "x-ostrel-version", "headers"), std::vector<std::string>{"0.20.1"});
  auto ua = values(req, "user-agent", "headers");
  ASSERT_EQ(ua.size(), 1u);
  // rfind with position 0 tests for a prefix. What follows "grpc-c++/" is the library's own
  // version, which the test leaves open.
  EXPECT_EQ(ua[0].rfind("ostrel-zurud/1.4.0 grpc-c++/", 0), 0u) << ua[0];
  EXPECT_EQ(values(req, "grpc-encoding", "headers").size(), 0u) << "nothing is compressed";
}

// Only the channel's own state can show that nothing was connected: the
// peer would log a connection some time after it was made.
TEST_F(PeerTest, AChannelStaysIdleUntilItsFirstCall) {
  // Made here and not taken from channel(), whose shared channel may already have been connected
  // by another test and would then not be idle.
  auto made = grpc_transport::make_channel({address("h2"), std::string("localhost"), *ca_pem_, std::string("t/1")},
                                           oz_test::test_io().get_executor());
  ASSERT_TRUE(made);
  static auto* kept = new std::vector<rpc::ServicePtr>;  // as channel() keeps its channels
  kept->push_back(*made);
  EXPECT_EQ(grpc_transport::detail::connectivity(**made), GRPC_CHANNEL_IDLE);
  service_->script("h2", "*", {{{"mode", "data_trailers"}, {"responses", {"0a260a24" + std::string(72, '3')}}}});
  protos_client_control::ClientServiceClient client(*made, rpc::Limits{});
  ASSERT_TRUE(run(client.submit_query(control_request())));
  // The counterpart of the idle check: the same channel is connected once a call has succeeded, so
  // it was the call that brought it up.
  EXPECT_EQ(grpc_transport::detail::connectivity(**made), GRPC_CHANNEL_READY);
  auto log = service_->log("h2");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["event"], "connection");
}

TEST_F(PeerTest, GooglesProtobufReadsOurRequestBytes) {
  auto client = connect(address("grpc"));
  ASSERT_TRUE(client);
  auto r = run(client->submit_query(control_request()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(protos_client_control::query_id_of(r->message));
  auto log = service_->log("grpc");
  ASSERT_EQ(log.size(), 1u);
  const auto& decoded = log[0]["request"];
  EXPECT_EQ(decoded["computeId"]["computeId"], "5f0c6a2e-93b1-4c8e-a1d2-7e4b3c2a1f00");
  // Protobuf's JSON form writes bytes fields in base64, and "cGxhbg==" is "plan".
  EXPECT_EQ(decoded["plan"], "cGxhbg==");
  EXPECT_EQ(decoded["metadata"]["labels"], nlohmann::json::parse(R"([{"value":"a"},{}])"));
  // Two hex digits per byte, so the request on the wire is exactly as long as encoded_len() says.
  // A mismatch means the size computation and the encoder disagree.
  EXPECT_EQ(log[0]["request_hex"].get<std::string>().size(), 2 * control_request().encoded_len());
}

TEST_F(PeerTest, AnswerSizesAreJudgedByTheTenMebibyteLimit) {
  auto client = connect(address("grpc"));
  ASSERT_TRUE(client);
  // 10 * 1024 * 1024 is 10485760, the number quoted in the expected error text; the refused answer
  // is one byte longer, 10485761.
  const std::size_t limit = 10 * 1024 * 1024;
  const auto path = "/ostrel_zurud.control_plane.client.v1.ClientService/GetQueryResult";
  // The two steps are used in order, one per call. The prefix 0a 00 is field 1 with length 0, so
  // the padded answer still holds an empty result for result_of() to find.
  service_->script("grpc", path, {{{"pad_to", limit}, {"prefix_hex", "0a00"}}, {{"pad_to", limit + 1}, {"prefix_hex", "0a00"}}});
  auto exact = run(client->get_query_result(pc::to_query_id_request({})));
  // The limit is inclusive: an answer of exactly that size is accepted.
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_TRUE(protos_client_control::result_of(exact->message));
  auto over = run(client->get_query_result(pc::to_query_id_request({})));
  ASSERT_FALSE(over);
  // 11 is OUT_OF_RANGE in gRPC's status codes.
  EXPECT_EQ(over.error().code, 11);
  EXPECT_EQ(over.error().message, "Error, decoded message length too large: found 10485761 bytes, the limit is: "
                                  "10485760 bytes");
}

TEST_F(PeerTest, ZeroAnswersAndServerStatusesReachTheCaller) {
  auto client = connect(address("grpc"));
  ASSERT_TRUE(client);
  const auto path = "/ostrel_zurud.control_plane.client.v1.ClientService/GetQueryResult";
  // Three steps for the three calls below, whose order must match: an OK status with no message, a
  // status with details and a trailer, then a message that does not decode.
  service_->script("grpc", path,
                {{{"responses", nlohmann::json::array()}},
                 {{"status", 3}, {"message", "bad: thing"}, {"details_b64", "AQID"}, {"trailers", {{"x-why", "because"}}}},
                 {{"responses", {"0f"}}}});
  auto none = run(client->get_query_result(pc::to_query_id_request({})));
  ASSERT_FALSE(none);
  // A unary call that ends well but brings no message is turned into INTERNAL (13), so a caller
  // never gets a success without an answer.
  EXPECT_EQ(none.error().code, 13);
  EXPECT_EQ(none.error().message, "Missing response message.");
  auto status = run(client->get_query_result(pc::to_query_id_request({})));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, 3);
  EXPECT_EQ(status.error().message, "bad: thing");
  // "AQID" in the script is base64 for the bytes 1, 2, 3; binary details must come through
  // unchanged.
  EXPECT_EQ(status.error().details, "\x01\x02\x03");
  EXPECT_EQ(rpc::find(status.error().metadata, "x-why") ? *rpc::find(status.error().metadata, "x-why") : "", "because");
  auto garbage = run(client->get_query_result(pc::to_query_id_request({})));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, 13);
  // The byte 0f is a field tag: its low three bits give wire type 7, which protobuf does not
  // define, and the remaining bits give field 1.
  EXPECT_EQ(garbage.error().message, "failed to decode Protobuf message: invalid wire type value: 7");
}

TEST_F(PeerTest, InvalidHeaderValuesAreRefusedAndTheProcessLivesOn) {
  protos_client_compute::ClientServiceClient client(channel("grpc"));
  // A tab, a non-ASCII letter in UTF-8 and the DEL control character: one value of each kind
  // outside printable ASCII.
  for (std::string bad : {std::string("Bearer a\tb"), std::string("Bearer caf\xc3\xa9"), std::string("x\x7f")}) {
    rpc::CallOptions opts;
    opts.metadata = {{"authorization", bad}};
    auto r = run(client.cancel_query(pc::to_query_id_request({}), std::move(opts)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 13);
    // The error must not repeat the value, since in an authorization header that would put a
    // credential into error texts.
    EXPECT_EQ(r.error().message.find(bad), std::string::npos);
  }
  // An empty log shows that the values were refused before anything was sent. The next call then
  // uses the same client to show that the channel still works.
  EXPECT_TRUE(service_->log("grpc").empty());
  EXPECT_TRUE(run(client.cancel_query(pc::to_query_id_request({}))));
}

TEST_F(PeerTest, ComputePlaneStatusStreamAndFlightData) {
  protos_client_compute::ClientServiceClient client(channel("grpc"));
  const auto status_path = "/ostrel_zurud.compute_plane.client.v1.ClientService/GetQueryStatus";
  service_->script("grpc", status_path, {{{"json", nlohmann::json::parse(R"([{"status":1},{"status":6},{"status":2}])")}}});
  auto seen = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    const auto req = pc::to_query_id_request({});
    auto s = co_await client.get_query_status(req);
    if (!s) co_return out;
    // An error and the end of the stream both leave the loop, so the test judges only the values
    // seen. A call that fails to open returns an empty list and fails the comparison.
    for (;;) {
      auto m = co_await s->message();
      if (!m || !*m) break;
      out.push_back((*m)->status);
    }
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<int>{1, 6, 2}));

  // A large FlightData body arrives whole and decodes in place.
  pc::flight::FlightData d;
  d.data_header = pc::Bytes::copy_of("hdr");
  // 3 << 20 is 3145728 bytes, so the message is far larger than a single HTTP/2 frame of the
  // default 16384 bytes.
  d.data_body = pc::Bytes::copy_of(std::string(3 << 20, 'b'));
  std::string hex;
  static const char* digits = "0123456789abcdef";
  // unsigned char matters: a negative char shifted right would give a negative index into digits.
  for (unsigned char c : d.encode_to_string()) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  service_->script("grpc", "/arrow.flight.protocol.FlightService/DoGet", {{{"responses", {hex}}}});
  auto got = run([&]() -> asio::awaitable<rpc::CallOutcome<std::optional<pc::flight::FlightData>>> {
    // Named (see try.hpp: GCC 12 and co_await).
    const pc::flight::Ticket ticket{pc::Bytes::copy_of("t")};
    OZ_CO_TRY(s, co_await rpc::server_streaming<pc::flight::FlightData>(*client.service(), pc::flight::kServiceName,
                                                                        "DoGet", ticket, {}, {}));
    co_return co_await s->message();
  }());
  // Two layers are checked: the outcome holds no error, and the stream gave a message instead of
  // ending.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, d);
}

TEST_F(PeerTest, CancellingTheAwaitableCancelsTheCall) {
  protos_client_compute::ClientServiceClient client(channel("grpc"));
  // This step never answers, so only the cancellation can end the call in time.
  service_->script("grpc", "*", {{{"never", true}}});
  asio::cancellation_signal sig;
  // A cancellation signal is not thread-safe, so the coroutine runs on a strand and the emit is
  // posted to the same strand.
  auto strand = asio::make_strand(oz_test::test_io());
  auto f = asio::co_spawn(strand, client.get_compute_versions({}), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  // Cancel only once the call has reached the peer.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->log("grpc").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_->log("grpc").size(), 1u);
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::all); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  try {
    auto r = f.get();
    ASSERT_FALSE(r);
    // 1 is CANCELLED in gRPC's status codes.
    EXPECT_EQ(r.error().code, 1);
  } catch (const std::system_error&) {
    // asio may also end a cancelled coroutine with operation_aborted
  }
}

TEST_F(PeerTest, DeadlinesAndSilentPeersEndWithAStatus) {
  protos_client_compute::ClientServiceClient client(channel("grpc", "silent_port"));
  rpc::CallOptions opts;
  opts.timeout = 300ms;
  auto r = run(client.get_compute_versions({}, std::move(opts)));
  ASSERT_FALSE(r);
  // 4 is DEADLINE_EXCEEDED: the 300 ms timeout ends the call although the peer says nothing.
  EXPECT_EQ(r.error().code, 4);

  // A timeout beyond the clock's range is the farthest deadline it holds,
  // still sent (the library writes at most 27000 hours), never one in the past.
  protos_client_compute::ClientServiceClient answering(channel("grpc"));
  // The second value still fits a 64-bit count of microseconds (9223372036854775000) but overflows
  // one of nanoseconds; the first overflows both. Each would wrap if it were converted without a
  // range check.
  for (auto far : {std::chrono::milliseconds::max(), std::chrono::milliseconds(9'223'372'036'854'775LL)}) {
    service_->reset();
    rpc::CallOptions o;
    o.timeout = far;
    auto answered = run(answering.get_compute_versions({}, std::move(o)));
    EXPECT_TRUE(answered) << answered.error().message;
    auto log = service_->log("grpc");
    ASSERT_EQ(log.size(), 1u);
    // One year is 8760 hours, well under the 27000 that the library may write, so the check holds
    // whichever of the two bounds applies.
    EXPECT_GT(log[0]["time_remaining"].get<double>(), 365.0 * 24 * 3600);
  }
}

// ---- retry over the raw peer ----

class FlightPolicy : public grpc_retry::Policy {
 public:
  grpc_retry::RetryUnavailable r;
  std::optional<std::string> excluded;
  // Both getters hand out references to members, so the policy has to outlive their use; the test
  // shares ownership of it with the call's options.
  const grpc_retry::RetryUnavailable& retry_unavailable() const override { return r; }
  const std::optional<std::string>& excluded_message() const override { return excluded; }
  std::string debug() const override { return "FlightPolicy"; }
};

// What one row of the retry table observed, filled by the sleep callback, the reading loop and the
// peer's log.
struct RetryRun {
  std::size_t attempts = 0;
  std::vector<std::string> bodies;
  std::vector<std::string> messages;
  // -1 is no gRPC status, so a run that never recorded an end cannot pass for a success.
  int code = -1;
  std::string text;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<log_env::log::Event> events;
};

// Each row scripts the raw peer, makes one DoGet through the retry service and compares the
// attempts, final status, messages, pauses and spans.
TEST_F(PeerTest, RetryTableOnTheRawPeer) {
  struct Case {
    const char* what;
    // A single sticky step serves every attempt of its row; steps without the mark are used up one
    // per attempt, as in the row served on the third.
    nlohmann::json steps;
    std::optional<std::string> excluded;
    // Counts the first send too, so it is one more than the number of re-sends.
    std::size_t attempts;
    int code;
    std::size_t messages;
  } cases[] = {
      {"always UNAVAILABLE, trailers only", {{{"mode", "trailers_only"}, {"status", 14}, {"sticky", true}}}, {}, 4, 14, 0},
      {"always UNAVAILABLE, headers then trailers",
       {{{"mode", "headers_trailers"}, {"status", 14}, {"sticky", true}}}, {}, 4, 14, 0},
      {"HTTP 503 without a gRPC status", {{{"mode", "http"}, {"http_status", 503}, {"sticky", true}}}, {}, 4, 14, 0},
      {"the excluded message stops at once",
       {{{"mode", "trailers_only"}, {"status", 14}, {"message", "Migrating Partition"}, {"sticky", true}}},
       "Migrating Partition", 1, 14, 0},
      {"served on the third attempt",
       {{{"mode", "trailers_only"}, {"status", 14}}, {{"mode", "trailers_only"}, {"status", 14}},
        {{"mode", "data_trailers"}, {"responses", {"1a0161"}}}},
       {}, 3, 0, 1},
      {"a first answer, then UNAVAILABLE, is not retried",
       {{{"mode", "data_then_trailers"}, {"status", 14}, {"responses", {"1a0161"}}, {"sticky", true}}}, {}, 1, 14, 1},
      {"not found is not retried", {{{"mode", "trailers_only"}, {"status", 5}, {"sticky", true}}}, {}, 1, 5, 0},
  };
  for (auto& c : cases) {
    // Clears the log and the script of the previous row; otherwise its requests would be counted
    // among this row's attempts.
    service_->reset();
    service_->script("h2", "*", c.steps);
    RetryRun out;
    // The order of the layers matters: with the tracing service inside the retry service, each
    // attempt passes through it and gets its own span. The other way round, one span would cover
    // them all.
    auto retry = std::make_shared<grpc_retry::RetryService>(
        std::make_shared<grpc_otel::OtelService>(channel("h2"), grpc_otel::OtelConfig{}),
        [&out](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
          // Records the pause and returns at once, so the table checks the back-off without
          // waiting for it.
          out.sleeps.push_back(d);
          co_return true;
        });
    auto policy = std::make_shared<FlightPolicy>();
    // The 3 allows three re-sends after the first attempt, hence the 4 attempts in the rows that
    // always fail.
    policy->r.params = grpc_retry::Params{3, 4 << 20, grpc_retry::Backoff{100ms, 1s, 0, grpc_retry::Rng(7)}};
    policy->excluded = c.excluded;
    rpc::CallOptions opts;
    // The type is spelled out so that the policy is stored under PolicyPtr; deduction would give a
    // pointer to FlightPolicy, another type.
    opts.extensions.insert<grpc_retry::PolicyPtr>(policy);
    auto sink = std::make_shared<log_env::log::CaptureSink>();
    // The log output is global to the process, so it is captured only around the run and put back
    // before the results are judged.
    log_env::log::set_output(sink);
    run([&]() -> asio::awaitable<int> {
      const pc::flight::Ticket ticket{pc::Bytes::copy_of("ticket-1")};
      auto s = co_await rpc::server_streaming<pc::flight::FlightData>(*retry, pc::flight::kServiceName, "DoGet",
                                                                      ticket, std::move(opts), {});
      if (!s) {
        out.code = s.error().code;
        co_return 0;
      }
      for (;;) {
        auto m = co_await s->message();
        // Three outcomes: an error ends the run with its code, an empty optional is a clean end
        // and counts as 0, and anything else is a message. In the row with an answer before
        // UNAVAILABLE, both a message and code 14 are recorded.
        if (!m) {
          out.code = m.error().code;
          out.text = m.error().message;
          break;
        }
        if (!*m) {
          out.code = 0;
          break;
        }
        out.messages.push_back((*m)->data_body.to_string());
      }
      co_return 0;
    }());
    log_env::log::set_output(nullptr);
    // Connection entries carry no path and are skipped, so the count does not depend on whether a
    // row had to open a connection.
    for (const auto& e : service_->log("h2"))
      if (e.contains("path")) out.bodies.push_back(e["body_hex"]);
    EXPECT_EQ(out.bodies.size(), c.attempts) << c.what;
    for (const auto& b : out.bodies) EXPECT_EQ(b, out.bodies[0]) << c.what << ": every attempt sends the same bytes";
    EXPECT_EQ(out.code, c.code) << c.what << " " << out.text;
    EXPECT_EQ(out.messages.size(), c.messages) << c.what;
    // Back-off follows the policy: 100 ms, 200 ms, 400 ms before the re-sends.
    std::vector<std::chrono::nanoseconds> want = {100ms, 200ms, 400ms};
    // One pause fewer than attempts: 4 attempts keep all three, 3 keep 100 ms and 200 ms, and a
    // single attempt keeps none.
    want.resize(c.attempts - 1);
    EXPECT_EQ(out.sleeps, want) << c.what;
    // One span per attempt.
    std::size_t spans = 0;
    for (const auto& e : sink->events())
      if (e.target == "grpc_otel" && e.message == "RPC request") ++spans;
    EXPECT_EQ(spans, c.attempts) << c.what;
  }
}

TEST_F(PeerTest, OddStatusMessagesAreCarriedNotFatal) {
  protos_client_compute::ClientServiceClient client(channel("h2"));
  struct Case {
    nlohmann::json step;
    int code;
    // Empty means the text is not checked, as for the status "banana", where only the code 2
    // (UNKNOWN) matters. The other rows cover percent-decoding (%C3%A9 to é, %41 to A), the lone
    // byte ff, which is not valid UTF-8, and an OK status without a message.
    std::string message;
  } cases[] = {
      {{{"mode", "trailers_only"}, {"status", 9}, {"message", "caf%C3%A9 %41"}}, 9, "café A"},
      {{{"mode", "trailers_only"}, {"status", 9}, {"message_b64", "/w=="}}, 9, "\xff"},
      {{{"mode", "trailers_only"}, {"grpc_status_raw", "banana"}}, 2, ""},
      {{{"mode", "headers_trailers"}, {"status", 0}}, 13, "Missing response message."},
  };
  for (auto& c : cases) {
    service_->script("h2", "*", nlohmann::json::array({c.step}));
    auto r = run(client.cancel_query(pc::to_query_id_request({})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << c.step.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.step.dump();
    }
  }
}

}  // namespace

namespace {
// The library finishes a call on its own threads; a client dropped as soon as
// its call returns must not have its channel released there (the channel's
// completion queue would be torn down from one of its own threads).
TEST_F(PeerTest, AClientDroppedAsItsCallReturnsLeavesTheLibrarySound) {
  // The fault this guards against depends on thread timing, so one pass would prove little.
  for (int i = 0; i < 40; ++i) {
    // The client is local to the lambda and is destroyed as soon as the call's result is returned,
    // before the result is looked at.
    auto r = [&] {
      auto client = connect(address("grpc"));
      // A failed connect becomes a default status so that both branches have the same type; the
      // assertion below then fails on it.
      return client ? run(client->submit_query(control_request())) : tl::unexpected(rpc::Status{});
    }();
    ASSERT_TRUE(r) << r.error().message;
  }
}
}  // namespace
