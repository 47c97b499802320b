// The interpreter lock and the finalization probes: the entry count, the
// lock released around waits and taken back, the end of a thread that the
// finalizing interpreter would end, and the signal check with the exit hook.
#include "ostrel_zurud/py/lock.hpp"

#include <dlfcn.h>

#include <atomic>

#include "client_core/runtime.hpp"
#include "contract_utils/retry.hpp"
#include "core_internal.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud::py {

namespace detail {
thread_local constinit long t_gil_count = 0;
}  // namespace detail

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

// Set by the module's exit hook, which the interpreter runs on the thread
// that then finalizes it, before finalization begins.
std::atomic<unsigned long> g_finalizing_thread{0};

// Whether finalization has begun: Py_IsFinalizing from 3.13, _Py_IsFinalizing
// before. Neither is in the limited API, so the one the interpreter has is
// looked up when the module is first entered; without either the
// interpreter's own end of the thread stands (retake_lock).
using IsFinalizing = int (*)();
std::atomic<IsFinalizing> g_is_finalizing{nullptr};
// PyThread_hang_thread, where the interpreter parks its threads instead of
// ending them (3.14 on).
using HangThread = void (*)();
std::atomic<HangThread> g_hang_thread{nullptr};
// PyGILState_Check, outside the limited API too: whether this thread really
// holds the lock.
using HoldsLock = int (*)();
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
  return hold;
}

void retake_lock(const LockHold& hold) {
  // The thread state may be freed by now: the interpreter is not asked.
  if (must_leave_interpreter()) leave_thread();
  PyEval_RestoreThread(hold.state);
  t_gil_count = hold.count;
}

}  // namespace detail

// --- the signal check and the exit hook -----------------------------------

client_core::PyErrBox check_signals() {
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

// Run by atexit on the thread that then finalizes the interpreter, before
// finalization begins: notes that thread, and waits out the signal checks in
// progress elsewhere with the lock released (a check there after this point
// would take the lock on a thread the interpreter ends). The runtime's
// workers are stopped at the process's own exit, after the interpreter's:
// a call made later on this thread (another atexit function, code after
// atexit._run_exitfuncs()) still works and still ends on Ctrl-C. From here
// on no request waits to be sent again: the exit's wait for the queued
// reports is short, and each of them is worth one attempt, not a pause.
PyResult<Ref> at_exit() {
  g_finalizing_thread.store(PyThread_get_thread_ident());
  without_lock([] {
    client_core::runtime::stop_signal_checks();
    client_core::runtime::stop_workers_at_exit();
    if (!client_core::runtime::forked_child()) contract_utils::retry::stop_retrying();
  });
  return none();
}
const Row kAtExit = function<&at_exit>("_stop_signal_checks");

}  // namespace

void install_signal_check() {
  client_core::runtime::set_signal_checker(&check_signals);
  static bool at_exit_registered = false;
  if (at_exit_registered) return;
  at_exit_registered = true;
  PyObject* hook = PyCFunction_New(const_cast<PyMethodDef*>(&kAtExit.def), nullptr);
  PyObject* atexit = hook ? PyImport_ImportModule("atexit") : nullptr;
  PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  // Without the hook a thread inside the module at exit is ended by the
  // interpreter itself, as its own threads are; the import goes on.
  if (!done) PyErr_Clear();
  Py_XDECREF(done);
  Py_XDECREF(atexit);
  Py_XDECREF(hook);
}

}  // namespace ostrel_zurud::py
