// The interpreter lock and the finalization probes: the entry count, the
// lock released around waits and taken back, the end of a thread that the
// finalizing interpreter would end, and the signal check with the exit hook.
#include "ostrel_zurud/py/lock.hpp"

#include <dlfcn.h>

#include <atomic>
#include <optional>
#include <utility>

#include "client_core/runtime.hpp"
#include "core_internal.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"
#include "process_life/at_load.hpp"
#include "process_life/process_life.hpp"

namespace ostrel_zurud::py {

namespace detail {
// process life: none, a thread's own count, which the child's one thread keeps as the forking thread had it
thread_local constinit long t_gil_count = 0;
}  // namespace detail

namespace {
// process life: none, a thread's own count of entries that let go of the lock (without_lock), kept by a child alike
thread_local constinit long t_released_count = 0;
// process life: none, a thread's own, taken by the boundary of the call it came in; a child's one thread keeps it
// Owned, but plain: the boundary reads it on every call, and a thread never ends with one (only a thread that
// the finalizing interpreter ends inside a call leaves it behind, with its thread state).
thread_local constinit client_core::PyErrHandle* t_raised_in_step = nullptr;
}  // namespace

using detail::t_gil_count;

namespace {

// Takes the lock (nested when this thread holds it already).
class GilGuard {
 public:
  GilGuard() : nested_(t_gil_count > 0) {
    if (!nested_) state_ = PyGILState_Ensure();
    ++t_gil_count;
  }
  ~GilGuard() {
    --t_gil_count;
    if (!nested_) PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_{};
  bool nested_;
};

// process life: none, set once the exit hook is registered with atexit; a child's interpreter has it as well
constinit std::atomic<bool> g_exit_hook_registered{false};

// process life: the interpreter's exit
// Set by the module's exit hook, which the interpreter runs on the thread
// that then finalizes it, before finalization begins.
std::atomic<unsigned long> g_finalizing_thread{0};

// Whether finalization has begun: Py_IsFinalizing from 3.13, _Py_IsFinalizing
// before. Neither is in the limited API, so the one the interpreter has is
// looked up when the module is first entered; without either the
// interpreter's own end of the thread stands (retake_lock). These probes,
// like the finalizing thread, need nothing at fork: the child's one thread
// is the forking one, and its interpreter the same.
using IsFinalizing = int (*)();
// process life: the interpreter's exit
std::atomic<IsFinalizing> g_is_finalizing{nullptr};
// PyThread_hang_thread, where the interpreter parks its threads instead of
// ending them (3.14 on).
using HangThread = void (*)();
// process life: the interpreter's exit
std::atomic<HangThread> g_hang_thread{nullptr};
// PyGILState_Check, outside the limited API too: whether this thread really
// holds the lock.
using HoldsLock = int (*)();
// process life: the interpreter's exit
std::atomic<HoldsLock> g_holds_lock{nullptr};

void* interpreter_symbol(const char* name) {
  if (void* p = dlsym(RTLD_DEFAULT, name)) return p;
  // A libpython loaded without global symbols: look in the library that
  // holds the limited API.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PyEval_SaveThread), &info) == 0 || !info.dli_fname) return nullptr;
  void* lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return nullptr;
  void* p = dlsym(lib, name);
  dlclose(lib);
  return p;
}

bool is_finalizing() {
  const IsFinalizing probe = g_is_finalizing.load();
  return probe && probe() != 0;
}

[[noreturn]] void leave_thread() {
  if (HangThread hang = g_hang_thread.load()) hang();
  PyThread_exit_thread();
}

}  // namespace

bool gil_held() { return t_gil_count > 0; }

bool must_leave_interpreter() {
  const unsigned long finalizer = g_finalizing_thread.load();
  if (finalizer == 0 || finalizer == PyThread_get_thread_ident()) return false;
  return is_finalizing();
}

namespace detail {

void resolve_finalization_probe() {
  void* probe = interpreter_symbol("Py_IsFinalizing");
  if (!probe) probe = interpreter_symbol("_Py_IsFinalizing");
  g_is_finalizing.store(reinterpret_cast<IsFinalizing>(probe));
  g_hang_thread.store(reinterpret_cast<HangThread>(interpreter_symbol("PyThread_hang_thread")));
  g_holds_lock.store(reinterpret_cast<HoldsLock>(interpreter_symbol("PyGILState_Check")));
}

bool really_holds_lock() {
  const HoldsLock check = g_holds_lock.load(std::memory_order_relaxed);
  return !check || check() != 0;
}

LockHold release_lock() {
  LockHold hold{nullptr, t_gil_count};
  t_gil_count = 0;
  hold.state = PyEval_SaveThread();
  ++t_released_count;
  return hold;
}

void retake_lock(const LockHold& hold) {
  // The thread state may be freed by now: the interpreter is not asked.
  if (must_leave_interpreter()) leave_thread();
  PyEval_RestoreThread(hold.state);
  --t_released_count;
  t_gil_count = hold.count;
}

client_core::PyErrBox take_raised_in_step() { return client_core::PyErrBox(std::exchange(t_raised_in_step, nullptr)); }

}  // namespace detail

client_core::PyErrBox take_raised_in_call() { return detail::take_raised_in_step(); }

// --- the signal check and the exit hook -----------------------------------

client_core::PyErrBox check_signals() {
  if (t_raised_in_step) return detail::take_raised_in_step();
  // A waiting daemon thread during finalization: the wait goes on, and the
  // thread leaves when it would take the lock back. On the finalizing thread
  // the checks go on until finalization itself begins.
  if (g_finalizing_thread.load() != 0 && is_finalizing()) return nullptr;
  GilGuard gil;
  if (PyErr_CheckSignals() != -1) return nullptr;
  PyErrValue e = PyErr_Occurred() ? PyErrValue::fetch()
                                  : PyErrValue::lazy(PyErrValue::Class::SystemError,
                                                     "PyErr_CheckSignals failed but no exception was set");
  return std::move(e).into_handle();
}

namespace {

// The first error of the interpreter's exit steps; touched only on the
// thread that runs them.
std::optional<PyErrValue>& exit_error() {
  // process life: none, touched only on the thread that runs the interpreter's exit
  return *OZ_AT_LOAD(new std::optional<PyErrValue>);
}

// The first step of the interpreter's exit: notes the thread that then
// finalizes the interpreter. What the later steps do, and why in that order:
// process_life.cpp.
void note_finalizing_thread() { g_finalizing_thread.store(PyThread_get_thread_ident()); }

// Run by atexit on the thread that then finalizes the interpreter, before
// finalization begins: the way in of the interpreter's exit.
PyResult<Ref> at_exit() {
  without_lock([] { process_life::interpreter_exit(); });
  if (std::optional<PyErrValue> e = std::exchange(exit_error(), std::nullopt)) return tl::unexpected(std::move(*e));
  return none();
}
const Row kAtExit = function<&at_exit>("_ostrel_zurud_at_exit");

}  // namespace

void at_exit_with_lock(PyResult<void> (*step)()) {
  GilGuard gil;
  PyResult<void> r = step();
  if (!r && !exit_error()) exit_error() = std::move(r.error());
}

void install_signal_check() { client_core::runtime::set_signal_checker(&check_signals); }

void install_blocking_hook() {
  process_life::set_blocking_hook([](void (*step)(void*), void* context) {
    if (gil_held()) {
      without_lock([&] { step(context); });
    } else {
      step(context);
    }
  });
  process_life::set_handler_hooks({
      .returns_to_python = [] { return t_gil_count > 0 || t_released_count > 0; },
      // The signal checks' own way in, which the exit stops: the first
      // exception of a call is the one it raises, and once it has one, the
      // handlers wait for the call's end.
      .run_pending_handlers =
          [] {
            if (t_raised_in_step) return true;
            client_core::PyErrBox e = client_core::runtime::check_signals_now();
            if (!e) return false;
            t_raised_in_step = e.release();
            return true;
          },
      .call_has_raised = [] { return t_raised_in_step != nullptr; },
  });
}

PyResult<void> register_exit_hook() {
  // Once a process, however often a module is executed.
  if (g_exit_hook_registered.load()) return {};
  PyObject* hook = PyCFunction_New(const_cast<PyMethodDef*>(&kAtExit.def), nullptr);
  // The way in of the interpreter's exit, the one hook the interpreter runs:
  // process life: the interpreter's exit
  PyObject* atexit = hook ? PyImport_ImportModule("atexit") : nullptr;
  PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(atexit);
  Py_XDECREF(hook);
  if (!done) {
    // What a signal's handler raised meanwhile (Ctrl-C's KeyboardInterrupt)
    // fails the import, as it fails any import, and the next one registers
    // the hook. Without the hook otherwise, a thread inside the module at
    // exit is ended by the interpreter itself, as its own threads are; the
    // import goes on.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return fetched();
    PyErr_Clear();
  }
  g_exit_hook_registered.store(true);
  // process life: the interpreter's exit
  (void)process_life::attach(process_life::Row::interpreter_exit, {.at_interpreter_exit = &note_finalizing_thread});
  return {};
}

}  // namespace ostrel_zurud::py
