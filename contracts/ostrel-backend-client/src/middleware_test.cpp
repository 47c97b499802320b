/*
 * Drives the retry layer against a fake service that gives queued answers, and checks how many
 * attempts go out, how long the pauses between them are and what the caller gets in the end. A
 * test queues answers or failures, sends a request through a fresh layer and then looks at the
 * requests the fake received. Where only the decisions matter, an injected sleeper records each
 * pause and ends it at once; where cancellation or timing matters, the real timer runs. No test
 * here may call stop_retrying(): the stop lasts for the whole process, and the tests after it
 * would get one attempt each.
 */
#include "ostrel_backend_client/middleware.hpp"

#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <future>
#include <set>

#include "http_service/otel_middleware.hpp"

#include "log_env/log.hpp"
#include "oz_test/fake_http_service.hpp"
#include "oz_test/test_io.hpp"
#include "oz_test/wait_log.hpp"

namespace ostrel_backend_client::middleware {
namespace {

using http_service::FailureClass;
using http_service::Method;
using oz_test::Answer;
using oz_test::failure;
using oz_test::FakeHttpService;

// The sleeper writes under the lock from the thread that runs the layer; the tests read waits once
// the outcome is in, when no further pause can be asked for.
struct Recorded {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
};

// A config whose pauses take no time. The sleeper's true tells the layer that the pause ran its
// length, so it goes on to the next attempt; false would end the request as cancelled. The
// coroutine reaches rec through the lambda object, so the sleeper must outlive each pause, which
// the layer's own copy of the config sees to.
RetryConfig recording_config(std::shared_ptr<Recorded> rec) {
  RetryConfig c;
  c.sleeper = [rec](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    {
      std::lock_guard lock(rec->mu);
      rec->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    co_return true;
  };
  return c;
}

// The lambda captures nothing and takes both values as parameters, because parameters are kept in
// the coroutine's frame: the service stays alive until its send has ended.
http_service::Outcome run(std::shared_ptr<http_service::HttpService> s, http_service::Request r) {
  auto work = [](std::shared_ptr<http_service::HttpService> s, http_service::Request r) -> asio::awaitable<http_service::Outcome> {
    co_return co_await s->send(std::move(r));
  };
  return oz_test::run(work(std::move(s), std::move(r)));
}

using std::chrono::milliseconds;
using Steps = std::vector<tl::expected<std::uint16_t, http_service::ChainError>>;

// Each row scripts the fake and states what must follow. In "five 429" the pauses are the delay
// times the attempts so far, 1000 to 4000 ms; the fifth answer uses up the retries and is returned
// as it is, with the 200 behind it never asked for.
TEST(RetryMiddleware, AttemptsAndWaitsFollowTheOutcomes) {
  struct Case {
    std::string name;
    Method method;
    // A value is the status of an answer, an error a failure of the transport. Steps beyond the
    // expected attempts are there on purpose: a retry too many would find a 200 and change the
    // result.
    Steps steps;
    std::size_t attempts;
    std::vector<milliseconds> waits;
    std::optional<std::uint16_t> status;  // none: the last failure is the result
  };
  // Whether the request had been sent counts only for a timed-out POST, which the service may
  // already have acted on.
  auto fail = [](FailureClass c, bool sent = false) { return tl::unexpected(failure(c, sent)); };
  const std::vector<Case> cases = {
      {"429 429 200", Method::Get, {429, 429, 200}, 3, {milliseconds(1000), milliseconds(2000)}, 200},
      {"five 429", Method::Get, {429, 429, 429, 429, 429, 200}, 5,
       {milliseconds(1000), milliseconds(2000), milliseconds(3000), milliseconds(4000)}, 429},
      {"503 is final", Method::Get, {503, 200}, 1, {}, 503},
      {"500 is final", Method::Post, {500}, 1, {}, 500},
      {"connection refused throughout", Method::Get,
       {fail(FailureClass::Connect), fail(FailureClass::Connect), fail(FailureClass::Connect),
        fail(FailureClass::Connect), fail(FailureClass::Connect), 200},
       5, {milliseconds(1000), milliseconds(2000), milliseconds(3000), milliseconds(4000)}, std::nullopt},
      {"connection refused then 200 for a POST", Method::Post, {fail(FailureClass::Connect), 200}, 2,
       {milliseconds(1000)}, 200},
      {"GET time-out is retried", Method::Get, {fail(FailureClass::Timeout, true), 200}, 2, {milliseconds(1000)}, 200},
      {"POST time-out before sending is retried", Method::Post, {fail(FailureClass::Timeout, false), 200}, 2,
       {milliseconds(1000)}, 200},
      {"POST time-out after sending is sent once", Method::Post, {fail(FailureClass::Timeout, true), 200}, 1, {},
       std::nullopt},
      {"other transport errors are final", Method::Get, {fail(FailureClass::Other, true), 200}, 1, {}, std::nullopt},
      {"429 on a POST is retried", Method::Post, {429, 201}, 2, {milliseconds(1000)}, 201},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeHttpService>();
    for (const auto& s : c.steps) {
      // The 429s carry a body, so the layer also goes through reading it during the pause.
      if (s)
        fake->push(Answer{*s, "body"});
      else
        fake->push_failure(s.error());
    }
    auto rec = std::make_shared<Recorded>();
    auto mw = std::make_shared<RetryMiddleware>(fake, recording_config(rec));
    http_service::Request r;
    r.method = c.method;
    r.url = "https://x.test/api/v1/thing";
    r.body = c.method == Method::Post ? std::optional<std::string>("{}") : std::nullopt;
    auto out = run(mw, r);
    EXPECT_EQ(fake->requests().size(), c.attempts) << c.name;
    EXPECT_EQ(rec->waits, c.waits) << c.name;
    if (c.status) {
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(out->status, *c.status) << c.name;
    } else {
      // Only the absence of an answer is checked here, not which failure came back.
      ASSERT_FALSE(out) << c.name;
    }
    // Every attempt is a full copy of the request.
    for (const auto& sent : fake->requests()) {
      EXPECT_EQ(sent.url, r.url) << c.name;
      EXPECT_EQ(sent.body, r.body) << c.name;
    }
  }
}

// The default delay of one second is multiplied by the attempts made, giving 1, 2, 3 and 4. The
// fifth 429 is returned before the log line is reached, so five answers leave four messages.
TEST(RetryMiddleware, LogsEachWaitInWholeSeconds) {
  auto sink = std::make_shared<log_env::log::CaptureSink>(log_env::log::Level::Debug);
  log_env::log::set_output(sink);
  auto fake = std::make_shared<FakeHttpService>();
  for (int i = 0; i < 5; ++i) fake->push(Answer{429});
  auto rec = std::make_shared<Recorded>();
  auto mw = std::make_shared<RetryMiddleware>(fake, recording_config(rec));
  http_service::Request r;
  r.url = "https://x.test/";
  run(mw, r);
  log_env::log::set_output(nullptr);
  std::vector<std::string> messages;
  // Other code may log to the same sink while it is set, so only the layer's own target counts.
  for (const auto& e : sink->events())
    if (e.target == "ostrel_backend_client::middleware") messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"retrying in 1 second(s)", "retrying in 2 second(s)",
                                                "retrying in 3 second(s)", "retrying in 4 second(s)"}));
}

// Each attempt sends a copy of the request, which a streaming body does not allow, so send()
// refuses before its loop. The error is a GeneralError and not an HttpClientError, which makes it
// final for should_retry() whatever the method: a second retry layer outside this one would not
// repeat it.
TEST(RetryMiddleware, AStreamingBodyIsRefusedBeforeAnyAttempt) {
  auto fake = std::make_shared<FakeHttpService>();
  auto mw = std::make_shared<RetryMiddleware>(fake);
  http_service::Request r;
  r.url = "https://x.test/";
  r.streaming_body = true;
  auto out = run(mw, r);
  ASSERT_FALSE(out);
  EXPECT_TRUE(fake->requests().empty());
  const auto* general = std::get_if<http_service::GeneralError>(&out.error().value.value);
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->message, "Request object is not cloneable. Are you passing a streaming body?");
  EXPECT_FALSE(should_retry(out, Method::Get));
}

// A cancelled pause comes back from the sleeper as not having run its length. As retrying has not
// been stopped, the layer then returns its cancellation error instead of the 429.
TEST(RetryMiddleware, CancellingDuringTheWaitSendsNothingMore) {
  auto fake = std::make_shared<FakeHttpService>();
  for (int i = 0; i < 5; ++i) fake->push(Answer{429});
  RetryConfig config;
  config.delay = milliseconds(10'000);  // the real timer: only the cancellation ends the wait
  auto waits = std::make_shared<oz_test::WaitLog>();
  // The default sleeper is wrapped, not replaced: the log tells the test that the pause has begun,
  // and the timer still does the waiting.
  config.sleeper = oz_test::recorded(waits, config.sleeper);
  auto mw = std::make_shared<RetryMiddleware>(fake, config);
  http_service::Request r;
  r.url = "https://x.test/";

  auto& io = oz_test::test_io();
  auto strand = asio::make_strand(io);
  asio::cancellation_signal cancel;
  std::promise<http_service::Outcome> done;
  asio::co_spawn(strand, mw->send(r), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, http_service::Outcome o) {
                   done.set_value(std::move(o));
                 }));
  // The timer starts in the same step of the strand as the wait is recorded,
  // so the cancellation posted after it finds the layer waiting.
  while (waits->waits().empty()) std::this_thread::sleep_for(milliseconds(5));
  // A cancellation signal is not thread-safe, so it is emitted on the strand the request runs on
  // and not from the test's thread.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
  auto fut = done.get_future();
  // The bound is shorter than the 10 s pause, so a layer that slept on through the cancellation
  // fails here.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // The layer has ended: what it sent is all it will send.
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(waits->waits(), std::vector<milliseconds>{milliseconds(10'000)});
}

// A 429 whose body does not come: what the layer makes of that body holds
// neither the next attempt up nor a cancellation.
TEST(RetryMiddleware, ABodyThatNeverComesHoldsNothingUp) {
  {
    // The read never ends by itself. When the 50 ms pause is over, the layer cancels the read,
    // puts a failed body in its place and sends the second attempt, which gets the 200.
    auto fake = std::make_shared<FakeHttpService>();
    fake->push(Answer{.status = 429, .body_hangs = true});
    fake->push(Answer{200});
    RetryConfig config;
    config.delay = milliseconds(50);
    auto mw = std::make_shared<RetryMiddleware>(fake, config);
    http_service::Request r;
    r.url = "https://x.test/";
    // The thread uses mw and r by reference. The future is declared after them and waits for its
    // thread when destroyed, so both outlive it.
    auto out = std::async(std::launch::async, [&] { return run(mw, r); });
    ASSERT_EQ(out.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto o = out.get();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 200);
    EXPECT_EQ(fake->requests().size(), 2u);
  }
  {
    auto fake = std::make_shared<FakeHttpService>();
    fake->push(Answer{.status = 429, .body_hangs = true});
    RetryConfig config;
    config.delay = milliseconds(10'000);
    auto waits = std::make_shared<oz_test::WaitLog>();
    config.sleeper = oz_test::recorded(waits, config.sleeper);
    auto mw = std::make_shared<RetryMiddleware>(fake, config);
    http_service::Request r;
    r.url = "https://x.test/";
    auto strand = asio::make_strand(oz_test::test_io());
    asio::cancellation_signal cancel;
    // The promise is shared with the completion handler, so the handler can still set it if the
    // test has returned early.
    auto done = std::make_shared<std::promise<http_service::Outcome>>();
    asio::co_spawn(strand, mw->send(r),
                   asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr, http_service::Outcome o) {
                     done->set_value(std::move(o));
                   }));
    // Cancelled while the layer waits on the body, or in the pause after it.
    while (fake->body_reads() == 0 && waits->waits().empty()) std::this_thread::sleep_for(milliseconds(5));
    // Gives the layer time to have both the read and the pause under way before the cancellation,
    // whichever of them was seen first.
    std::this_thread::sleep_for(milliseconds(20));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
    auto fut = done->get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto o = fut.get();
    ASSERT_FALSE(o);
    // The text shows that the caller gets the layer's cancellation error, not the failure of the
    // abandoned body.
    EXPECT_NE(o.error().text().find("the request was cancelled"), std::string::npos) << o.error().text();
    EXPECT_EQ(fake->requests().size(), 1u);
  }
}

// The body of an answer about to be retried is read during the pause, not
// before it: the next attempt goes out when the pause ends, whatever the
// body does meanwhile. The injected pause ends at once here, while the
// delay is far longer than the test: any wait of the layer's own shows.
TEST(RetryMiddleware, TheNextAttemptGoesOutWhenThePauseEndsWhateverTheBody) {
  struct Case {
    std::string name;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"a body that comes", Answer{429, R"({"message": "slow down"})"}},
      {"a body that never comes", Answer{.status = 429, .body_hangs = true}},
      {"a body whose read fails", Answer{.status = 429, .body_error = "connection reset by peer"}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeHttpService>();
    // Four retried answers and the 200 make five attempts, the most the default config allows, so
    // a body that cost a retry or held one up would show.
    for (int i = 0; i < 4; ++i) fake->push(c.answer);
    fake->push(Answer{200});
    auto rec = std::make_shared<Recorded>();
    RetryConfig config = recording_config(rec);
    config.delay = milliseconds(3'600'000);
    auto mw = std::make_shared<RetryMiddleware>(fake, config);
    http_service::Request r;
    r.url = "https://x.test/";
    auto done = std::make_shared<std::promise<http_service::Outcome>>();
    // send() runs as a member of the layer, so the handler holds mw to keep it alive until the
    // coroutine is done.
    asio::co_spawn(asio::make_strand(oz_test::test_io()), mw->send(r),
                   [mw, done](std::exception_ptr, http_service::Outcome o) { done->set_value(std::move(o)); });
    auto fut = done->get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto o = fut.get();
    ASSERT_TRUE(o) << c.name;
    EXPECT_EQ(o->status, 200) << c.name;
    EXPECT_EQ(fake->requests().size(), 5u) << c.name;
    // One hour times 1, 2, 3 and 4: what the layer asked for, though none of it was waited.
    EXPECT_EQ(rec->waits, (std::vector<milliseconds>{milliseconds(3'600'000), milliseconds(7'200'000),
                                                     milliseconds(10'800'000), milliseconds(14'400'000)}))
        << c.name;
  }
}

// Stamps each request as it passes on to the next service.
class Stamped : public http_service::HttpService {
 public:
  explicit Stamped(std::shared_ptr<http_service::HttpService> next) : next_(std::move(next)) {}
  // The time is taken before the request is passed on, so a gap runs from the start of one attempt
  // to the start of the next. The lock is released before the co_await, since a coroutine may
  // resume on another thread and a mutex must be unlocked by the thread that locked it.
  asio::awaitable<http_service::Outcome> send(http_service::Request request) override {
    {
      std::lock_guard lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
    }
    co_return co_await next_->send(std::move(request));
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::shared_ptr<http_service::HttpService> next_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// With the real pause: 429s whose bodies stall are sent again delay x
// attempts after the attempt before, the body's read inside that pause.
TEST(RetryMiddleware, StalledBodiesLeaveThePausesTheirLength) {
  // The pauses due are 400, 800 and 1200 ms, 2.4 s in all, well inside the 20 s bound.
  constexpr milliseconds kDelay(400);
  auto fake = std::make_shared<FakeHttpService>();
  for (int i = 0; i < 3; ++i) fake->push(Answer{.status = 429, .body_hangs = true});
  fake->push(Answer{200});
  auto stamped = std::make_shared<Stamped>(fake);
  RetryConfig config;
  config.delay = kDelay;
  auto mw = std::make_shared<RetryMiddleware>(stamped, config);
  http_service::Request r;
  r.url = "https://x.test/";
  auto out = std::async(std::launch::async, [&] { return run(mw, r); });
  ASSERT_EQ(out.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto o = out.get();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 200);
  const auto times = stamped->times();
  ASSERT_EQ(times.size(), 4u);
  // times[k] is attempt k + 1, sent after k attempts, so the pause before it is k delays.
  for (std::size_t k = 1; k < times.size(); ++k) {
    const auto gap = std::chrono::duration_cast<milliseconds>(times[k] - times[k - 1]);
    const milliseconds due = kDelay * static_cast<int>(k);
    // A timer never ends early; the bound above leaves room for a busy machine.
    EXPECT_GE(gap, due - milliseconds(5)) << "attempt " << k + 1;
    // The margin is less than one delay, so a pause that was a whole step too long would fail.
    EXPECT_LT(gap, due + milliseconds(300)) << "attempt " << k + 1;
  }
}

TEST(RetryMiddleware, EachAttemptIsASiblingSpanUnderTheCallersSpan) {
  auto sink = std::make_shared<http_service::CaptureSpanSink>();
  http_service::set_span_sink(sink);
  auto fake = std::make_shared<FakeHttpService>();
  fake->push(Answer{429});
  fake->push(Answer{429});
  fake->push(Answer{200});
  // The tracing layer sits inside the retry layer and so sees each attempt as a request of its
  // own; placed outside, it would make one span for all three.
  auto otel = std::make_shared<http_service::OtelMiddleware>(fake);
  auto rec = std::make_shared<Recorded>();
  auto mw = std::make_shared<RetryMiddleware>(otel, recording_config(rec));
  http_service::Request r;
  r.url = "https://x.test/a";
  // OpenTelemetry takes an all-zero trace or span id as invalid, so one byte of each is set.
  r.parent_span.trace_id[0] = 1;
  r.parent_span.span_id[0] = 2;
  ASSERT_TRUE(run(mw, r));
  http_service::set_span_sink(nullptr);
  auto spans = sink->spans();
  ASSERT_EQ(spans.size(), 3u);
  std::set<std::string> ids;
  for (const auto& s : spans) {
    // The parent is the caller's span for each attempt, not the span of the attempt before: the
    // retries are siblings, not a chain.
    EXPECT_EQ(s.parent.span_id, r.parent_span.span_id);
    EXPECT_EQ(s.context.trace_id, r.parent_span.trace_id);
    ids.insert(s.context.span_id_hex());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(*spans[0].field("http.response.status_code"), std::optional<std::string>("429"));
  EXPECT_EQ(*spans[2].field("http.response.status_code"), std::optional<std::string>("200"));
}

}  // namespace
}  // namespace ostrel_backend_client::middleware
