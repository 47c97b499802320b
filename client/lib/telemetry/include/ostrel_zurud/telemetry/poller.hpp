#pragma once
// The metrics task of one planned query: a sample every period, and one final
// sample once its token is cancelled.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "ostrel_zurud/telemetry/messages.hpp"
#include "ostrel_zurud/telemetry/metrics.hpp"
#include "ostrel_zurud/telemetry/queue.hpp"

namespace ostrel_zurud::zurud_export {

inline constexpr const char* kMetricsTarget = "ostrel_zurud::zurud_export::metrics";
inline constexpr std::chrono::seconds kPollPeriod{5};

// Asks the host for one snapshot: its bytes, or the failure's text. Runs on
// the task's worker thread and may block it.
using FetchSnapshot = std::function<tl::expected<std::string, std::string>()>;

// One sample, from the fetch to the hand-over; every failure ends in an event.
asio::awaitable<void> sample_metrics(const Uuid& query_id, const FetchSnapshot& fetch, ObserverSender& sender,
                                     const std::optional<PlanNodeKinds>& kinds, bool is_final);

asio::awaitable<void> run_poller(std::chrono::steady_clock::duration period, CancelToken cancel, FetchSnapshot fetch,
                                 ObserverSender sender, Uuid query_id, std::optional<PlanNodeKinds> kinds);

// The end of a spawned task, awaited by a blocking thread.
class TaskHandle {
 public:
  TaskHandle() : s_(std::make_shared<State>()) {}
  void mark_done() const {
    {
      std::lock_guard lock(s_->mu);
      s_->done = true;
    }
    s_->cv.notify_all();
  }
  bool done() const {
    std::lock_guard lock(s_->mu);
    return s_->done;
  }
  // No limit and no signal check.
  void wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->done; });
  }
  // Whether it ended by `until`.
  bool wait_until(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_until(lock, until, [&] { return s_->done; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> s_;
};

// Spawns run_poller on its own strand of the runtime.
TaskHandle spawn_poller(std::chrono::steady_clock::duration period, CancelToken cancel, FetchSnapshot fetch,
                        ObserverSender sender, Uuid query_id, std::optional<PlanNodeKinds> kinds);

// What a poller object holds of its metrics task.
struct PollerState {
  CancelToken cancel_token;
  std::optional<TaskHandle> task;
  Uuid query_id;
  bool closed = false;
};

// Runs a wait; the Python layer drops the interpreter lock around it.
using RunWait = std::function<void(const std::function<void()>& wait)>;

// Closing a poller, once: cancels its task and waits for its end, without a
// limit. On one of the runtime's own workers (a release during a sample's
// call into the host) it only cancels: waiting there for the task could
// never end. In a forked child it lets go of the parent's task untouched (a
// close() called there refuses before this).
void finish_query(PollerState& p, const RunWait& run_wait = {});

// finish_query without its wait: the task to wait for, none where
// finish_query would not wait. For the interpreter's exit, which begins the
// final samples of all pollers at once and bounds the wait for them.
std::optional<TaskHandle> begin_finish(PollerState& p);

}  // namespace ostrel_zurud::zurud_export
