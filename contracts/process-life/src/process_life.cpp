#include "process_life/process_life.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace process_life {
namespace {

// The one order of every walk. Why each row stands where it does:
// - At the interpreter's exit, the thread that finalizes is noted first, so
//   that every later step may still check for Ctrl-C on it; then the signal
//   checks of other threads are waited out (one of them after this point
//   would take the interpreter lock on a thread the interpreter ends); then
//   the runtime's stop is armed again, to run before the clean-ups that
//   libraries registered since; then the retries stop, before the telemetry
//   waits for its queued reports, so that each report gets one attempt and
//   not the REST layer's pauses between five.
// - A fork takes the locks in this order: the configuration's before its
//   file's last read failure, which the token step reports while it holds
//   the first; the log output's last, because the others are held while
//   something is logged.
constexpr std::array<RowInfo, 17> kTable{{
    {Row::interpreter_exit, "the interpreter's exit"},
    {Row::signal_checks, "the signal checks"},
    {Row::runtime, "the runtime and its workers"},
    {Row::retry_stop, "the exit's stop and its pauses"},
    {Row::telemetry_queue, "the telemetry queue"},
    {Row::oc_runs, "the oc runs' signal slots"},
    {Row::block_pool, "the block pool"},
    {Row::scheduler_watches, "the scheduler channels' state watches"},
    {Row::config, "the configuration"},
    {Row::config_read_failure, "the configuration file's last read failure"},
    {Row::control_plane_client, "the control plane's client"},
    {Row::pending_releases, "the releases queued without the interpreter lock"},
    {Row::spans, "the span sink"},
    {Row::trace_context, "the trace context"},
    {Row::version_headers, "the version headers"},
    {Row::stack_guard, "the stack guard's bounds"},
    {Row::log_output, "the log output"},
}};

constexpr bool table_is_complete() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].row) >= kTable.size()) return false;
    for (std::size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].row == kTable[j].row) return false;
  }
  return kTable.back().row == Row::log_output;
}
static_assert(table_is_complete(), "every row once, and the log output's lock taken last");

struct Lock {
  void* lock;
  const detail::LockOps* ops;
  std::vector<std::condition_variable*> conds;
};

struct Entry {
  Steps steps;
  std::vector<Lock> locks;
};

struct Registry {
  std::mutex mu;  // taken first by a fork, so no registration runs across it
  std::array<Entry, kTable.size()> entries;  // by the value of Row
};
Registry* g_registry = nullptr;
std::atomic<bool> g_process_exit_walked{false};

// The table's order, or (in a test build asked to) the other way round: what
// the order is for is then seen to fail.
bool reversed() {
#ifdef OZ_PROCESS_LIFE_TESTING
  const char* v = ::getenv("OZ_PROCESS_LIFE_REVERSED");
  return v != nullptr && v[0] == '1';
#else
  return false;
#endif
}

template <class F>
void each_row(F&& f) {
  const bool back = reversed();
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const RowInfo& info = kTable[back ? kTable.size() - 1 - i : i];
    f(g_registry->entries[static_cast<std::size_t>(info.row)]);
  }
}

void before_fork() {
  g_registry->mu.lock();
  each_row([](Entry& e) {
    if (e.steps.before_fork) e.steps.before_fork();
    for (const Lock& l : e.locks) l.ops->lock(l.lock);
  });
}

void after_fork_in_parent() {
  each_row([](Entry& e) {
    for (const Lock& l : e.locks) l.ops->unlock(l.lock);
  });
  each_row([](Entry& e) {
    if (e.steps.in_parent) e.steps.in_parent();
  });
  g_registry->mu.unlock();
}

void after_fork_in_child() {
  each_row([](Entry& e) {
    for (const Lock& l : e.locks) {
      l.ops->renew(l.lock);
      for (std::condition_variable* c : l.conds) new (c) std::condition_variable;
    }
  });
  // An exit the parent was walking is its own: the child's comes when it ends.
  g_process_exit_walked.store(false);
  each_row([](Entry& e) {
    if (e.steps.in_child) e.steps.in_child();
  });
  new (&g_registry->mu) std::mutex;
}

Registry& registry() {
  static Registry* r = [] {
    g_registry = new Registry;  // lives until exit, as the cells it names
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return g_registry;
  }();
  return *r;
}

// The steps of one stage, copied under the lock: a step may attach rows.
template <class Step>
std::vector<Step> steps_of(Step Steps::*stage) {
  Registry& r = registry();
  std::vector<Step> out;
  std::lock_guard lock(r.mu);
  each_row([&](Entry& e) {
    if (e.steps.*stage) out.push_back(e.steps.*stage);
  });
  return out;
}

void at_process_exit(int status, void*) {
  if (g_process_exit_walked.exchange(true)) return;  // an earlier registration ran already
  for (auto step : steps_of(&Steps::at_process_exit)) step(status);
}

}  // namespace

std::span<const RowInfo> table() { return kTable; }

const char* name(Row row) {
  for (const RowInfo& info : kTable)
    if (info.row == row) return info.name;
  return "?";
}

void attach(Row row, const Steps& steps) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.entries[static_cast<std::size_t>(row)].steps = steps;
}

namespace detail {
void attach_lock(Row row, void* lock, const LockOps& ops, std::initializer_list<std::condition_variable*> conds) {
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  r.entries[static_cast<std::size_t>(row)].locks.push_back(Lock{lock, &ops, conds});
}
}  // namespace detail

void interpreter_exit() {
  for (auto step : steps_of(&Steps::at_interpreter_exit)) step();
}

void arm_process_exit() {
  registry();
  ::on_exit(&at_process_exit, nullptr);
}

}  // namespace process_life
