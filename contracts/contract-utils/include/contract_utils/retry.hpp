#pragma once
// Exponential back-off without jitter, a retry loop bounded by a window
// that opens at the first failure, the one sleeper type of every pause
// between attempts, and the process's stop of retries once its exit has
// begun. The clock and the sleep are parameters so that tests drive the loop
// on a fake clock.

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace contract_utils::retry {

using Duration = std::chrono::nanoseconds;

// A pause on a timer of the awaiting coroutine's executor; false when it was
// cancelled.
inline asio::awaitable<bool> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// What a layer that waits between attempts is given to wait with (false:
// the wait was cancelled); tests replace it to record or skip the waits.
using Sleeper = std::function<asio::awaitable<bool>(Duration)>;
inline Sleeper timer_sleeper() { return [](Duration d) { return sleep_for(d); }; }

// Once the process's exit has begun, a pause before another attempt only
// holds the exit up: what is still queued then gets one attempt each, and a
// layer that was pausing hands on the attempt it has. stop_retrying() says
// the exit has begun, for good; from then on retrying_stopped() holds and
// every pause of stoppable_sleep_for ends at once (false, as if cancelled),
// also one in progress on any thread. The stop is the process's own: a child
// forked after it starts without it, knowing none of its parent's pauses
// (its fork step forgets them), so a child may stop its own retries too.
//
// The stop is honoured where a layer asks for it: REST's retry layer
// (ostrel_backend_client::middleware) pauses on stoppable_sleeper and checks
// retrying_stopped() before every new attempt. The gRPC retry layer
// (grpc_retry, timer_sleeper unless given another), Flight's reads and the
// scheduler client's polls pause on plain timers and do not: a pause of
// theirs runs its full length after the exit has begun. What the exit waits
// for, the telemetry's reports, goes over REST.
// The interpreter's exit stops the retries before that wait begins: the
// order is the process's table's (process_life).
void stop_retrying();
bool retrying_stopped();

// sleep_for, cut short by stop_retrying.
asio::awaitable<bool> stoppable_sleep_for(Duration d);
inline Sleeper stoppable_sleeper() { return [](Duration d) { return stoppable_sleep_for(d); }; }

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
// its end, or at once with one that final(error) calls final (no later
// attempt can mend it). Waits never reach past the end of the window.
//   now():          the monotonic time
//   sleep(Duration): an awaitable that waits that long
template <class Attempt, class Report, class Now, class Sleep, class Final>
auto retry_with_deadline(Backoff backoff, Duration limit, Attempt attempt, Report report, Now now, Sleep sleep,
                         Final final) -> decltype(attempt()) {
  const auto start = now();
  std::optional<decltype(now())> deadline;
  std::optional<Duration> previous;
  for (;;) {
    auto result = co_await attempt();
    if (result) co_return result;
    report(result.error(), std::chrono::duration_cast<Duration>(now() - start));
    if (final(result.error())) co_return result;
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
