#include "process_life/process_life.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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
// A fork takes the locks in this order, which is every thread's too:
// - the registry's own lock first: no cell is made, nor a row attached,
//   while a row's lock is held, so the fork never waits for a registration
//   that waits for it;
// - the configuration file's lock before the configuration's and its last
//   read failure's: a read or a save of the file, under the first, notes a
//   read that failed and puts what it read into the record (the record's
//   lock and the failure's are never held together);
// - the console output's after the configuration file's: a read or a save
//   logs its steps and writes its warnings;
// - the log output's last, because the others are held while something is
//   logged;
// - the rest are leaves, held while no other lock of ours is taken: where
//   they stand among the rows before the log output's does not matter.
// The configuration file's and the console output's locks are not taken at
// all (renew_in_child): they are held around reads and writes that may block
// for as long as another party pleases, which a fork must not wait for.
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
  std::vector<std::condition_variable_any*> conds;
  bool taken_by_fork;
};

struct Entry {
  const detail::Bound* steps = nullptr;
  std::vector<Lock> locks;
};

struct Registry {
  Registry() { detail::Access<Mutex>::place(mu, detail::Place{0, false}); }
  Mutex mu;  // taken first by a fork, so no registration runs across it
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

std::mutex& registry_lock() { return detail::Access<Mutex>::native(g_registry->mu); }

void before_fork() {
  registry_lock().lock();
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
  registry_lock().unlock();
}

void after_fork_in_child() {
  each_row([](Entry& e) {
    for (const Lock& l : e.locks) {
      l.ops->renew(l.lock);
      for (std::condition_variable_any* c : l.conds) new (c) std::condition_variable_any;
    }
  });
  // An exit the parent was walking is its own: the child's comes when it ends.
  g_process_exit_walked.store(false);
  each_row([](Entry& e) {
    if (e.steps) e.steps->in_child();
  });
  detail::Access<Mutex>::renew(g_registry->mu);
}

Registry& registry() {
  // process life: none, the table itself (made as the program is loaded, before any fork it walks)
  return *OZ_AT_LOAD([] {
    g_registry = new Registry;  // lives until exit, as the cells it names
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return g_registry;
  }());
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

// process life: none, set once by the Python module as it is imported; a fork copies it whole
std::atomic<BlockingHook> g_blocking_hook{nullptr};
// process life: none, set once by the Python module as it is imported; a fork copies them whole
std::atomic<bool (*)()> g_returns_to_python{nullptr};
std::atomic<bool (*)()> g_run_pending_handlers{nullptr};
std::atomic<bool (*)()> g_call_has_raised{nullptr};
// process life: none, set once as the program is loaded; a fork copies it whole
std::atomic<void (*)()> g_after_locks_hook{nullptr};

#ifdef OZ_LOCK_ORDER_CHECK
// What the calling thread holds of the process's locks, in the order taken.
// A thread's own, which the child's
// one thread keeps as the forking thread had it (the fork's takes are not
// counted).
struct Held {
  const void* lock;
  detail::Place place;
};
constexpr int kMaxHeld = 16;
// process life: none, a thread's own record of what it holds
thread_local constinit Held t_held[kMaxHeld] = {};
// process life: none, a thread's own record of what it holds
thread_local constinit int t_held_count = 0;
// process life: none, set by a test before it breaks a rule on purpose
std::atomic<void (*)(const char*)> g_violation_handler{nullptr};

std::string lock_name(detail::Place place) {
  if (place.rank == 0) return "the process-life registry's lock";
  return std::string(name(static_cast<Row>(place.rank - 1))) + "'s lock";
}

[[noreturn]] void fail_at_once(const std::string& text) {
  std::fputs(("process_life: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

void violation(const std::string& text) {
  if (auto handler = g_violation_handler.load()) {
    handler(text.c_str());
    return;
  }
  fail_at_once(text);
}

// The first lock a fork takes that the calling thread holds, or null.
const Held* fork_lock_held() {
  for (int i = 0; i < t_held_count; ++i)
    if (!t_held[i].place.across_blocking) return &t_held[i];
  return nullptr;
}
#endif

}  // namespace

void set_blocking_hook(BlockingHook hook) { g_blocking_hook.store(hook); }

void set_handler_hooks(HandlerHooks hooks) {
  g_run_pending_handlers.store(hooks.run_pending_handlers);
  g_call_has_raised.store(hooks.call_has_raised);
  g_returns_to_python.store(hooks.returns_to_python);
}

void set_after_locks_hook(void (*hook)()) { g_after_locks_hook.store(hook); }

bool returns_to_python() {
  const auto hook = g_returns_to_python.load();
  return hook && g_run_pending_handlers.load() && hook();
}

bool run_pending_handlers() {
  may_run_handlers("the interpreter's signal handlers");
  const auto hook = g_run_pending_handlers.load();
  return hook && hook();
}

bool call_has_raised() {
  const auto hook = g_call_has_raised.load();
  return hook && hook();
}

namespace detail {

void run_blocking(const char* what, void (*step)(void*), void* context) {
  may_block(what);
  ++t_blocking_depth;
  struct Leave {
    ~Leave() { --t_blocking_depth; }
  } leave;
  if (const BlockingHook hook = g_blocking_hook.load()) {
    hook(step, context);
  } else {
    step(context);
  }
  // A step that took its locks has given them back: what arose under them
  // goes out now, outside every lock, where a handler it runs may take them.
  if (t_locks_held == 0)
    if (const auto after = g_after_locks_hook.load()) after();
}

#ifdef OZ_LOCK_ORDER_CHECK
void acquiring(Place place) {
  if (place.rank == kUnplaced) return;
  for (int i = 0; i < t_held_count; ++i) {
    const Place held = t_held[i].place;
    if (held.rank > place.rank) {
      violation("lock order broken: " + lock_name(place) + " taken while holding " + lock_name(held) +
                ", which comes after it in the table");
      return;
    }
  }
  if (!place.across_blocking) return;
  if (const Held* held = fork_lock_held()) {
    violation(lock_name(place) + ", which is held across blocking steps, taken while holding " +
              lock_name(held->place) + ", which a fork takes");
  } else if (detail::t_blocking_depth == 0) {
    violation(lock_name(place) + ", which is held across blocking steps, taken outside a blocking step");
  }
}

void acquired(const void* lock, Place place) {
  if (place.rank == kUnplaced || t_held_count == kMaxHeld) return;  // deeper than any nesting of ours
  t_held[t_held_count++] = Held{lock, place};
}

void released(const void* lock) {
  for (int i = t_held_count - 1; i >= 0; --i) {
    if (t_held[i].lock != lock) continue;
    for (int j = i; j + 1 < t_held_count; ++j) t_held[j] = t_held[j + 1];
    --t_held_count;
    return;
  }
}

void may_block(const char* what) {
  if (const Held* held = fork_lock_held())
    violation(std::string(what) + " while holding " + lock_name(held->place) + ", which a fork takes");
}

void may_run_handlers(const char* what) {
  if (t_held_count == 0 && t_locks_held == 0) return;
  const std::string held = t_held_count > 0 ? lock_name(t_held[t_held_count - 1].place) : "a lock of the process's";
  violation(std::string(what) + " run while holding " + held +
            ": a handler that calls back in would wait for it for ever");
}

void set_violation_handler_for_testing(void (*handler)(const char*)) { g_violation_handler.store(handler); }
#endif

}  // namespace detail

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

void attach_lock(Row row, void* lock, const LockOps& ops, std::initializer_list<std::condition_variable_any*> conds,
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
