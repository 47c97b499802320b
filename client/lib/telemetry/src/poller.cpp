/*
 * Samples a query's metrics at a fixed period and once more when the query is closed. Each sample
 * is fetched, decoded, joined with the kinds of the plan's nodes and queued for the observer.
 * Periodic samples are dropped when the queue is full, while the final one waits for room and then
 * for the observer's answer. Closing cancels the token, which wakes the timer and leads to the
 * final sample, and then normally waits for the task to end.
 */
#include "ostrel_zurud/telemetry/poller.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "client_core/log.hpp"
#include "client_core/runtime.hpp"

namespace ostrel_zurud::zurud_export {

namespace log = client_core::log;

// The reference parameters are used across suspensions, so they must live until the coroutine
// ends; run_poller ensures this by awaiting it directly. An early exit queues no message, also
// when is_final is set.
asio::awaitable<void> sample_metrics(const Uuid& query_id, const FetchSnapshot& fetch, ObserverSender& sender,
                                     const std::optional<PlanNodeKinds>& kinds, bool is_final) {
  auto bytes = fetch();
  if (!bytes) {
    log::warn(kMetricsTarget, "failed to sample query metrics", {{"error", bytes.error()}});
    co_return;
  }
  auto records = read_snapshot(*bytes);
  if (!records) {
    log::warn(kMetricsTarget, "failed to deserialize query metrics", {{"error", records.error()}});
    co_return;
  }
  // Checked before the plan, so a query that has no records yet does not log the missing plan.
  if (records->empty()) co_return;
  if (!kinds) {
    log::debug(kMetricsTarget, "cannot deserialize metrics correctly without phys plan");
    co_return;
  }
  auto joined = attach_plan_nodes(*records, *kinds);
  if (!joined) {
    log::warn(kMetricsTarget, kUnknownNode);
    co_return;
  }
  Metrics m{query_id, std::move(*joined), now_utc(), is_final, std::nullopt};
  // A periodic sample must not wait: a full queue costs this one sample and a warning, and the
  // ticks go on.
  if (!is_final) {
    if (auto r = sender.try_send(std::move(m)); !r)
      log::warn(kMetricsTarget, "failed to submit query metrics", {{"error", r.error()}});
    co_return;
  }
  OneShot shot;
  // The reply handle has to be in the message before it is sent, since the message belongs to the
  // queue afterwards.
  m.reply.emplace(shot.sender());
  auto send = sender.async_send(std::move(m));  // see try.hpp: GCC 12 and co_await
  if (auto back = co_await std::move(send)) {
    log::warn(kMetricsTarget, "failed to submit query metrics", {{"error", kChannelClosed}});
    co_return;
  }
  // A true result says that the observer has dealt with the message, not that the server accepted
  // it. A false one is reported as a closed channel.
  auto wait = shot.wait();
  if (!co_await std::move(wait)) log::warn(kMetricsTarget, "failed to submit query metrics", {{"error", kChannelClosed}});
}

asio::awaitable<void> run_poller(std::chrono::steady_clock::duration period, CancelToken cancel, FetchSnapshot fetch,
                                 ObserverSender sender, Uuid query_id, std::optional<PlanNodeKinds> kinds) {
  auto ex = co_await asio::this_coro::executor;
  // The cancel callback holds only a weak pointer, so a cancellation after the task has ended
  // finds no timer and does nothing.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // Cancellation comes from any thread; the timer is only touched on the strand.
  cancel.on_cancel([ex, w = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  });
  // The first tick is due at the start and takes no sample.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Catches a cancellation that came before the first wait or during a sample. The timer had no
    // wait pending then, so cancelling it woke nothing.
    if (cancel.is_cancelled()) break;
    timer->expires_at(next);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancel.is_cancelled()) break;
    // The wait ended with an error but without a cancellation, so the same deadline is armed again
    // and no sample is taken.
    if (ec) continue;
    co_await sample_metrics(query_id, fetch, sender, kinds, false);
    // With a period of 250 ms and a first sample that ends at 850 ms, the ticks for 500 and 750 ms
    // run back to back and the next one waits for 1000 ms.
    next += period;  // overdue ticks follow at once: the grid does not shift
  }
  co_await sample_metrics(query_id, fetch, sender, kinds, true);
}

TaskHandle spawn_poller(std::chrono::steady_clock::duration period, CancelToken cancel, FetchSnapshot fetch,
                        ObserverSender sender, Uuid query_id, std::optional<PlanNodeKinds> kinds) {
  TaskHandle handle;
  auto& rt = client_core::runtime::runtime();
  // The completion handler runs after a normal end and after an exception alike, so whoever waits
  // on the handle is released in both cases.
  asio::co_spawn(asio::make_strand(rt.io()),
                 run_poller(period, std::move(cancel), std::move(fetch), std::move(sender), query_id, std::move(kinds)),
                 [handle](std::exception_ptr) { handle.mark_done(); });
  return handle;
}

// Returns the task the caller has to wait for, or nothing if there is no wait to do. The closed
// flag is set before anything else, so a repeated call has no effect.
std::optional<TaskHandle> begin_finish(PollerState& p) {
  if (p.closed) return std::nullopt;
  p.closed = true;
  if (client_core::runtime::forked_child()) {
    // The task, its token's callbacks and its final sample are the parent's,
    // which closes the poller itself; nothing here can run or wait for them.
    client_core::runtime::abandon(std::move(p.cancel_token));
    client_core::runtime::abandon(std::move(p.task));
    return std::nullopt;
  }
  p.cancel_token.cancel();
  log::event(log::Level::Info, kMetricsTarget, "close guard called, finishing query",
             {{"query_id", p.query_id.to_string()}});
  // The state gives up its handle here, also when the wait is skipped below. A wait on a runtime
  // thread could block the very thread the task needs for its final sample.
  auto task = std::exchange(p.task, std::nullopt);
  if (task && client_core::runtime::drives_runtime()) {
    log::debug(kMetricsTarget, "poller released on a runtime thread; not waiting for its final sample");
    return std::nullopt;
  }
  return task;
}

void finish_query(PollerState& p, const RunWait& run_wait) {
  auto task = begin_finish(p);
  if (!task) return;
  // The closure refers to the local task, so run_wait must call it before returning and must not
  // keep it.
  const auto wait = [&] { task->wait(); };
  if (run_wait) {
    run_wait(wait);
  } else {
    wait();
  }
}

}  // namespace ostrel_zurud::zurud_export
