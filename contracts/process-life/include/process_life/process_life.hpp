#pragma once
// The process's life in one place: every piece of process-wide state (a
// cell) has one row in one table, which says what happens to it before a
// fork, in the parent after it, in the child, and at each stage of the exit.
// One fork handler and one exit sequence walk the table in its one order,
// which process_life.cpp explains; a cell's owner attaches its steps and its
// locks to its row when the cell is made.
//
// The exit has two stages, each with its own way in:
//   at_interpreter_exit: the Python module's exit hook (run by atexit on the
//     thread that then finalizes the interpreter, with the interpreter lock
//     released; a step that needs Python takes the lock itself);
//   at_process_exit: the process's own exit (on_exit, after the interpreter
//     has gone; the status the process ends with).
// A fork takes the locks handed to it row by row, in the table's order (and
// a row's locks in the order they were handed over), so a lock that is held
// while another is taken belongs to a row before that one's. The child makes
// every such lock anew (a read-write lock taken by the parent's thread cannot
// be given back in the child: it knows its writer by a thread id the fork
// changed), with the condition variables waited on under it (a waiter of the
// parent's is still counted in the copy); then its steps run.
//
// The locks' rules, which keep a fork from waiting long:
// - every thread takes them in the table's order: never a lock while it
//   holds one of a later row (the registry's own lock comes before every
//   row's, so no cell is made, nor a row attached, under a row's lock);
// - a lock a fork takes is held only across steps in memory: never across a
//   step that may block (`blocking`: a write to a terminal or a pipe, a read
//   or a save of a file, a wait for another process), nor while the thread
//   waits for a lock that is held across such steps (`renew_in_child`),
//   which a fork does not take and which is only ever taken inside a
//   blocking step.
// The tests' build checks both at every acquisition and fails at once,
// naming both locks (OZ_LOCK_ORDER_CHECK); the module users install does not.
//
// Registrations last as long as the process: a lock or a cell handed over
// here must too.
//
// Made as the program is loaded. An object that a function keeps for the
// process (a `static` of its own) is made at its first use, under a guard
// that says "in the making" while its initialiser runs: a fork that comes
// then copies the guard so into the child, where no thread ever finishes
// it, and the child's first use waits for it for ever. A constant table (a
// record's fields, a message's) is no safer than a cell, and a first use
// may also come under a lock. So every such object, cell or table, is made
// as the program is loaded, before any thread of ours runs and while the
// interpreter imports the module (which no fork from Python interrupts): the
// function gives `OZ_AT_LOAD(value)` (at_load.hpp), the one spelling. One
// that is constant is `constexpr` or `constinit` instead: the compiler makes
// it before anything runs, with no guard. What cannot be made then waits for
// its first use with a note `// at first use: <why no fork finds it half
// made>` on its line or just above (an object that needs the interpreter,
// made under its lock, which a fork from Python holds; one that only a step
// a forked child is refused reaches). Objects of namespace scope and static
// members of classes need nothing: the language makes them as the program is
// loaded. tests/python/test_process_life.py finds a function's static that
// is none of these.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "process_life/at_load.hpp"

namespace process_life {

// The rows, in the order every walk takes: X(member, the name the sources'
// notes give the row). The enum, the names and the count all come from here.
#define OZ_PROCESS_LIFE_ROWS(X)                                              \
  X(interpreter_exit, "the interpreter's exit")                              \
  X(signal_checks, "the signal checks")                                      \
  X(runtime, "the runtime and its workers")                                  \
  X(retry_stop, "the exit's stop and its pauses")                            \
  X(telemetry_queue, "the telemetry queue")                                  \
  X(oc_runs, "the oc runs' signal slots")                                    \
  X(block_pool, "the block pool")                                            \
  X(scheduler_watches, "the scheduler channels' state watches")              \
  X(grpc_waits, "the gRPC library's waits")                                  \
  X(config_file, "the configuration file's reads and saves")                 \
  X(config, "the configuration")                                             \
  X(config_read_failure, "the configuration file's last read failure")       \
  X(console_output, "the console output")                                    \
  X(control_plane_client, "the control plane's client")                      \
  X(python_calls, "the calls into Python from the runtime's threads")        \
  X(pending_releases, "the releases queued without the interpreter lock")    \
  X(spans, "the span sink")                                                  \
  X(trace_context, "the trace context")                                      \
  X(version_headers, "the version headers")                                  \
  X(stack_guard, "the stack guard's bounds")                                 \
  X(log_output, "the log output")

enum class Row : unsigned char {
#define OZ_PROCESS_LIFE_MEMBER(member, name) member,
  OZ_PROCESS_LIFE_ROWS(OZ_PROCESS_LIFE_MEMBER)
#undef OZ_PROCESS_LIFE_MEMBER
};

inline constexpr std::size_t kRowCount = 0
#define OZ_PROCESS_LIFE_ONE(member, name) +1
    OZ_PROCESS_LIFE_ROWS(OZ_PROCESS_LIFE_ONE)
#undef OZ_PROCESS_LIFE_ONE
    ;

struct RowInfo {
  Row row;
  const char* name;  // what the sources' notes name the row by
};

// The rows in the order every walk takes.
std::span<const RowInfo> table();
const char* name(Row row);

// --- the process's locks -----------------------------------------------------

namespace detail {
// Where a lock stands in the one order: 0 for the registry's own lock, a
// row's index plus one for a lock handed to that row; kUnplaced until then.
inline constexpr unsigned char kUnplaced = 0xFF;
struct Place {
  unsigned char rank = kUnplaced;
  bool across_blocking = false;  // held across blocking steps: a fork renews it instead
};
#ifdef OZ_LOCK_ORDER_CHECK
void acquiring(Place place);
void acquired(const void* lock, Place place);
void released(const void* lock);
void may_block(const char* what);
void may_run_handlers(const char* what);
// A broken rule is written to standard error and the process aborts, unless
// a test set a handler here, which is given the text instead.
void set_violation_handler_for_testing(void (*handler)(const char* text));
#else
inline void acquiring(Place) {}
inline void acquired(const void*, Place) {}
inline void released(const void*) {}
inline void may_block(const char*) {}
inline void may_run_handlers(const char*) {}
#endif
template <class Lock>
struct Access;

// How many of the process's locks the calling thread holds, and how deep it
// is in blocking steps; the console output's locks aside, under which only
// a line is written. Counted in every build: a line that arises while the
// thread holds a lock waits until it holds none (contract_utils'
// write_to_terminal), and no Python signal handler runs meanwhile.
// process life: none, a thread's own count, which the child's one thread keeps as the forking thread had it
inline thread_local constinit unsigned t_locks_held = 0;
// process life: none, a thread's own count, which the child's one thread keeps as the forking thread had it
inline thread_local constinit unsigned t_blocking_depth = 0;
inline constexpr unsigned char kConsoleRank = static_cast<unsigned char>(Row::console_output) + 1;
inline void count_taken(Place place) {
  if (place.rank != kConsoleRank) ++t_locks_held;
}
inline void count_given_back(Place place) {
  if (place.rank != kConsoleRank) --t_locks_held;
}
}  // namespace detail

// A lock of process-wide state. It is handed to its row with its cell
// (`new_with_fork_lock`, `lock_across_fork`, `renew_in_child`), which gives
// it its place in the order; a std::mutex or std::shared_mutex otherwise.
// Waiting on it takes a std::condition_variable_any.
template <class M>
class RowLock {
 public:
  void lock() {
    detail::acquiring(place_);
    m_.lock();
    detail::acquired(this, place_);
    detail::count_taken(place_);
  }
  // A wait that gives up after `d` (a std::timed_mutex's): for a wait in
  // slices that runs something between them.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    detail::acquiring(place_);
    if (!m_.try_lock_for(d)) return false;
    detail::acquired(this, place_);
    detail::count_taken(place_);
    return true;
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    detail::acquired(this, place_);
    detail::count_taken(place_);
    return true;
  }
  void unlock() {
    detail::released(this);
    detail::count_given_back(place_);
    m_.unlock();
  }
  void lock_shared() {
    detail::acquiring(place_);
    m_.lock_shared();
    detail::acquired(this, place_);
    detail::count_taken(place_);
  }
  bool try_lock_shared() {
    if (!m_.try_lock_shared()) return false;
    detail::acquired(this, place_);
    detail::count_taken(place_);
    return true;
  }
  void unlock_shared() {
    detail::released(this);
    detail::count_given_back(place_);
    m_.unlock_shared();
  }

 private:
  friend struct detail::Access<RowLock>;
  M m_;
  detail::Place place_;
};
using Mutex = RowLock<std::mutex>;
using TimedMutex = RowLock<std::timed_mutex>;
using SharedMutex = RowLock<std::shared_mutex>;

// Checks that a step that may block for as long as another party pleases
// could run here: in the tests' build, fails at once when the calling
// thread holds a lock that a fork takes. For what may reach a terminal
// without running a blocking step itself (a log event).
inline void may_block(const char* what) { detail::may_block(what); }

// Runs a step that may block for as long as another party pleases: a write
// to a terminal or a pipe, a read or a save of a file, a wait for another
// process. Never while a lock a fork takes is held (the tests' build fails
// at once), and through the hook the Python module sets (set_blocking_hook),
// which lets go of the interpreter lock around the step when the calling
// thread holds it: the other party may be a Python thread of this process
// (a notebook's capture draining a pipe), which could not run otherwise.
// A lock held across such steps is taken inside one.
using BlockingHook = void (*)(void (*step)(void*), void* context);
void set_blocking_hook(BlockingHook hook);
namespace detail {
void run_blocking(const char* what, void (*step)(void*), void* context);
}  // namespace detail

// A blocking step that a signal interrupts (EINTR), or that waits in slices,
// on a thread that came from Python ends on Ctrl-C as the interpreter's own
// writes end: the step asks `returns_to_python` whether the calling thread
// has a Python call to go back to (false on a runtime thread, and before the
// Python module sets the hooks), and where it has, `run_pending_handlers`
// runs the interpreter's pending signal handlers and tells whether one
// raised. The step then ends; the module keeps the exception and raises it
// as the thread's call returns (its result, whatever the call gave), and a
// wait of the same call that checks for signals ends with it at once;
// `call_has_raised` tells that a handler has raised in the thread's call, so
// that its later steps wait for nothing (a line is dropped, as the lines of
// a print whose caller was interrupted are never written).
//
// No handler runs while the calling thread holds a lock of the process's: a
// handler may call back into the module and take that lock again. A step
// that may run them (a line, a wait that ends on Ctrl-C) runs with none held;
// what would run them under a lock waits until the locks are given back
// (lines: after_locks). The tests' build fails at once on a handler's run
// under a lock.
struct HandlerHooks {
  bool (*returns_to_python)() = nullptr;
  bool (*run_pending_handlers)() = nullptr;
  bool (*call_has_raised)() = nullptr;
};
void set_handler_hooks(HandlerHooks hooks);
bool returns_to_python();
bool run_pending_handlers();
bool call_has_raised();
// Checks that the interpreter's handlers could run here: in the tests'
// build, fails at once when the calling thread holds a lock of the
// process's. For a signal check that runs them itself.
inline void may_run_handlers(const char* what) { detail::may_run_handlers(what); }

// Whether the calling thread holds a lock of the process's (the console
// output's aside) inside a blocking step: what it would write now waits
// until the outermost blocking step ends with none held. A lock held outside
// every blocking step is one a fork takes, under which nothing is written.
inline bool holds_a_lock() { return detail::t_locks_held != 0 && detail::t_blocking_depth != 0; }
// What runs on a thread each time one of its blocking steps ends with no
// lock held: the lines that arose under its locks go out
// (contract_utils' terminal sets it as the program is loaded).
void set_after_locks_hook(void (*hook)());

template <class F>
std::invoke_result_t<F&> blocking(const char* what, F&& step) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::run_blocking(
        what, [](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &step);
  } else {
    struct Call {
      std::remove_reference_t<F>* f;
      std::optional<R> result;
    } call{&step, std::nullopt};
    detail::run_blocking(
        what, [](void* c) { static_cast<Call*>(c)->result.emplace((*static_cast<Call*>(c)->f)()); }, &call);
    return std::move(*call.result);
  }
}

// What a row does at each moment; a step left empty does nothing. The fork's
// steps run in the forking thread (before: once every earlier row's locks are
// held, then the row's own locks are taken; parent and child: once every lock
// is given back or made anew); they must be async-signal-safe in the child's
// sense: no allocation, no lock not made anew.
struct Steps {
  void (*before_fork)() = nullptr;
  void (*in_parent)() = nullptr;
  void (*in_child)() = nullptr;
  void (*at_interpreter_exit)() = nullptr;
  void (*at_process_exit)(int status) = nullptr;
};

// The same for a row whose steps need its cell: each is given the cell.
template <class T>
struct CellSteps {
  void (*before_fork)(T&) = nullptr;
  void (*in_parent)(T&) = nullptr;
  void (*in_child)(T&) = nullptr;
  void (*at_interpreter_exit)(T&) = nullptr;
  void (*at_process_exit)(T&, int status) = nullptr;
};

namespace detail {
// A row's steps as the walks call them; kept until the process ends once
// attached.
struct Bound {
  virtual ~Bound() = default;
  virtual void before_fork() const {}
  virtual void in_parent() const {}
  virtual void in_child() const {}
  virtual void at_interpreter_exit() const {}
  virtual void at_process_exit(int) const {}
};

template <class T>
struct BoundCell final : Bound {
  BoundCell(T& c, const CellSteps<T>& s) : cell(&c), steps(s) {}
  void before_fork() const override {
    if (steps.before_fork) steps.before_fork(*cell);
  }
  void in_parent() const override {
    if (steps.in_parent) steps.in_parent(*cell);
  }
  void in_child() const override {
    if (steps.in_child) steps.in_child(*cell);
  }
  void at_interpreter_exit() const override {
    if (steps.at_interpreter_exit) steps.at_interpreter_exit(*cell);
  }
  void at_process_exit(int status) const override {
    if (steps.at_process_exit) steps.at_process_exit(*cell, status);
  }
  T* cell;
  CellSteps<T> steps;
};

// Takes `steps` (made with new), or deletes it when the row has steps already.
bool attach(Row row, const Bound* steps);

struct LockOps {
  void (*lock)(void*);
  void (*unlock)(void*);
  void (*renew)(void*);
};
void attach_lock(Row row, void* lock, const LockOps& ops, std::initializer_list<std::condition_variable_any*> conds,
                 bool taken_by_fork);

// What the table does to a RowLock. The fork's own takes and gives back
// pass by the check: its walk takes the locks in the table's order.
template <class M>
struct Access<RowLock<M>> {
  static M& native(RowLock<M>& l) { return l.m_; }
  static void place(RowLock<M>& l, Place place) { l.place_ = place; }
  static void place(RowLock<M>& l, Row row, bool across_blocking) {
    place(l, Place{static_cast<unsigned char>(static_cast<unsigned>(row) + 1), across_blocking});
  }
  // Over the copy, which only the parent's threads could give back.
  static void renew(RowLock<M>& l) { new (&l.m_) M; }
};

template <class Lock>
inline constexpr LockOps kLockOps{
    [](void* l) { Access<Lock>::native(*static_cast<Lock*>(l)).lock(); },
    [](void* l) { Access<Lock>::native(*static_cast<Lock*>(l)).unlock(); },
    [](void* l) { Access<Lock>::renew(*static_cast<Lock*>(l)); },
};

// Takes a row's steps away again, so that a test may attach others; defined
// in the tests' build alone, so that nothing else links with it.
void detach_for_testing(Row row);
}  // namespace detail

// Gives `row` its steps. Once per row: a second attach is refused (false),
// and the first steps stay.
bool attach(Row row, const Steps& steps);

// Gives `row` steps that each take `cell`, which lives as long as the process.
template <class T>
bool attach(Row row, T& cell, const CellSteps<T>& steps) {
  return detail::attach(row, new detail::BoundCell<T>(cell, steps));
}

// Makes `lock` one that a fork takes first, as a lock of `row`, with the
// condition variables waited on under it.
template <class M, class... Conds>
void lock_across_fork(Row row, RowLock<M>& lock, Conds&... conds) {
  detail::Access<RowLock<M>>::place(lock, row, false);
  detail::attach_lock(row, &lock, detail::kLockOps<RowLock<M>>, {&conds...}, true);
}

// Makes `lock` anew in a child, without a fork taking it: for a lock held
// around terminal or file I/O that may block for as long as a reader pleases
// (a fork must not wait for it), and that guards nothing the child reads
// but the order of its steps. It is only ever taken inside a blocking step.
template <class M>
void renew_in_child(Row row, RowLock<M>& lock) {
  detail::Access<RowLock<M>>::place(lock, row, true);
  detail::attach_lock(row, &lock, detail::kLockOps<RowLock<M>>, {}, false);
}

// The process-wide record of `row`, never destroyed, whose lock `mu` a fork
// takes, and the row's steps, which each take it. Its accessor makes it as
// the program is loaded: `return *OZ_AT_LOAD(new_with_fork_lock(...));`.
template <class T, class Lock>
T* new_with_fork_lock(Row row, Lock T::*mu, const CellSteps<T>& steps = {}) {
  auto* made = new T;
  lock_across_fork(row, made->*mu);
  if (steps.before_fork || steps.in_parent || steps.in_child || steps.at_interpreter_exit || steps.at_process_exit)
    attach(row, *made, steps);
  return made;
}

// The module's exit hook: the rows' at_interpreter_exit steps, in order.
void interpreter_exit();

// Registers the process's exit (on_exit) once more: the latest registration
// runs first among the process's exit functions, so a call made after
// another library registered its clean-up puts the exit's steps before it.
// The steps run once, at the first of the registrations to run.
void arm_process_exit();

}  // namespace process_life
