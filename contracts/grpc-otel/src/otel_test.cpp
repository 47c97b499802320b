/*
 * Runs OtelService over a scripted inner service and checks what it logs. The log output is
 * swapped for a capture sink before a call and put back afterwards, and the events are examined
 * once the call is over. Most checks go through span_of, which makes one call, reads at most one
 * frame and turns the span's event into a map. The last test does the same steps by hand because
 * it also needs the request that the inner service saw.
 */
#include <memory>

#include <gtest/gtest.h>

#include "log_env/log.hpp"
#include "grpc_otel/otel.hpp"
#include "oz_test/scripted_rpc_service.hpp"
#include "oz_test/test_io.hpp"

namespace rpc = protos_common::rpc;
namespace {

using oz_test::run;

// Lets tests look fields up by name. Absence has to be asked with count(), since reading a missing
// name with [] inserts an empty entry.
std::map<std::string, std::string> fields_of(const log_env::log::Event& e) {
  std::map<std::string, std::string> m;
  for (const auto& f : e.fields) m[f.name] = f.value;
  return m;
}

// Runs one call through the layer and returns the span's recorded fields.
std::map<std::string, std::string> span_of(rpc::Request req, std::vector<rpc::Frame> frames, bool fail = false) {
  auto sink = std::make_shared<log_env::log::CaptureSink>();
  // The sink must be in place before the call, because the span is logged as soon as it ends,
  // which may be inside call() itself.
  log_env::log::set_output(sink);
  auto inner = std::make_shared<oz_test::ScriptedRpcService>();
  inner->answers = {{std::move(frames), fail, true}};
  inner->transport_status = rpc::Status::error(14, "connect failed");
  grpc_otel::OtelService svc(inner, {});
  // The lambda is a temporary that lives until run returns, which keeps its captures valid while
  // the coroutine is suspended.
  run([&]() -> asio::awaitable<int> {
    auto r = co_await svc.call(std::move(req));
    // One frame is enough to end the span. A failed call has no body to read, and its span has
    // already been reported.
    if (r) (void)co_await r->body->next();
    co_return 0;
  }());
  log_env::log::set_output(nullptr);
  std::vector<log_env::log::Event> spans;
  // Filtering on message, target and level keeps other log events out of the count.
  for (const auto& e : sink->events())
    if (e.message == "RPC request" && e.target == "grpc_otel" && e.level == log_env::log::Level::Info)
      spans.push_back(e);
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void. The
  // empty map then avoids indexing an empty vector.
  EXPECT_EQ(spans.size(), 1u);
  return spans.empty() ? std::map<std::string, std::string>{} : fields_of(spans[0]);
}

// Without an authority the layer records neither address nor port, so tests that don't care about
// them leave it out.
rpc::Request request(std::optional<std::string> authority = std::nullopt, rpc::Metadata md = {}) {
  rpc::Request r;
  r.service = "ostrel_zurud.compute_plane.client.v1.ClientService";
  r.method = "GetQueryStatus";
  r.authority = std::move(authority);
  r.metadata = std::move(md);
  return r;
}

// Code 0 goes through the same helper, and the tests expect it to count as success.
rpc::Frame end(int code, std::string m = {}) { return rpc::Frame::end(rpc::Status::error(code, std::move(m))); }

TEST(RpcSpan, NamesServiceAndMethodFromThePath) {
  // The message comes first, so the end(0) behind it must leave no trace in the span.
  auto f = span_of(request(), {rpc::Frame::of_message({}), end(0)});
  EXPECT_EQ(f["service_name"], "ostrel-zurud-client");
  EXPECT_EQ(f["otel.kind"], "client");
  EXPECT_EQ(f["rpc.system"], "grpc");
  EXPECT_EQ(f["rpc.service"], "ostrel_zurud.compute_plane.client.v1.ClientService");
  EXPECT_EQ(f["rpc.method"], "GetQueryStatus");
  EXPECT_EQ(f["otel.name"], "ostrel_zurud.compute_plane.client.v1.ClientService/GetQueryStatus");
  // Answered with a message: the status is not seen.
  EXPECT_FALSE(f.count("rpc.grpc.status_code"));
  EXPECT_FALSE(f.count("server.address"));
}

// The zero-padded values show that the limit applies to the number and not to its length:
// "+0000065535" passes while "0000065536" does not. The twenty nines would overflow 64 bits if the
// parser read them all. The last case shows that a forwarded port is not recorded without an
// authority.
TEST(RpcSpan, ServerPortFollowsTheForwardedPortRule) {
  struct Case {
    std::optional<std::string> authority;
    rpc::Metadata md;
    // An empty optional means the field must be missing from the event, not present with an empty
    // value.
    std::optional<std::string> address, port;
  } cases[] = {
      {"api.example.com:443", {{"x-forwarded-port", "8443"}}, "api.example.com", "8443"},
      {"api.example.com:443", {{"x-forwarded-port", "+80"}}, "api.example.com", "80"},
      {"api.example.com:443", {{"x-forwarded-port", "84a3"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", "65536"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", ""}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", "000080"}}, "api.example.com", "80"},
      {"api.example.com:443", {{"x-forwarded-port", "+0000065535"}}, "api.example.com", "65535"},
      {"api.example.com:443", {{"x-forwarded-port", "0000065536"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", "99999999999999999999"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", "+"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", "++80"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {{"x-forwarded-port", "-80"}}, "api.example.com", std::nullopt},
      {"api.example.com:443", {}, "api.example.com", "443"},
      {"api.example.com", {}, "api.example.com", std::nullopt},
      {"[::1]:50051", {}, "::1", "50051"},
      {std::nullopt, {{"x-forwarded-port", "8443"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = span_of(request(c.authority, c.md), {end(0)});
    EXPECT_EQ(f.count("server.address") ? std::optional(f["server.address"]) : std::nullopt, c.address);
    EXPECT_EQ(f.count("server.port") ? std::optional(f["server.port"]) : std::nullopt, c.port)
        << c.authority.value_or("-");
  }
}

// The answers here consist of a lone end frame, the one shape in which the layer sees a status.
// The final check covers a call that fails in transport.
TEST(RpcSpan, StatusWithoutMessagesIsRecorded) {
  struct Case {
    const char* what;
    rpc::Frame end;
    const char* code;
    const char* status;
    // Empty for success, as the description is logged with errors only.
    std::optional<std::string> description;
  } cases[] = {
      {"an error with a message", end(14, "try later"), "14", "Error", "try later"},
      {"an error without a message", end(5), "5", "Error", "Some requested entity was not found"},
      {"another code without a message", end(16), "16", "Error",
       "The request does not have valid authentication credentials"},
      {"success", end(0), "0", "Ok", std::nullopt},
      // A message with bytes outside visible ASCII travels percent-encoded.
      {"a message outside ASCII", end(13, "caf\xc3\xa9"), "13", "Error", "caf%C3%A9"},
  };
  for (auto& c : cases) {
    auto f = span_of(request(), {c.end});
    EXPECT_EQ(f["rpc.grpc.status_code"], c.code) << c.what;
    EXPECT_EQ(f["otel.status_code"], c.status) << c.what;
    EXPECT_EQ(f.count("otel.status_description") ? std::optional(f["otel.status_description"]) : std::nullopt,
              c.description)
        << c.what;
  }
  // The span is still expected once, by the count check in span_of, but it has no status code
  // because no frame was ever read.
  auto failed = span_of(request(), {}, true);
  EXPECT_FALSE(failed.count("rpc.grpc.status_code"));
}

TEST(RpcSpan, NeverRecordsMetadataAndAddsNothingWithoutAPropagator) {
  auto sink = std::make_shared<log_env::log::CaptureSink>();
  log_env::log::set_output(sink);
  auto inner = std::make_shared<oz_test::ScriptedRpcService>();
  inner->answer_with({end(0)});
  grpc_otel::OtelService svc(inner, {});
  run([&]() -> asio::awaitable<int> {
    rpc::Metadata md;
    md.emplace_back("authorization", "Bearer s3cr3t");
    rpc::Request req = request("h:1", md);
    auto r = co_await svc.call(std::move(req));
    (void)co_await r->body->next();
    co_return 0;
  }());
  log_env::log::set_output(nullptr);
  // Fatal on purpose: the lines below index into seen, and then into its metadata.
  ASSERT_EQ(inner->seen.size(), 1u);
  ASSERT_EQ(inner->seen[0].metadata.size(), 1u);
  EXPECT_EQ(inner->seen[0].metadata[0].second, "Bearer s3cr3t");
  // Span ids count up from 1, so 0 here would mean the layer had not put its own span in as the
  // parent.
  EXPECT_NE(inner->seen[0].parent_span, 0u);
  // Searches each captured event, not just the span, so a stray log line holding the token would
  // fail too.
  for (const auto& e : sink->events())
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("s3cr3t"), std::string::npos);
}

}  // namespace
