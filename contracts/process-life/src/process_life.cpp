#include "process_life/process_life.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace process_life {
namespace {

// The one order of every walk (OZ_PROCESS_LIFE_ROWS), and why each row
// stands where it does.
//
// The interpreter's exit:
// - the thread that finalizes is noted first, so that every later step may
//   still check for Ctrl-C on it;
// - then the signal checks of other threads are waited out: one of them
//   after this point would take the interpreter lock on a thread the
//   interpreter ends;
// - then the runtime's stop is armed again, to run at the process's exit
//   before the clean-ups that libraries registered since;
// - then the retries stop, before the telemetry waits for its queued
//   reports, so that each report gets one attempt and not the REST layer's
//   pauses between five;
// - then the telemetry waits for its reports, within its one bound.
// The process's exit: the runtime's workers stop before the clean-ups of the
// libraries they use. A step may end the process: in a child forked from a
// process whose runtime had started, the runtime's step ends it with its
// status (its parent's libraries are not its to clean up), and the rows
// after it get no process-exit step there.
//
// A fork takes the locks in this order:
// - the configuration's before its file's last read failure's: the token
//   step notes a failure while it holds the first;
// - the log output's last, because the others are held while something is
//   logged;
// - the rest are leaves, held while no other lock of ours is taken: where
//   they stand among the rows before the log output's does not matter.
// The console output's lock is not taken at all (renew_in_child): it is held
// around writes to a terminal or a pipe, which a fork must not wait for.
constexpr std::array<RowInfo, kRowCount> kTable{{
#define OZ_PROCESS_LIFE_INFO(member, name) {Row::member, name},
    OZ_PROCESS_LIFE_ROWS(OZ_PROCESS_LIFE_INFO)
#undef OZ_PROCESS_LIFE_INFO
}};
static_assert(kTable.front().row == Row::interpreter_exit, "the finalizing thread is noted before any other step");
static_assert(kTable.back().row == Row::log_output, "the log output's lock is the last a fork takes");

struct Lock {
  void* lock;
  const detail::LockOps* ops;
  std::vector<std::condition_variable*> conds;
  bool taken_by_fork;
};

struct Entry {
  const detail::Bound* steps = nullptr;
  std::vector<Lock> locks;
};

struct Registry {
  std::mutex mu;  // taken first by a fork, so no registration runs across it
  std::array<Entry, kRowCount> entries;  // by the value of Row, which is the table's order
};
// process life: none, the table itself: its fork handler takes and renews its lock
Registry* g_registry = nullptr;
// process life: none, the table itself: a child's exit is its own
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
  for (std::size_t i = 0; i < kRowCount; ++i) f(g_registry->entries[back ? kRowCount - 1 - i : i]);
}

void before_fork() {
  g_registry->mu.lock();
  each_row([](Entry& e) {
    if (e.steps) e.steps->before_fork();
    for (const Lock& l : e.locks)
      if (l.taken_by_fork) l.ops->lock(l.lock);
  });
}

void after_fork_in_parent() {
  each_row([](Entry& e) {
    for (const Lock& l : e.locks)
      if (l.taken_by_fork) l.ops->unlock(l.lock);
  });
  each_row([](Entry& e) {
    if (e.steps) e.steps->in_parent();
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
    if (e.steps) e.steps->in_child();
  });
  new (&g_registry->mu) std::mutex;
}

Registry& registry() {
  // process life: none, the table itself (made by the first registration, before any fork it walks)
  static Registry* const r = [] {
    g_registry = new Registry;  // lives until exit, as the cells it names
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return g_registry;
  }();
  return *r;
}

// The steps of the rows, copied under the lock: a step may attach rows.
std::vector<const detail::Bound*> all_steps() {
  Registry& r = registry();
  std::vector<const detail::Bound*> out;
  std::lock_guard lock(r.mu);
  each_row([&](Entry& e) {
    if (e.steps) out.push_back(e.steps);
  });
  return out;
}

void at_process_exit(int status, void*) {
  if (g_process_exit_walked.exchange(true)) return;  // an earlier registration ran already
  for (const detail::Bound* steps : all_steps()) steps->at_process_exit(status);
}

// Plain steps, as the walks call them.
struct BoundSteps final : detail::Bound {
  explicit BoundSteps(const Steps& s) : steps(s) {}
  void before_fork() const override {
    if (steps.before_fork) steps.before_fork();
  }
  void in_parent() const override {
    if (steps.in_parent) steps.in_parent();
  }
  void in_child() const override {
    if (steps.in_child) steps.in_child();
  }
  void at_interpreter_exit() const override {
    if (steps.at_interpreter_exit) steps.at_interpreter_exit();
  }
  void at_process_exit(int status) const override {
    if (steps.at_process_exit) steps.at_process_exit(status);
  }
  Steps steps;
};

}  // namespace

std::span<const RowInfo> table() { return kTable; }

const char* name(Row row) {
  const auto i = static_cast<std::size_t>(row);
  return i < kTable.size() ? kTable[i].name : "?";
}

bool attach(Row row, const Steps& steps) { return detail::attach(row, new BoundSteps(steps)); }

namespace detail {

bool attach(Row row, const Bound* steps) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Entry& e = r.entries[static_cast<std::size_t>(row)];
  if (e.steps) {
    delete steps;  // one owner a row
    return false;
  }
  e.steps = steps;
  return true;
}

void attach_lock(Row row, void* lock, const LockOps& ops, std::initializer_list<std::condition_variable*> conds,
                 bool taken_by_fork) {
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  r.entries[static_cast<std::size_t>(row)].locks.push_back(Lock{lock, &ops, conds, taken_by_fork});
}

#ifdef OZ_PROCESS_LIFE_TESTING
void detach_for_testing(Row row) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  delete std::exchange(r.entries[static_cast<std::size_t>(row)].steps, nullptr);
}
#endif

}  // namespace detail

void interpreter_exit() {
  for (const detail::Bound* steps : all_steps()) steps->at_interpreter_exit();
}

void arm_process_exit() {
  registry();
  ::on_exit(&at_process_exit, nullptr);
}

}  // namespace process_life
