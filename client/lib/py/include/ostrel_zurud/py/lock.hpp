#pragma once
// The interpreter lock: whether this thread holds it, the lock released
// around a wait and taken back (lock.cpp), the calls into Python from the
// runtime's threads (python_calls.cpp), the signal check of the blocking
// bridge and the module's exit hook (lock.cpp).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <functional>
#include <type_traits>

#include "client_core/error.hpp"
#include "ostrel_zurud/py/error.hpp"

namespace ostrel_zurud::py {

// Whether this thread is inside an entry that holds the interpreter lock, by
// the per-thread count of nested entries.
bool gil_held();

// True once the interpreter is being finalized by another thread: this
// thread must not take the interpreter lock again (the interpreter would end
// it inside the call that asks for the lock).
bool must_leave_interpreter();

namespace detail {
struct LockHold {
  PyThreadState* state;
  long count;
};
LockHold release_lock();
// Takes the lock back. During finalization the thread leaves here instead,
// as the interpreter ends its own threads: through the stack unwinding of
// thread exit, which every frame between here and the thread's start lets
// pass (none may be noexcept, and none catches it for good).
void retake_lock(const LockHold& hold);
}  // namespace detail

// Runs f() with the interpreter lock released and takes it back: the one
// place the module releases the lock. f must not touch Python objects.
template <class F>
std::invoke_result_t<F> without_lock(F&& f) {
  const detail::LockHold hold = detail::release_lock();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      detail::retake_lock(hold);
    } else {
      std::invoke_result_t<F> r = f();
      detail::retake_lock(hold);
      return r;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is leaving: without the lock
  } catch (...) {
    detail::retake_lock(hold);  // an internal failure is raised with the lock held
    throw;
  }
}

// Runs `body` holding the interpreter lock on a thread of its own and blocks
// the caller until it returns; for the runtime's threads, which never take
// the lock themselves: a thread still in Python when the interpreter is
// finalized is ended by it, and the runtime's threads must stay. False when
// the body did not run to its end: calls were stopped for the exit, the
// interpreter is finalizing, or no thread could be started.
bool call_in_python(std::function<void()> body);
// stop_calls_into_python (wait.hpp) ends them for the exit.

// What a signal handler raised during a blocking step of this thread's call
// (a line it wrote), taken once, or null; for a caller that ends the call
// otherwise than at the boundary, which raises it (cli_main's exit on
// Ctrl-C, the import's notice).
client_core::PyErrBox take_raised_in_call();

// The signal check of the blocking bridge: runs the Python signal handlers
// and gives the raised exception, or null. Installed by module init.
client_core::PyErrBox check_signals();
void install_signal_check();

// Every blocking step (process_life::blocking: a write to a terminal, a read
// or a save of config.toml) run with the interpreter lock released when the
// calling thread holds it; and such a step on a thread inside a call of the
// module ends when a signal handler raises (process_life::HandlerHooks),
// whose exception the call then raises at its boundary. Installed by module
// init, before its first write.
void install_blocking_hook();

// Registers the module's one exit hook with atexit, once a process: it walks
// the interpreter's exit of the process's table, whose steps and their
// order process_life.cpp tells. Fails with what a signal's handler raised
// during the registration; another failure leaves the process without it.
PyResult<void> register_exit_hook();

}  // namespace ostrel_zurud::py
