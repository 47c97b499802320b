#pragma once
// The process's life in one place: every piece of process-wide state (a
// cell) has one row in one table, which says what happens to it before a
// fork, in the parent after it, in the child, and at each stage of the exit.
// One fork handler and one exit sequence walk the table in its one declared
// order (table() below, process_life.cpp); a cell's owner attaches its steps
// and its fork locks to its row when the cell is made.
//
// The exit has two stages, each with its own way in:
//   at_interpreter_exit: the Python module's exit hook (run by atexit on the
//     thread that then finalizes the interpreter, with the interpreter lock
//     released; a step that needs Python takes the lock itself);
//   at_process_exit: the process's own exit (on_exit, after the interpreter
//     has gone; the status the process ends with).
// A fork takes the registered locks row by row, in the table's order (and a
// row's locks in the order they were attached), so a lock that is held while
// another is taken belongs to a row before that one's. The child makes every
// lock anew (a read-write lock taken by the parent's thread cannot be given
// back in the child: it knows its writer by a thread id the fork changed),
// with the condition variables waited on under it (a waiter of the parent's
// is still counted in the copy); then its steps run.
//
// Registrations last as long as the process: a lock attached here must too.

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>

namespace process_life {

enum class Row : unsigned char {
  interpreter_exit,
  signal_checks,
  runtime,
  retry_stop,
  telemetry_queue,
  oc_runs,
  block_pool,
  scheduler_watches,
  config,
  config_read_failure,
  control_plane_client,
  pending_releases,
  spans,
  trace_context,
  version_headers,
  stack_guard,
  log_output,
};

struct RowInfo {
  Row row;
  const char* name;  // what the sources name the row by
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

// Gives `row` its steps; once per row (a second attach replaces the first).
void attach(Row row, const Steps& steps);

namespace detail {
struct LockOps {
  void (*lock)(void*);
  void (*unlock)(void*);
  void (*renew)(void*);
};
void attach_lock(Row row, void* lock, const LockOps& ops, std::initializer_list<std::condition_variable*> conds);
}  // namespace detail

// Makes `lock` one that a fork takes first, as a lock of `row`, with the
// condition variables waited on under it.
template <class Lock, class... Conds>
void lock_across_fork(Row row, Lock& lock, Conds&... conds) {
  static constexpr detail::LockOps kOps{
      [](void* l) { static_cast<Lock*>(l)->lock(); },
      [](void* l) { static_cast<Lock*>(l)->unlock(); },
      [](void* l) { new (l) Lock; },  // over the copy, which only the parent's threads could unlock
  };
  detail::attach_lock(row, &lock, kOps, {&conds...});
}

// A process-wide record of `row`, made on first use and never destroyed,
// whose lock `mu` a fork takes.
template <class T, class Lock>
T* new_with_fork_lock(Row row, Lock T::*mu) {
  auto* made = new T;
  lock_across_fork(row, made->*mu);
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
