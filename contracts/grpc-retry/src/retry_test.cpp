/*
 * RetryService, the backoff and peek_trailers run against scripted answers, with no network and no
 * real waiting. The helper call sends one request, reads the response body to its end and returns
 * a Run with the requests the inner service saw, the log events, the pauses asked for and the
 * final code. Most retry tests compare these records; two build the service by hand, because they
 * need an inner service that is not ready or a sleeper that reports cancellation. The last test
 * reads peeked bodies directly, to see that looking ahead loses no frame.
 */
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#include "log_env/log.hpp"
#include "grpc_retry/retry.hpp"
#include "oz_test/scripted_rpc_service.hpp"
#include "oz_test/test_io.hpp"

using namespace grpc_retry;
using namespace std::chrono_literals;
namespace {

using oz_test::ChannelLikeBody;
using oz_test::run;
using oz_test::ScriptedRpcService;

// Tests change r and excluded before the call; the service reads them through the references
// returned here.
class TestPolicy : public Policy {
 public:
  RetryUnavailable r;
  std::optional<std::string> excluded;
  const RetryUnavailable& retry_unavailable() const override { return r; }
  const std::optional<std::string>& excluded_message() const override { return excluded; }
  std::string debug() const override { return "TestPolicy { inner: " + r.debug() + " }"; }
};

rpc::Frame end(int code, std::string m = {}) { return rpc::Frame::end(rpc::Status::error(code, std::move(m))); }
rpc::Frame msg(std::string s) { return rpc::Frame::of_message(protos_common::Bytes::from_string(std::move(s))); }

struct Run {
  std::vector<rpc::Request> seen;
  std::vector<log_env::log::Event> events;
  std::vector<std::chrono::nanoseconds> sleeps;
  int final_code = -1;  // -2: transport error
  std::vector<std::string> messages;
};

Run call(std::vector<ScriptedRpcService::Answer> answers, std::shared_ptr<TestPolicy> policy,
         std::string body = "req") {
  auto inner = std::make_shared<ScriptedRpcService>();
  inner->answers = std::move(answers);
  Run out;
  // Records the delay and reports at once that the pause ran its course, so the backoff tests take
  // no real time.
  RetryService svc(inner, [&out](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    out.sleeps.push_back(d);
    co_return true;
  });
  auto sink = std::make_shared<log_env::log::CaptureSink>();
  log_env::log::set_output(sink);
  rpc::Request req;
  req.service = "arrow.flight.protocol.FlightService";
  req.method = "DoGet";
  req.message = protos_common::Bytes::from_string(body);
  // With a null policy the extension stays absent, which puts the request on the path that sends
  // once.
  if (policy) req.extensions.insert<PolicyPtr>(policy);
  run([&]() -> asio::awaitable<int> {
    auto r = co_await svc.call(std::move(req));
    if (!r) {
      out.final_code = -2;
      co_return 0;
    }
    // Reading up to the end frame also brings out what peek_trailers held, so messages and
    // final_code show what a caller would get.
    for (;;) {
      auto f = co_await r->body->next();
      if (f.is_end()) {
        out.final_code = f.status.code;
        break;
      }
      out.messages.push_back(f.message.to_string());
    }
    co_return 0;
  }());
  log_env::log::set_output(nullptr);
  out.seen = inner->seen;
  // The exact match leaves out targets such as grpc_retry::replay::buffer, so a test can count on
  // the admission event at events[0].
  for (const auto& e : sink->events())
    if (e.target == "grpc_retry") out.events.push_back(e);
  return out;
}

std::shared_ptr<TestPolicy> policy(std::size_t max_retries, std::optional<Backoff> b = std::nullopt) {
  auto p = std::make_shared<TestPolicy>();
  // The byte limit comes to 4194304, the number the admission event's text is compared with below.
  p->r.params = Params{max_retries, 4 * 1024 * 1024, std::move(b)};
  return p;
}

// The first send logs no retry.attempt, so the list holds the re-sends alone, in order.
std::vector<std::string> attempts(const Run& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events)
    for (const auto& f : e.fields)
      if (f.name == "retry.attempt") out.push_back(f.value);
  return out;
}
bool has(const Run& r, std::string_view message) {
  for (const auto& e : r.events)
    if (e.message == message) return true;
  return false;
}

TEST(Retry, AlwaysUnavailableUsesEveryRetryWithTheSameBytes) {
  // The single scripted answer has to serve each call: one first send plus three retries makes
  // four.
  auto r = call({{{end(14, "down")}}}, policy(3));
  ASSERT_EQ(r.seen.size(), 4u);
  for (const auto& s : r.seen) {
    EXPECT_EQ(s.message.view(), "req");
    EXPECT_EQ(s.method, "DoGet");
    EXPECT_FALSE(s.extensions.get<PolicyPtr>()) << "the policy is not forwarded";
  }
  EXPECT_EQ(attempts(r), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(has(r, "Retry limit exceeded"));
  EXPECT_EQ(r.final_code, 14);
  // The admission event carries the policy's debug form.
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0].fields[0].value, "true");
  EXPECT_NE(r.events[0].fields[1].value.find("Params { max_retries: 3, max_request_bytes: 4194304, backoff: None }"),
            std::string::npos);
}

TEST(Retry, OutcomeTable) {
  struct Case {
    const char* what;
    // An answer lists its frames, then whether the call fails in transport, whether the frames are
    // ready at once, and the response headers, as the rows below use them.
    std::vector<ScriptedRpcService::Answer> answers;
    std::size_t max_retries;
    std::optional<std::string> excluded;
    // Sends in all, the first included.
    std::size_t calls;
    const char* final_event;
    // The code read at the end of the body, not the one judged: in the 014 row the headers count
    // as 2, so nothing is sent again, yet the body still ends with 14.
    int final_code;
  } cases[] = {
      {"max_retries 0", {{{end(14)}}}, 0, {}, 1, "Retry limit exceeded", 14},
      {"served after two", {{{end(14)}}, {{end(14)}}, {{msg("a"), end(0)}}}, 5, {}, 3, "Retry success", 0},
      {"transport error is retried", {{{}, true}, {{msg("a"), end(0)}}}, 5, {}, 2, "Retry success", 0},
      {"not found is not retried", {{{end(5)}}}, 5, {}, 1, "Success on first attempt", 5},
      {"excluded message stops at once", {{{end(14, "Migrating Partition")}}}, 5, "Migrating Partition", 1,
       "Success on first attempt", 14},
      {"excluded message on a later attempt", {{{end(14, "x")}}, {{end(14, "Migrating Partition")}}}, 5,
       "Migrating Partition", 2, "Retry success", 14},
      {"a differently cased message is retried", {{{end(14, "Migrating partition")}}}, 2, "Migrating Partition", 3,
       "Retry limit exceeded", 14},
      {"a message outside visible ASCII never matches", {{{end(14, "Migrating Partition\x80")}}}, 1,
       "Migrating Partition\x80", 2, "Retry limit exceeded", 14},
      {"a first message then UNAVAILABLE is handed on", {{{msg("batch"), end(14, "later")}}}, 5, {}, 1,
       "Success on first attempt", 14},
      {"a message with UNAVAILABLE ready at once is retried", {{{msg("batch"), end(14)}, false, true}}, 1, {}, 2,
       "Retry limit exceeded", 14},
      // Without trailers at hand the status is the response headers' one.
      {"grpc-status 14 in the headers is retried", {{{msg("a"), end(14)}, false, false, {{"grpc-status", "14"}}}}, 1,
       {}, 2, "Retry limit exceeded", 14},
      {"grpc-status 014 counts as code 2", {{{msg("a"), end(14)}, false, false, {{"grpc-status", "014"}}}}, 1, {}, 1,
       "Success on first attempt", 14},
      {"grpc-status +14 counts as code 2", {{{msg("a"), end(14)}, false, false, {{"grpc-status", "+14"}}}}, 1, {}, 1,
       "Success on first attempt", 14},
      {"grpc-status 14 with a space counts as code 2", {{{msg("a"), end(14)}, false, false, {{"grpc-status", "14 "}}}},
       1, {}, 1, "Success on first attempt", 14},
  };
  for (auto& c : cases) {
    auto p = policy(c.max_retries);
    p->excluded = c.excluded;
    auto r = call(c.answers, p);
    EXPECT_EQ(r.seen.size(), c.calls) << c.what;
    EXPECT_TRUE(has(r, c.final_event)) << c.what;
    EXPECT_EQ(r.final_code, c.final_code) << c.what;
  }
}

TEST(Retry, TheCallerGetsEveryFrameOfTheLastAttempt) {
  auto r = call({{{end(14)}}, {{msg("one"), msg("two"), end(0)}}}, policy(2));
  EXPECT_EQ(r.messages, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.final_code, 0);
}

TEST(Retry, WithoutPolicyOrTooLargeTheCallGoesOnce) {
  auto none = call({{{end(14)}}}, nullptr);
  EXPECT_EQ(none.seen.size(), 1u);
  EXPECT_TRUE(has(none, "Request lacks a retry policy"));
  auto p = policy(3);
  // "abc" has 3 bytes, so a limit of 2 lets it go out once without retries. The limit of 3 further
  // down admits it, and max_retries 1 then gives two sends.
  p->r.params.max_request_bytes = 2;
  auto big = call({{{end(14)}}}, p, "abc");
  EXPECT_EQ(big.seen.size(), 1u);
  EXPECT_TRUE(has(big, "Request body is too large to be retried"));
  auto exact = policy(1);
  exact->r.params.max_request_bytes = 3;
  EXPECT_EQ(call({{{end(14)}}}, exact, "abc").seen.size(), 2u);
}

TEST(Retry, NotReadyWhenARetryIsDueEndsWithTheLastOutcome) {
  auto inner = std::make_shared<ScriptedRpcService>();
  inner->answers = {{{end(14)}}};
  // Readiness is asked before a re-send and not before the first send, so one request still goes
  // out.
  inner->not_ready = "closed";
  RetryService svc(inner, [](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return true; });
  rpc::Request req;
  req.extensions.insert<PolicyPtr>(policy(3));
  auto code = run([&]() -> asio::awaitable<int> {
    auto r = co_await svc.call(std::move(req));
    co_return (co_await r->body->next()).status.code;
  }());
  EXPECT_EQ(code, 14);
  EXPECT_EQ(inner->seen.size(), 1u);
}

TEST(Retry, ACancelledPauseEndsTheCallWithTheCancellationAndSendsNoMore) {
  auto inner = std::make_shared<ScriptedRpcService>();
  inner->answers = {{{end(14)}}};
  RetryService svc(inner, [](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return false; });
  rpc::Request req;
  // The backoff is needed here: without one the service does not ask the sleeper, and there would
  // be no pause to cancel.
  req.extensions.insert<PolicyPtr>(policy(3, Backoff{100ms, 1s, 0, Rng(1)}));
  try {
    run([&]() -> asio::awaitable<int> {
      auto r = co_await svc.call(std::move(req));
      co_return r.has_value();
    }());
    ADD_FAILURE() << "the call went on after its pause was cancelled";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(inner->seen.size(), 1u);
}

TEST(Backoff, DelaysDoubleUpToTheMaximum) {
  // Doubling from 100 ms gives 100, 200, 400 and 800 ms; the fifth delay would be 1600 ms and is
  // cut to 1 s, as is the sixth.
  auto r = call({{{end(14)}}}, policy(6, Backoff{100ms, 1s, 0, Rng(1)}));
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 200ms, 400ms, 800ms, 1s, 1s}));
  // The minimum is 2^62 - 1 ns. The first delay is cut to 60 s directly; the second doubles to
  // 2^63 - 2, which still fits a signed 64-bit count, and is then cut too.
  BackoffState huge(Backoff{std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2), 60s, 0, Rng(1)});
  EXPECT_EQ(huge.next_delay(), 60s);
  EXPECT_EQ(huge.next_delay(), 60s);
  // Forty calls take iterations_ past 32, where the factor stays at 2^32 - 1: from 1 ns that is
  // about 4.29 s, cut to 2 s.
  BackoffState many(Backoff{1ns, 2s, 0, Rng(1)});
  std::chrono::nanoseconds last{};
  for (int i = 0; i < 40; ++i) last = many.next_delay();
  EXPECT_EQ(last, 2s);
}

TEST(Backoff, JitterStretchesWithoutPassingTheMaximum) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    BackoffState s(Backoff{1s, 1200ms, 0.5, Rng(seed)});
    const auto d = s.next_delay();
    EXPECT_GE(d, 1s);
    EXPECT_LE(d, 1200ms);
    // Since u stays below 1, the stretch is less than 5 % of 1 s, hence the bound of 1050 ms.
    BackoffState free(Backoff{1s, 60s, 0.05, Rng(seed)});
    const auto e = free.next_delay();
    EXPECT_GE(e, 1s);
    EXPECT_LE(e, 1050ms);
  }
}

// The stretch truncates the seconds and the nanoseconds of the delay apart:
// with Rng(1) the first u is 0.7029218331588505.
TEST(Backoff, JitterTruncatesSecondsAndNanosecondsApart) {
  BackoffState one(Backoff{1500ms, 60s, 1.0, Rng(1)});
  EXPECT_EQ(one.next_delay(), 1500ms + std::chrono::nanoseconds(351460916)) << "0 s + trunc(0.5e9 * u) ns";
  // Here the factor 2u is about 1.4058. The whole second times that truncates to 1 s, and the half
  // second gives 702921833 ns, so the delay is 1.5 s + 1 s + 702921833 ns.
  BackoffState two(Backoff{1500ms, 60s, 2.0, Rng(1)});
  EXPECT_EQ(two.next_delay(), 2500ms + std::chrono::nanoseconds(702921833)) << "trunc(2u) s + trunc(1e9 * u) ns";
}

}  // namespace

namespace {

TEST(PeekTrailers, HoldsWhatItReadAndHandsEveryFrameOn) {
  struct Case {
    const char* what;
    bool at_hand;
    std::vector<rpc::Frame> frames;
    // Trailers means the peek reached the status; Partial means it stopped after a message without
    // one, even when a second message was at hand.
    PeekTrailersBody::Variant variant;
    std::optional<int> peeked;
  } cases[] = {
      {"status without messages", false, {end(14, "x")}, PeekTrailersBody::Variant::Trailers, 14},
      {"a message, the rest not ready", false, {msg("a"), msg("b"), end(0)}, PeekTrailersBody::Variant::Partial, {}},
      {"a message and a second at hand", true, {msg("a"), msg("b"), end(0)}, PeekTrailersBody::Variant::Partial, {}},
      {"a message and its trailers at hand", true, {msg("a"), end(5)}, PeekTrailersBody::Variant::Trailers, 5},
  };
  for (auto& c : cases) {
    std::unique_ptr<rpc::Body> body;
    // FixedBody has its frames at hand, while ChannelLikeBody stands for a stream whose next frame
    // is not ready yet after a message.
    if (c.at_hand) body = std::make_unique<rpc::FixedBody>(c.frames);
    else body = std::make_unique<ChannelLikeBody>(c.frames);
    auto got = run([&]() -> asio::awaitable<std::pair<PeekTrailersBody::Variant, std::vector<std::string>>> {
      rpc::Response response{{}, std::move(body)};
      auto r = co_await peek_trailers(std::move(response));
      auto* p = dynamic_cast<PeekTrailersBody*>(r.body.get());
      // Asked before the first next(), so the code comes from the peek and not from later reading.
      EXPECT_EQ(p->peeked_status() ? std::optional(p->peeked_status()->code) : std::nullopt, c.peeked) << c.what;
      std::vector<std::string> seen;
      for (;;) {
        auto f = co_await r.body->next();
        if (f.is_end()) {
          seen.push_back("end " + std::to_string(f.status.code));
          break;
        }
        seen.push_back(f.message.to_string());
      }
      // The variant is read after the body was drained, so the rows also require that reading does
      // not change it.
      co_return std::pair(p->variant(), seen);
    }());
    EXPECT_EQ(got.first, c.variant) << c.what;
    std::vector<std::string> want;
    // The expected list comes from the row's own frames, so a lost, doubled or reordered frame
    // shows up in the comparison.
    for (const auto& f : c.frames) want.push_back(f.is_end() ? "end " + std::to_string(f.status.code) : f.message.to_string());
    EXPECT_EQ(got.second, want) << c.what;
  }
}

}  // namespace
