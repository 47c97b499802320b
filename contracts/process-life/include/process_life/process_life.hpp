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
// Registrations last as long as the process: a lock or a cell handed over
// here must too.

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>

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
  X(config, "the configuration")                                             \
  X(config_read_failure, "the configuration file's last read failure")       \
  X(console_output, "the console output")                                    \
  X(control_plane_client, "the control plane's client")                      \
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
void attach_lock(Row row, void* lock, const LockOps& ops, std::initializer_list<std::condition_variable*> conds,
                 bool taken_by_fork);

template <class Lock>
inline constexpr LockOps kLockOps{
    [](void* l) { static_cast<Lock*>(l)->lock(); },
    [](void* l) { static_cast<Lock*>(l)->unlock(); },
    [](void* l) { new (l) Lock; },  // over the copy, which only the parent's threads could unlock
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
template <class Lock, class... Conds>
void lock_across_fork(Row row, Lock& lock, Conds&... conds) {
  detail::attach_lock(row, &lock, detail::kLockOps<Lock>, {&conds...}, true);
}

// Makes `lock` anew in a child, without a fork taking it: for a lock held
// around terminal or file I/O that may block for as long as a reader pleases
// (a fork must not wait for it), and that guards nothing the child reads
// but the order of its writes.
template <class Lock>
void renew_in_child(Row row, Lock& lock) {
  detail::attach_lock(row, &lock, detail::kLockOps<Lock>, {}, false);
}

// The process-wide record of `row`, made on first use and never destroyed,
// whose lock `mu` a fork takes, and the row's steps, which each take it.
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
