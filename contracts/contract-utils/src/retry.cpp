#include "contract_utils/retry.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <asio/post.hpp>

#include "process_life/process_life.hpp"

namespace contract_utils::retry {
namespace {

using Timer = asio::steady_timer;

// The pauses in progress, each with the executor its timer is touched on.
struct Pauses {
  process_life::Mutex mu;  // also orders the stop before every later registration
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::pair<asio::any_io_executor, std::weak_ptr<Timer>>> waiting;
};
// process life: the exit's stop and its pauses
std::atomic<bool> g_stopped{false};  // set under Pauses::mu

// The stop belongs to the process whose exit began: a child forked after it
// (from an exit function, say) starts without it, and without the pauses it
// knew, which are its parent's, on executors no thread here runs. The fork
// held Pauses::mu, so no stop is half made here. Their entries are left as
// they are, not destroyed: letting go of a parent's executor may take a
// lock that one of the parent's threads held.
void after_fork_in_child(Pauses& p) {
  new (&p.waiting) decltype(p.waiting)();
  g_stopped.store(false);
}

// At the interpreter's exit the stop comes before the telemetry's wait for
// its queued reports (the table's order). Made as the program is loaded, so
// the exit's stop is in the table however little was retried.
Pauses& pauses() {
  // process life: the exit's stop and its pauses
  // (used by pauses still running at exit)
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(
      process_life::Row::retry_stop, &Pauses::mu,
      process_life::CellSteps<Pauses>{.in_child = &after_fork_in_child,
                                      .at_interpreter_exit = [](Pauses&) { stop_retrying(); }}));
}

// A pause's place in the registry for as long as it waits.
class Registration {
 public:
  Registration(const asio::any_io_executor& ex, const std::shared_ptr<Timer>& timer) {
    Pauses& p = pauses();
    std::lock_guard lock(p.mu);
    if (g_stopped.load()) return;
    id_ = p.next_id++;
    p.waiting.emplace(*id_, std::make_pair(ex, std::weak_ptr<Timer>(timer)));
  }
  ~Registration() {
    if (!id_) return;
    Pauses& p = pauses();
    std::lock_guard lock(p.mu);
    p.waiting.erase(*id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool waits() const { return id_.has_value(); }

 private:
  std::optional<std::uint64_t> id_;
};

}  // namespace

void stop_retrying() {
  Pauses& p = pauses();
  std::lock_guard lock(p.mu);
  g_stopped.store(true);
  // A timer is only touched on its own executor: the coroutine's, which is
  // always a strand here, so the move below cannot meet the wait's own start.
  // Moving the expiry ends a wait in progress and one not yet begun alike.
  for (const auto& [id, pause] : p.waiting) {
    asio::post(pause.first, [w = pause.second] {
      if (auto t = w.lock()) t->expires_at(Timer::time_point::min());
    });
  }
}

bool retrying_stopped() { return g_stopped.load(); }

asio::awaitable<bool> stoppable_sleep_for(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex);
  timer->expires_after(d);
  const Registration registration(ex, timer);
  if (!registration.waits()) co_return false;
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !g_stopped.load();
}

}  // namespace contract_utils::retry
