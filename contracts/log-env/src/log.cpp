#include "log_env/log.hpp"

#include <atomic>

#include "process_life/process_life.hpp"

namespace log_env::log {
namespace {

// Leaked on purpose: events may be logged from worker threads during exit.
struct Output {
  process_life::Mutex mu;
  std::shared_ptr<Sink> sink;
};
// A fork takes its lock last (the table's order): the other locks are held
// while something is logged.
Output& output() {
  // process life: the log output
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(process_life::Row::log_output, &Output::mu));
}
// process life: the log output
std::atomic<bool> g_installed{false};

}  // namespace

void set_output(std::shared_ptr<Sink> sink) {
  auto& o = output();
  std::lock_guard lock(o.mu);
  g_installed.store(sink != nullptr);
  o.sink = std::move(sink);
}

bool try_set_output(std::shared_ptr<Sink> sink) {
  auto& o = output();
  std::lock_guard lock(o.mu);
  if (o.sink || !sink) return false;
  o.sink = std::move(sink);
  g_installed.store(true);
  return true;
}

bool has_output() { return g_installed.load(); }

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  // Whether or not an output is installed now: a console output writes to a
  // terminal, which may block.
  process_life::may_block("a log event");
  if (!g_installed.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Sink> sink;
  {
    auto& o = output();
    std::lock_guard lock(o.mu);
    sink = o.sink;
  }
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, std::string(target), std::string(message), std::move(fields)});
}

void CaptureSink::write(const Event& e) {
  std::lock_guard lock(mu_);
  events_.push_back(e);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace log_env::log
