// The retry layer once the process's exit has begun. Stopping the retries is
// for good, so these cases have a test program of their own: each runs
// after the stop, or makes it.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "contract_utils/retry.hpp"
#include "ostrel_backend_client/middleware.hpp"
#include "oz_test/fake_http_service.hpp"
#include "oz_test/in_child.hpp"
#include "oz_test/test_io.hpp"
#include "oz_test/wait_log.hpp"

namespace ostrel_backend_client::middleware {
namespace {

using http_service::FailureClass;
using oz_test::Answer;
using oz_test::FakeHttpService;
using std::chrono::milliseconds;

// A layer with the real timer and waits far longer than any test: only the
// stop can end one.
std::shared_ptr<RetryMiddleware> layer(std::shared_ptr<FakeHttpService> fake, std::shared_ptr<oz_test::WaitLog> waits) {
  RetryConfig config;
  config.delay = milliseconds(3'600'000);
  config.sleeper = oz_test::recorded(std::move(waits), config.sleeper);
  return std::make_shared<RetryMiddleware>(std::move(fake), config);
}

std::future<http_service::Outcome> start(std::shared_ptr<RetryMiddleware> mw) {
  auto done = std::make_shared<std::promise<http_service::Outcome>>();
  http_service::Request r;
  r.method = http_service::Method::Post;
  r.url = "https://x.test/api/v1/report";
  asio::co_spawn(asio::make_strand(oz_test::test_io()), mw->send(r),
                 [mw, done](std::exception_ptr, http_service::Outcome o) { done->set_value(std::move(o)); });
  return done->get_future();
}

// One case of each kind of retried outcome: the pause after it ends at once
// when the exit begins, with that attempt as the outcome.
TEST(RetryMiddlewareAtExit, APauseInProgressEndsWithTheAttemptBeforeIt) {
  struct Case {
    std::shared_ptr<FakeHttpService> fake = std::make_shared<FakeHttpService>();
    std::shared_ptr<oz_test::WaitLog> waits = std::make_shared<oz_test::WaitLog>();
    std::future<http_service::Outcome> out;
    bool pausing() const { return !waits->waits().empty(); }
    // The 429 it ended with, and what its body's read gives.
    tl::expected<std::string, http_service::HttpClientError> body_of_429() {
      auto o = out.get();
      EXPECT_TRUE(o);
      if (!o) return tl::unexpected(http_service::HttpClientError{});
      EXPECT_EQ(o->status, 429);
      return oz_test::run(o->body->read_all());
    }
  };
  Case refused, limited, broken, stalled, late;
  refused.fake->push_failure(oz_test::failure(FailureClass::Connect));
  limited.fake->push(Answer{429, R"({"message": "slow down", "errors": {}})"});
  broken.fake->push(Answer{.status = 429, .body_error = "connection reset by peer"});
  stalled.fake->push(Answer{.status = 429, .body_hangs = true});
  // Its message comes just after the stop: it is still the caller's.
  late.fake->push(Answer{.status = 429, .body = R"({"message": "a moment, please", "errors": {}})",
                         .body_delay = milliseconds(50)});
  Case* cases[] = {&refused, &limited, &broken, &stalled, &late};
  for (Case* c : cases) c->out = start(layer(c->fake, c->waits));
  for (Case* c : cases)
    while (!c->pausing()) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_FALSE(contract_utils::retry::retrying_stopped());

  contract_utils::retry::stop_retrying();
  for (Case* c : cases) ASSERT_EQ(c->out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = refused.out.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, FailureClass::Connect);
  EXPECT_EQ(r.error().text(), oz_test::failure(FailureClass::Connect).text());
  // The answer is the caller's as one attempt would have left it: the
  // service's message, or the failure of its body.
  auto body = limited.body_of_429();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"message": "slow down", "errors": {}})");
  auto broken_body = broken.body_of_429();
  ASSERT_FALSE(broken_body);
  EXPECT_EQ(broken_body.error().kind, http_service::HttpClientError::Kind::Body);
  EXPECT_EQ(broken_body.error().cause, "connection reset by peer");
  // A body that had not come: the caller's failure says which answer it was.
  auto stalled_body = stalled.body_of_429();
  ASSERT_FALSE(stalled_body);
  EXPECT_EQ(stalled_body.error().kind, http_service::HttpClientError::Kind::Body);
  EXPECT_NE(stalled_body.error().text().find("429 Too Many Requests"), std::string::npos)
      << stalled_body.error().text();
  auto late_body = late.body_of_429();
  ASSERT_TRUE(late_body) << late_body.error().text();
  EXPECT_EQ(*late_body, R"({"message": "a moment, please", "errors": {}})");
  for (Case* c : cases) EXPECT_EQ(c->fake->requests().size(), 1u);

  // From then on a request gets one attempt, and no pause.
  auto again = std::make_shared<FakeHttpService>();
  again->push(Answer{429});
  again->push(Answer{200});
  auto waits = std::make_shared<oz_test::WaitLog>();
  auto out = start(layer(again, waits));
  ASSERT_EQ(out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = out.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(again->requests().size(), 1u);
  EXPECT_TRUE(waits->waits().empty());
  // A pause asked for after the stop does not wait.
  EXPECT_FALSE(oz_test::run(contract_utils::retry::stoppable_sleep_for(std::chrono::hours(1))));
}

// What a child forked after the stop finds, as bits of its exit status:
// retrying stopped (1), a 429 then 200 not answered 200 (2) or not in two
// attempts (4) with one pause between (8), its own stop not ending its own
// pause in progress (16). The child has none of test_io()'s threads: its
// work runs here, on an io_context of its own.
int what_a_forked_child_finds() {
  int found = 0;
  if (contract_utils::retry::retrying_stopped()) found |= 1;
  http_service::Request r;
  r.url = "https://x.test/api/v1/report";
  {
    asio::io_context io;
    auto fake = std::make_shared<FakeHttpService>();
    fake->push(Answer{429});
    fake->push(Answer{200});
    RetryConfig config;
    config.delay = milliseconds(20);
    auto waits = std::make_shared<oz_test::WaitLog>();
    config.sleeper = oz_test::recorded(waits, config.sleeper);
    RetryMiddleware mw(fake, config);
    std::optional<http_service::Outcome> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await mw.send(r); }, asio::detached);
    io.run();
    if (!out || !*out || (*out)->status != 200) found |= 2;
    if (fake->requests().size() != 2) found |= 4;
    if (waits->waits() != std::vector<milliseconds>{milliseconds(20)}) found |= 8;
  }
  {
    asio::io_context io;
    auto fake = std::make_shared<FakeHttpService>();
    fake->push(Answer{429});
    auto mw = std::make_shared<RetryMiddleware>(fake, RetryConfig{.delay = milliseconds(3'600'000)});
    std::optional<http_service::Outcome> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await mw->send(r); }, asio::detached);
    asio::steady_timer later(io, milliseconds(50));
    later.async_wait([](std::error_code) { contract_utils::retry::stop_retrying(); });
    const auto began = std::chrono::steady_clock::now();
    io.run_for(std::chrono::seconds(10));
    if (!out || std::chrono::steady_clock::now() - began > std::chrono::seconds(5)) found |= 16;
  }
  return found;
}

// The stop belongs to the process whose exit began: a child forked after it
// (from an exit function, say) starts without it, pauses and retries as any
// process does, and has a stop of its own for its own exit.
TEST(RetryMiddlewareAtExit, AChildForkedAfterTheStopStartsWithoutIt) {
  contract_utils::retry::stop_retrying();
  EXPECT_EQ(oz_test::in_child(what_a_forked_child_finds), oz_test::Exited{0})
      << "what the child found (bits, see what_a_forked_child_finds)";
  EXPECT_TRUE(contract_utils::retry::retrying_stopped());
}

}  // namespace
}  // namespace ostrel_backend_client::middleware
