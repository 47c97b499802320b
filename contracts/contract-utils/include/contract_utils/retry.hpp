#pragma once
// Exponential back-off without jitter and a retry loop bounded by a window
// that opens at the first failure. The clock and the sleep are parameters so
// that tests drive the loop on a fake clock.

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace contract_utils::retry {

using Duration = std::chrono::nanoseconds;

struct Backoff {
  Duration initial_delay{std::chrono::seconds(1)};
  double factor = 2.0;
  std::optional<Duration> max_delay;

  // initial_delay without a previous delay; else previous * factor rounded
  // to the nanosecond, capped by max_delay.
  Duration next_delay(std::optional<Duration> previous) const {
    if (!previous) return initial_delay;
    const double secs = static_cast<double>(previous->count()) / 1e9 * factor;
    Duration next{static_cast<Duration::rep>(std::llround(secs * 1e9))};
    if (max_delay && *max_delay < next) return *max_delay;
    return next;
  }
};

// Runs `attempt` (a callable returning an awaitable of an expected-like
// result) until it yields a value. Every failure is reported first
// (report(error, elapsed since the start)); the window of `limit` starts at
// the first failure, and the run gives up with the failure seen at or after
// its end. Waits never reach past the end of the window.
//   now():          the monotonic time
//   sleep(Duration): an awaitable that waits that long
template <class Attempt, class Report, class Now, class Sleep>
auto retry_with_deadline(Backoff backoff, Duration limit, Attempt attempt, Report report, Now now, Sleep sleep)
    -> decltype(attempt()) {
  const auto start = now();
  std::optional<decltype(now())> deadline;
  std::optional<Duration> previous;
  for (;;) {
    auto result = co_await attempt();
    if (result) co_return result;
    report(result.error(), std::chrono::duration_cast<Duration>(now() - start));
    if (!deadline) deadline = now() + limit;
    const Duration delay = backoff.next_delay(previous);
    const auto t = now();
    // At the deadline itself the window is spent: a wait of nothing would
    // only repeat the last attempt.
    if (t >= *deadline) co_return result;
    const Duration left = std::chrono::duration_cast<Duration>(*deadline - t);
    const Duration wait = delay < left ? delay : left;
    previous = wait;
    co_await sleep(wait);
  }
}

}  // namespace contract_utils::retry
