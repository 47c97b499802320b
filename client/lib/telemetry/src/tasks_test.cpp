// The observer task against a scripted HTTP chain, the sample step's events,
// and the metrics task's schedule on a short period.

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_core/log.hpp"
#include "ostrel_zurud/telemetry/observer.hpp"
#include "ostrel_zurud/telemetry/poller.hpp"
#include "oz_test/control_plane_doubles.hpp"
#include "test_support.hpp"

namespace ostrel_zurud::zurud_export {
namespace {

using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;
using client_core::log::CaptureSink;
using client_core::log::Event;
using client_core::log::Level;
namespace ccpt = client_core::client_control_plane::testing;

using testing::mp;

const Uuid kWs = *Uuid::parse(ccpt::kWs);
const Uuid kQuery = *Uuid::parse("7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
// Appears in the request bodies as 2026-03-04T05:06:07Z.
const DateTime kTime = DateTime::from_civil(2026, 3, 4, 5, 6, 7);

// Routes the log into a sink of its own for the length of one test. GoogleTest builds a new
// fixture for each test, so events do not carry over from one to the next.
class Captured : public ::testing::Test {
 protected:
  void SetUp() override { client_core::log::set_output(sink_); }
  void TearDown() override { client_core::log::set_output(nullptr); }
  // Matches the whole message text and returns copies in the order the sink holds them.
  std::vector<Event> events(std::string_view message) const {
    std::vector<Event> out;
    for (auto& e : sink_->events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  static std::string field(const Event& e, std::string_view name) {
    for (const auto& f : e.fields)
      if (f.name == name) return f.value;
    // The marker keeps a missing field apart from one that is present but empty.
    return "<none>";
  }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Runs the observer task over the given messages to its end.
void run_observer(SharedClient client, std::vector<ObserverMessage> messages) {
  auto [tx, rx] = ObserverQueue::make(kQueueCapacity);
  // The messages are offered before the observer runs, so there may be no more of them than
  // kQueueCapacity. One too many fails here and does not hang.
  for (auto& m : messages) ASSERT_TRUE(tx.try_send(std::move(m)));
  { auto gone = std::move(tx); }
  // The last sender is already gone, so the observer handles what is queued and then returns. The
  // wrapper exists to give run a coroutine with a result.
  oz_test::run([](SharedClient c, ObserverReceiver r) -> asio::awaitable<int> {
    co_await observer::run(std::move(c), kWs, std::move(r));
    co_return 0;
  }(std::move(client), std::move(rx)));
}

// The order of the messages is the order in which the tests below expect requests and warnings.
// The reply handle goes with the final metrics message, which is the last one.
std::vector<ObserverMessage> one_of_each(std::optional<OneShot::Sender> reply = std::nullopt) {
  std::vector<ObserverMessage> v;
  v.push_back(Started{kQuery, kTime});
  v.push_back(Planned{kQuery, mp(oj::array()), std::nullopt, kTime});
  v.push_back(Failed{kQuery, "boom", kTime});
  v.push_back(Metrics{kQuery, {api_models::NodeMetricsReport{}}, kTime, true, std::move(reply)});
  return v;
}

using ObserverTask = Captured;

TEST_F(ObserverTask, ReportsEachMessageInOrder) {
  ccpt::Rig rig;
  rig.http->set_fallback([](const http_service::Request&) { return oz_test::Answer{204}; });
  run_observer(rig.client, one_of_each());
  const auto reqs = rig.http->requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The started and failed reports append their own suffix to this path, while the plan is sent to
  // the path itself. Plan and metrics share one body shape, in which the part not being sent is
  // null.
  const std::string q = std::string("/api/v1/workspace/") + ccpt::kWs + "/query/" + kQuery.to_string();
  EXPECT_EQ(ccpt::target_of(reqs[0]), q + "/started");
  EXPECT_EQ(reqs[0].body.value_or(""), R"({"timestamp":"2026-03-04T05:06:07Z"})");
  EXPECT_EQ(ccpt::target_of(reqs[1]), q);
  const auto plan = nlohmann::json::parse(reqs[1].body.value_or("{}"));
  EXPECT_EQ(plan["is_final"], false);
  EXPECT_TRUE(plan["metrics"].is_null());
  // An IR plan without nodes still becomes a complete graph document with empty lists. The
  // physical plan was not given at all and is sent as null.
  EXPECT_EQ(plan["plan"]["ir_plan"], nlohmann::json::parse(R"({"edges":[],"nodes":[],"num_roots":0,"title":""})"));
  EXPECT_TRUE(plan["plan"]["phys_plan"].is_null());
  EXPECT_EQ(ccpt::target_of(reqs[2]), q + "/failed");
  const auto metrics = nlohmann::json::parse(reqs[3].body.value_or("{}"));
  EXPECT_EQ(metrics["is_final"], true);
  EXPECT_TRUE(metrics["plan"].is_null());
  EXPECT_EQ(metrics["metrics"].size(), 1u);
  EXPECT_TRUE(events("failed to handle message").empty());
}

TEST_F(ObserverTask, FailedReportsAreLoggedWithTheirTypeAndTheReplyIsStillAnswered) {
  ccpt::Rig rig;
  // Every request gets a 404, so each of the four reports fails, yet the observer has to carry on
  // to the last message.
  rig.http->set_fallback([](const http_service::Request&) { return oz_test::Answer{404, R"({"detail":"no such query"})"}; });
  OneShot shot;
  run_observer(rig.client, one_of_each(shot.sender()));
  // The reply arrives although the metrics report was refused: it tells the poller that the
  // message was handled, not that it was accepted.
  EXPECT_TRUE(oz_test::run(shot.wait()));
  const auto ev = events("failed to handle message");
  ASSERT_EQ(ev.size(), 4u);
  // Listed in the order of one_of_each, since the events are compared by index.
  const std::pair<const char*, const char*> want[] = {{"Started", "failed to register query: "},
                                                      {"Planned", "failed to submit plan: "},
                                                      {"Failed", "failed to mark query failed: "},
                                                      {"Metrics", "failed to submit metrics: "}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ev[i].level, Level::Warn);
    EXPECT_EQ(ev[i].target, kObserverTarget);
    EXPECT_EQ(field(ev[i], "message_type"), want[i].first);
    // Searching backwards from position 0 makes this a test of the prefix. The text after it comes
    // from the client error, of which just the status 404 is checked.
    EXPECT_EQ(field(ev[i], "error").rfind(want[i].second, 0), 0u) << field(ev[i], "error");
    EXPECT_NE(field(ev[i], "error").find("404"), std::string::npos) << field(ev[i], "error");
  }
}

TEST_F(ObserverTask, ASpawnedTaskHandlesWhatWasQueuedAfterItsSendersAreGone) {
  ccpt::Rig rig;
  rig.http->set_fallback([](const http_service::Request&) { return oz_test::Answer{204}; });
  OneShot shot;
  {
    auto [tx, rx] = ObserverQueue::make(kQueueCapacity);
    // Started before anything is queued, so the task may be waiting or running while the messages
    // arrive. The sender dies at the end of the block, perhaps with messages still unhandled.
    observer::spawn(rig.client, kWs, std::move(rx));
    for (auto& m : one_of_each(shot.sender())) EXPECT_FALSE(tx.blocking_send(std::move(m)).has_value());
  }
  // Metrics is the last message and is answered after its report, so the other three requests have
  // been made by the time this wait returns.
  EXPECT_TRUE(oz_test::run(shot.wait()));
  EXPECT_EQ(rig.http->requests().size(), 4u);
}

TEST_F(ObserverTask, AClientThatCouldNotBeBuiltFailsEveryMessageUnderItsOwnPrefix) {
  OneShot shot;
  // Hands over the reason in place of a client. No request can be made, so the error text is known
  // in full and compared as a whole below.
  run_observer(tl::unexpected(std::string("invalid API address")), one_of_each(shot.sender()));
  EXPECT_TRUE(oz_test::run(shot.wait()));
  const auto ev = events("failed to handle message");
  ASSERT_EQ(ev.size(), 4u);
  const std::pair<const char*, const char*> want[] = {{"Started", "failed to register query: invalid API address"},
                                                      {"Planned", "failed to submit plan: invalid API address"},
                                                      {"Failed", "failed to mark query failed: invalid API address"},
                                                      {"Metrics", "failed to submit metrics: invalid API address"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(field(ev[i], "message_type"), want[i].first);
    EXPECT_EQ(field(ev[i], "error"), want[i].second);
  }
}

TEST_F(ObserverTask, UnreadablePlansAreWarnedAndStillSentAsNull) {
  ccpt::Rig rig;
  rig.http->set_fallback([](const http_service::Request&) { return oz_test::Answer{204}; });
  std::vector<ObserverMessage> v;
  // Neither plan of the first message can be read. In the second message the IR plan is readable
  // and the physical plan is an explicit nil.
  v.push_back(Planned{kQuery, "", std::string("\x91"), kTime});
  v.push_back(Planned{kQuery, mp(oj::array()), mp(nullptr), kTime});
  run_observer(rig.client, std::move(v));
  const auto reqs = rig.http->requests();
  // Both updates go out: an unreadable plan costs its own part of the document and not the report.
  ASSERT_EQ(reqs.size(), 2u);
  const auto first = nlohmann::json::parse(reqs[0].body.value_or("{}"));
  EXPECT_TRUE(first["plan"]["ir_plan"].is_null());
  EXPECT_TRUE(first["plan"]["phys_plan"].is_null());
  EXPECT_TRUE(nlohmann::json::parse(reqs[1].body.value_or("{}"))["plan"]["phys_plan"].is_null());
  const auto ir = events("failed to serialize IR plan");
  // The one warning belongs to the first message. Its error names the step that failed and then
  // the reader's own text.
  ASSERT_EQ(ir.size(), 1u);
  EXPECT_EQ(ir[0].target, "ostrel_zurud::zurud_export::client");
  EXPECT_EQ(field(ir[0], "query_id"), kQuery.to_string());
  EXPECT_EQ(field(ir[0], "error"), "failed to parse IR plan: IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(events("failed to serialize physical plan").size(), 1u);  // the nil plan warns nothing
}

using SampleStep = Captured;

FetchSnapshot fixed(std::string bytes) {
  // The closure keeps its own copy of the bytes and returns a fresh one per call, so a snapshot
  // can be fetched any number of times.
  return [bytes] { return tl::expected<std::string, std::string>(bytes); };
}

TEST_F(SampleStep, EachFailureEndsTheSampleWithItsEvent) {
  // One slot is enough for the first good sample and makes the second find the queue full. The
  // receiver is kept but never read, so that the refusal is about room and not about a closed
  // channel.
  auto made = ObserverQueue::make(1);
  auto& tx = made.first;
  // Only node 0 is known, so the default record joins and a record with key 5 does not.
  const PlanNodeKinds kinds = {{0, api_models::PhysNodeKind::Other}};
  const auto one = mp(oj::array({oj::object()}));
  // The samples are periodic ones, is_final being false. A final sample would wait for an answer
  // that nobody here gives.
  auto sample = [&](FetchSnapshot f, std::optional<PlanNodeKinds> k) {
    oz_test::run([](const FetchSnapshot& f, ObserverSender& s, std::optional<PlanNodeKinds> k) -> asio::awaitable<int> {
      co_await sample_metrics(kQuery, f, s, k, false);
      co_return 0;
    }(f, tx, std::move(k)));
  };
  // From here each call gets one step further: fetch, read, join, queue. The order of the last two
  // matters, because the first of them fills the queue for the second.
  sample([] { return tl::expected<std::string, std::string>(tl::unexpect, "TypeError: nope"); }, kinds);
  sample(fixed(""), kinds);
  sample(fixed(mp(oj::array())), kinds);  // nothing, silently
  sample(fixed(one), std::nullopt);
  sample(fixed(mp(oj::array({{{"phys_node_key", 5}}}))), kinds);
  sample(fixed(one), kinds);  // queued
  sample(fixed(one), kinds);  // no room
  EXPECT_EQ(field(events("failed to sample query metrics").at(0), "error"), "TypeError: nope");
  EXPECT_EQ(field(events("failed to deserialize query metrics").at(0), "error"), "IO error while reading marker: failed to fill whole buffer");
  const auto no_plan = events("cannot deserialize metrics correctly without phys plan");
  ASSERT_EQ(no_plan.size(), 1u);
  EXPECT_EQ(no_plan[0].level, Level::Debug);
  EXPECT_EQ(events(kUnknownNode).size(), 1u);
  const auto submit = events("failed to submit query metrics");
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(field(submit[0], "error"), "no available capacity");
  // Seven samples leave five events, since the empty snapshot and the queued sample log nothing.
  EXPECT_EQ(sink_->events().size(), 5u);
  { auto gone = std::move(made.second); }
  // With the receiver destroyed the same message is logged again, now with the other error. It is
  // the second such event, hence index 1.
  sample(fixed(one), kinds);
  EXPECT_EQ(field(events("failed to submit query metrics").at(1), "error"), "channel closed");
}

// The metrics task over a consumer that records each message and answers it.
struct PollRig {
  using Clock = std::chrono::steady_clock;
  // Guards the two vectors while the task and the consumer write them on runtime threads. The
  // tests read them without it, but after waiting for both to finish.
  std::mutex mu;
  std::vector<Clock::time_point> fetches;
  std::vector<bool> finals;  // of the messages received
  // A promise can be set once, so a rig serves a single consumer.
  std::promise<void> consumer_done;

  // Starts a consumer that ends when the poller's sender is gone. It works on the rig by
  // reference, so the rig must stay alive until consumer_done is set.
  void consume(ObserverReceiver rx) {
    asio::co_spawn(client_core::runtime::runtime().executor(),
                   [](PollRig& self, ObserverReceiver r) -> asio::awaitable<void> {
                     while (auto m = co_await r.async_recv()) {
                       auto& x = std::get<Metrics>(*m);
                       {
                         std::lock_guard lock(self.mu);
                         self.finals.push_back(x.is_final);
                       }
                       // Only the final sample carries a reply handle, and the poller does not end
                       // before it is answered or dropped.
                       if (x.reply) x.reply->answer();
                     }
                     self.consumer_done.set_value();
                   }(*this, std::move(rx)),
                   asio::detached);
  }
  // Fetches a one-record snapshot after `before` ran.
  FetchSnapshot fetch(std::function<void(std::size_t)> before = {}) {
    // The number n counts the fetches from 0. The lock is released before the hook runs, so the
    // hook may block without holding up the consumer, which takes the same mutex.
    return [this, before] {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        n = fetches.size();
        fetches.push_back(Clock::now());
      }
      if (before) before(n);
      // The single record is an empty object and so has key 0, the node that the maps in these
      // tests contain.
      return tl::expected<std::string, std::string>(mp(oj::array({oj::object()})));
    };
  }
  // Runs one task to its end: `drive` decides when to cancel.
  void run(Clock::duration period, FetchSnapshot f, const std::function<void(CancelToken&)>& drive) {
    auto [tx, rx] = ObserverQueue::make(kQueueCapacity);
    consume(std::move(rx));
    CancelToken token;
    // The task gets a copy of the token, and the one kept here still reaches it: drive cancels
    // through that.
    auto handle = spawn_poller(period, token, std::move(f), std::move(tx), kQuery,
                               PlanNodeKinds{{0, api_models::PhysNodeKind::Other}});
    drive(token);
    // Without a cancellation from drive this never returns. Afterwards the task's sender is gone,
    // and the consumer can run to its end.
    handle.wait();
    consumer_done.get_future().wait();
  }
};

TEST(MetricsTask, CancelBeforeTheFirstTickGivesOneFinalSample) {
  PollRig rig;
  // With a period of an hour the test can pass quickly only if the cancellation wakes the timer or
  // is seen before the wait. No tick was reached, so the one sample is the final one.
  rig.run(1h, rig.fetch(), [](CancelToken& t) { t.cancel(); });
  EXPECT_EQ(rig.fetches.size(), 1u);
  EXPECT_EQ(rig.finals, std::vector<bool>{true});
}

TEST(MetricsTask, FirstTickTakesNoSampleAndALateSampleIsFollowedByTheOverdueTicks) {
  // The ticks stay on the grid of the task's start: the ticks at 2P and 3P,
  // due before the late sample's end (at 3.4P at the earliest), come at once
  // after it. A grid that moved with the late sample (the next tick a period
  // after its end) or that skipped what was due (the next at 4P and 5P)
  // would take the second of them a whole period after that end or later:
  // the upper bounds count from that end, where a loaded machine's delay of
  // the ticks before it (which only makes more of them due) does not reach,
  // and leave that machine a whole period for the two samples.
  constexpr auto P = 250ms;
  PollRig rig;
  std::promise<void> four;
  PollRig::Clock::time_point late_end{};
  const auto start = PollRig::Clock::now();
  rig.run(P,
          rig.fetch([&](std::size_t n) {
            if (n == 0) {
              // This lasts 600 ms. The first tick is due at 250 ms, so the sample ends at 850 ms
              // or later, when the ticks for 500 and 750 ms are already overdue.
              std::this_thread::sleep_for(P * 12 / 5);  // the host is slow once
              late_end = PollRig::Clock::now();
            }
            // The fourth fetch is the first one back on the grid and allows the cancellation. More
            // ticks may pass before the task sees it, so the checks ask for at least five fetches,
            // the final one included.
            if (n == 3) four.set_value();
          }),
          [&](CancelToken& t) {
            four.get_future().wait();
            t.cancel();
          });
  ASSERT_GE(rig.fetches.size(), 5u);
  EXPECT_GE(rig.fetches[0] - start, P);       // none at the start
  EXPECT_LT(rig.fetches[1] - late_end, P);    // the overdue ticks, at once
  EXPECT_LT(rig.fetches[2] - late_end, P);
  // The fourth sample belongs to the tick at 4P, or 1000 ms after the start, and cannot come
  // earlier.
  EXPECT_GE(rig.fetches[3] - start, 4 * P);  // then back on the grid
  EXPECT_EQ(rig.finals.back(), true);
  EXPECT_EQ(std::count(rig.finals.begin(), rig.finals.end(), true), 1);
}

TEST(MetricsTask, CancelDuringASampleLetsItEndThenTakesTheFinal) {
  PollRig rig;
  // The two promises place the cancellation inside the first sample: the fetch reports that it has
  // begun and then blocks until the token is cancelled.
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  rig.run(20ms,
          rig.fetch([&](std::size_t n) {
            if (n == 0) {
              inside.set_value();
              released.wait();
            }
          }),
          [&](CancelToken& t) {
            inside.get_future().wait();
            // Cancelling before the release means that the task finds the token cancelled as soon
            // as the sample ends. No second tick can slip in, which is why exactly two fetches are
            // expected.
            t.cancel();
            release.set_value();
          });
  EXPECT_EQ(rig.fetches.size(), 2u);
  EXPECT_EQ(rig.finals, (std::vector<bool>{false, true}));
}

using PollerClose = Captured;

// The host's collector releases the poller inside a snapshot call, on the
// task's own worker.
TEST_F(PollerClose, OnARuntimeWorkerItCancelsAndReturnsWithoutWaiting) {
  PollRig rig;
  auto [tx, rx] = ObserverQueue::make(kQueueCapacity);
  rig.consume(std::move(rx));
  // The state starts open and without a task, because the task can only be created once its token
  // exists.
  PollerState poller{CancelToken{}, std::nullopt, kQuery, false};
  std::promise<void> placed, returned;
  auto placed_f = placed.get_future().share();
  // The first fetch waits until the handle has been placed in the state. Otherwise finish_query
  // could find no task there and the case under test would not occur. The final fetch passes
  // through untouched.
  auto fetch = rig.fetch([&](std::size_t n) {
    if (n != 0) return;
    placed_f.wait();
    finish_query(poller);
    returned.set_value();
  });
  // The test keeps its own handle, since finish_query takes the one in the state away.
  const auto task = spawn_poller(20ms, poller.cancel_token, std::move(fetch), std::move(tx), kQuery,
                                 PlanNodeKinds{{0, api_models::PhysNodeKind::Other}});
  poller.task = task;
  placed.set_value();
  // A wait for the task there would never return: bounded, to fail rather than hang.
  ASSERT_EQ(returned.get_future().wait_for(30s), std::future_status::ready);
  // Waiting is fine here because the test's own thread does not drive the runtime. The final
  // sample is still taken, although the close did not wait for it.
  task.wait();
  rig.consumer_done.get_future().wait();
  EXPECT_TRUE(poller.closed);
  EXPECT_FALSE(poller.task);
  EXPECT_EQ(rig.finals, (std::vector<bool>{false, true}));  // the sample it ran in, then the final one
  ASSERT_EQ(events("close guard called, finishing query").size(), 1u);
  EXPECT_EQ(field(events("close guard called, finishing query")[0], "query_id"), kQuery.to_string());
  const auto skipped = events("poller released on a runtime thread; not waiting for its final sample");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, Level::Debug);
  EXPECT_EQ(skipped[0].target, kMetricsTarget);
  finish_query(poller);  // closed once: nothing more
  EXPECT_EQ(events("close guard called, finishing query").size(), 1u);
}

}  // namespace
}  // namespace ostrel_zurud::zurud_export
