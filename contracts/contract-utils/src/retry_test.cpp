#include "contract_utils/retry.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "oz_test/in_child.hpp"
#include "process_life/process_life.hpp"

namespace {

using namespace std::chrono_literals;
using contract_utils::retry::Backoff;
using contract_utils::retry::Duration;
using contract_utils::retry::retry_with_deadline;
using Clock = std::chrono::steady_clock;

TEST(Backoff, DelaysGrowToTheCap) {
  const Backoff connect{1s, 2.0, 5s};
  const Backoff plans{50ms, 2.0, 250ms};
  struct Case {
    const Backoff& b;
    std::optional<Duration> previous;
    Duration expected;
  };
  const Case cases[] = {
      {connect, std::nullopt, 1s}, {connect, 1s, 2s},     {connect, 4s, 5s},       {connect, 3s, 5s},
      {connect, 5s, 5s},           {plans, 50ms, 100ms}, {plans, 200ms, 250ms},   {plans, std::nullopt, 50ms},
  };
  for (const auto& c : cases) EXPECT_EQ(c.b.next_delay(c.previous), c.expected);
  const Backoff uncapped{1s, 1.5, std::nullopt};
  EXPECT_EQ(uncapped.next_delay(Duration(7)), Duration(11));  // 10.5 ns to the nearest
  EXPECT_EQ(uncapped.next_delay(100s), 150s);
}

// A clock that only the sleeps (and slow attempts) move.
struct FakeTime {
  Clock::time_point t{};
  std::vector<Duration> attempts;  // offsets from the start
  std::vector<std::pair<std::string, Duration>> reports;
};

using R = tl::expected<int, std::string>;

R run(FakeTime& ft, int succeed_on, Duration attempt_cost = 0s, int final_on = -1) {
  asio::io_context io;
  std::optional<R> out;
  const auto origin = ft.t;
  auto attempt = [&]() -> asio::awaitable<R> {
    ft.attempts.push_back(std::chrono::duration_cast<Duration>(ft.t - origin));
    ft.t += attempt_cost;
    if (static_cast<int>(ft.attempts.size()) == succeed_on) co_return 7;
    co_return tl::unexpected("refused #" + std::to_string(ft.attempts.size()));
  };
  auto report = [&](const std::string& e, Duration elapsed) { ft.reports.emplace_back(e, elapsed); };
  auto now = [&] { return ft.t; };
  auto sleep = [&](Duration d) -> asio::awaitable<void> {
    ft.t += d;
    co_return;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto final = [&](const std::string& e) { return e == "refused #" + std::to_string(final_on); };
        out = co_await retry_with_deadline(Backoff{1s, 2.0, 5s}, 60s, attempt, report, now, sleep, final);
      },
      asio::detached);
  io.run();
  return *out;
}

TEST(RetryWithDeadline, GivesUpOnTheAttemptAtTheEndOfTheWindow) {
  FakeTime ft;
  R r = run(ft, -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused #15");
  std::vector<Duration> expected{0s, 1s, 3s, 7s, 12s, 17s, 22s, 27s, 32s, 37s, 42s, 47s, 52s, 57s, 60s};
  EXPECT_EQ(ft.attempts, expected);
  ASSERT_EQ(ft.reports.size(), 15u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ft.reports[i].second, expected[i]);
    EXPECT_EQ(ft.reports[i].first, "refused #" + std::to_string(i + 1));
  }
}

TEST(RetryWithDeadline, ReturnsTheFirstValue) {
  FakeTime ft;
  R r = run(ft, 5);  // a listener that comes up after ~10 s
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(ft.attempts, (std::vector<Duration>{0s, 1s, 3s, 7s, 12s}));
  EXPECT_EQ(ft.reports.size(), 4u);

  FakeTime first;
  EXPECT_EQ(*run(first, 1), 7);
  EXPECT_TRUE(first.reports.empty());
}

TEST(RetryWithDeadline, AFinalFailureEndsTheRunAtOnce) {
  FakeTime ft;
  R r = run(ft, -1, 0s, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused #3");
  EXPECT_EQ(ft.attempts, (std::vector<Duration>{0s, 1s, 3s}));
  EXPECT_EQ(ft.reports.size(), 3u) << "the final failure is reported too";
}

TEST(RetryWithDeadline, TheWindowOpensAtTheFirstFailure) {
  FakeTime ft;
  R r = run(ft, -1, 30s);  // every attempt takes 30 s to fail
  ASSERT_FALSE(r);
  // Fails at 30 s (window until 90 s), waits 1 s, fails at 61 s, waits 2 s,
  // fails at 93 s: past the window.
  EXPECT_EQ(ft.attempts, (std::vector<Duration>{0s, 31s, 63s}));
  ASSERT_EQ(ft.reports.size(), 3u);
  EXPECT_EQ(ft.reports[0].second, 30s);
  EXPECT_EQ(ft.reports[2].second, 93s);
}

// The timer sleeper waits on the awaiting coroutine's executor and tells a
// cancelled wait from a finished one.
TEST(TimerSleeper, WaitsOrReportsItsCancellation) {
  asio::io_context io;
  std::optional<bool> short_wait, cancelled_wait;
  auto sleeper = contract_utils::retry::timer_sleeper();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { short_wait = co_await sleeper(1ms); }, asio::detached);
  io.run();
  EXPECT_EQ(short_wait, true);
  io.restart();
  asio::cancellation_signal cancel;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled_wait = co_await sleeper(1h); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_FALSE(cancelled_wait);
  cancel.emit(asio::cancellation_type::all);
  io.run();
  EXPECT_EQ(cancelled_wait, false);
}

// At the interpreter's exit the process's table stops the retries before
// the telemetry queue's step, which waits for the queued reports: a pause
// between two attempts of a report then ends at once, so each report gets one
// attempt. This build can walk the table the other way round
// (OZ_PROCESS_LIFE_REVERSED=1): the wait's pause then runs out as it would
// before the exit, which is what the order is for. The stop is for good:
// each walk runs in a child of its own.
bool g_paused_in_the_wait = false;

void wait_for_the_queued_reports() {
  asio::io_context io;
  auto pause = []() -> asio::awaitable<void> {
    g_paused_in_the_wait = co_await contract_utils::retry::stoppable_sleep_for(1ms);
  };
  asio::co_spawn(io, pause, asio::detached);
  io.run();
}

TEST(RetryStop, IsInForceWhenTheExitWaitsForTheQueuedReports) {
  // What the child's status tells: 0, the pause ended at once; 1, it ran
  // out; 2, the walk ended with the retries still going.
  struct Case {
    const char* order;
    int status;
  };
  for (const Case& c : {Case{"declared", 0}, Case{"reversed", 1}}) {
    EXPECT_EQ(oz_test::in_child([&] {
                if (c.status == 1) ::setenv("OZ_PROCESS_LIFE_REVERSED", "1", 1);
                process_life::attach(process_life::Row::telemetry_queue,
                                     {.at_interpreter_exit = &wait_for_the_queued_reports});
                process_life::interpreter_exit();
                return !contract_utils::retry::retrying_stopped() ? 2 : g_paused_in_the_wait ? 1 : 0;
              }),
              oz_test::Exited{c.status})
        << c.order;
  }
}

}  // namespace
