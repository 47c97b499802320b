#include "ostrel_zurud/py/core.hpp"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "client_core/runtime.hpp"
#include "contract_utils/fork_lock.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud::py {
namespace {

thread_local long t_gil_count = 0;

struct PendingPool {
  std::mutex mu;
  std::vector<PyObject*> refs;
  std::atomic<bool> dirty{false};
};
PendingPool& pool() {
  // A child whose copy a worker held would wait for it at its first call.
  static PendingPool* p = contract_utils::new_with_fork_lock(&PendingPool::mu);
  return *p;
}

[[noreturn]] void abort_at_boundary() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// The per-thread entry count, taken for the length of one entry.
class EntryCount {
 public:
  EntryCount() {
    if (t_gil_count < 0) abort_at_boundary();
    ++t_gil_count;
  }
  ~EntryCount() { --t_gil_count; }
};

constexpr const char* kPanicDefaultText = "panic with a payload that is not text";

PyErrValue panic_value(const char* text) {
  return PyErrValue::lazy(PyErrValue::Lazy::None, text ? text : kPanicDefaultText);
}

// Runs an implementation, turning a panic (any C++ exception) into the panic
// exception; anything escaping that aborts the process.
template <class Body>
PyObject* run_entry(Body&& body) {
  try {
    EntryCount count;
    drain_pending_releases();
    PyResult<Ref> r = [&]() -> PyResult<Ref> {
      try {
        return body();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const client_core::runtime::ForkedProcess& e) {
        return tl::unexpected(PyErrValue::lazy(PyErrValue::Lazy::RuntimeError, e.what()));
      } catch (const std::exception& e) {
        return tl::unexpected(panic_value(e.what()));
      } catch (...) {
        return tl::unexpected(panic_value(nullptr));
      }
    }();
    if (r) return r->release();
    std::move(r.error()).restore();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;  // the finalizing interpreter ends this thread
  } catch (...) {
    abort_at_boundary();
  }
}

// The entry of a callable, counted as the interpreter counts its own calls:
// a callback that calls back in (an __iter__, an __index__) nests entries on
// the C stack, and deep nesting ends in RecursionError instead of overflowing
// it. A thread that the finalizing interpreter ends unwinds past the count,
// which then goes with its thread state. Releases and the module's exec are
// not counted: they run at any depth.
template <class Body>
PyObject* run_counted_entry(Body&& body) {
  if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return nullptr;
  PyObject* r = run_entry(std::forward<Body>(body));
  Py_LeaveRecursiveCall();
  return r;
}

PyObject* builtin_exception(PyErrValue::Lazy kind) {
  switch (kind) {
    case PyErrValue::Lazy::TypeError: return PyExc_TypeError;
    case PyErrValue::Lazy::ValueError: return PyExc_ValueError;
    case PyErrValue::Lazy::RuntimeError: return PyExc_RuntimeError;
    case PyErrValue::Lazy::OverflowError: return PyExc_OverflowError;
    case PyErrValue::Lazy::SystemError: return PyExc_SystemError;
    case PyErrValue::Lazy::ImportError: return PyExc_ImportError;
    default: return nullptr;
  }
}

// A raised Python exception held by the client core. Its text is taken when
// it is made, under the lock: the threads that ask for it later (logging on
// the runtime, a stream's error) never take the interpreter lock.
class RaisedError final : public client_core::PyErrHandle {
 public:
  RaisedError(Ref type, Ref value, Ref tb)
      : type_(std::move(type)), value_(std::move(value)), tb_(std::move(tb)),
        text_(exception_text(type_.get(), value_.get())) {}
  std::string text() const override { return text_; }
  std::string debug() const override { return text_; }
  Ref type_, value_, tb_;
  std::string text_;
};

// One module exception class: its qualified name and, once made, the class.
struct ExceptionCell {
  const char* qualified_name;
  PyObject* cls = nullptr;
};

ExceptionCell& cell_for(PyErrValue::Lazy kind) {
  static ExceptionCell not_found{"ostrel_zurud.NotFoundError"};
  static ExceptionCell auth_load{"ostrel_zurud.AuthLoadError"};
  static ExceptionCell misspecified{"ostrel_zurud.ComputeClusterMisspecified"};
  static ExceptionCell encoded{"ostrel_zurud.EncodedOstrelError"};
  switch (kind) {
    case PyErrValue::Lazy::NotFoundError: return not_found;
    case PyErrValue::Lazy::AuthLoadError: return auth_load;
    case PyErrValue::Lazy::ComputeClusterMisspecified: return misspecified;
    case PyErrValue::Lazy::EncodedOstrelError: return encoded;
    case PyErrValue::Lazy::None:
    case PyErrValue::Lazy::TypeError:
    case PyErrValue::Lazy::ValueError:
    case PyErrValue::Lazy::RuntimeError:
    case PyErrValue::Lazy::OverflowError:
    case PyErrValue::Lazy::SystemError:
    case PyErrValue::Lazy::ImportError: break;
  }
  throw client_core::Panic("an interpreter exception kind has no module exception class");
}

PyObject* g_panic_type = nullptr;  // made once, kept for the process

// The class of a lazy error; the module classes are created on first use.
PyObject* lazy_class(PyErrValue::Lazy kind) {
  if (kind == PyErrValue::Lazy::None) return panic_exception_type();
  if (PyObject* b = builtin_exception(kind)) return b;
  auto cls = exception_type(kind);
  if (!cls) throw client_core::Panic("Failed to initialize new exception type.");
  return *cls;
}

}  // namespace

// --- interpreter lock ---------------------------------------------------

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

// --- calls into Python from the runtime's threads ---------------------------

namespace {

struct PythonCalls {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool abandoned = false;  // the exit stopped waiting for those in progress
  int running = 0;
};
PythonCalls& python_calls() {
  static auto* c = new PythonCalls;  // used by threads still running at exit
  return *c;
}

struct PythonCall {
  std::function<void()> body;
  bool finished = false;  // both under python_calls().mu
  bool ran = false;
};

// The thread of one call. Nothing on its stack between the interpreter and
// the thread's start has a destructor that takes the lock: the interpreter
// may end the thread inside the body.
void run_python_call(void* raw) {
  std::unique_ptr<std::shared_ptr<PythonCall>> owned(static_cast<std::shared_ptr<PythonCall>*>(raw));
  PythonCall& call = **owned;
  bool ran = false;
  if (!must_leave_interpreter()) {
    const PyGILState_STATE state = PyGILState_Ensure();
    ++t_gil_count;
    try {
      call.body();
      ran = true;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The body reports its own failures; an escaped one only ends it.
    }
    drain_pending_releases();
    --t_gil_count;
    PyGILState_Release(state);
  }
  auto& calls = python_calls();
  {
    std::lock_guard lock(calls.mu);
    call.finished = true;
    call.ran = ran;
    --calls.running;
  }
  calls.cv.notify_all();
}

}  // namespace

bool call_in_python(std::function<void()> body) {
  auto& calls = python_calls();
  auto call = std::make_shared<PythonCall>(PythonCall{std::move(body)});
  {
    std::lock_guard lock(calls.mu);
    if (calls.stopped) return false;
    ++calls.running;
  }
  auto* arg = new std::shared_ptr<PythonCall>(call);
  if (PyThread_start_new_thread(&run_python_call, arg) == static_cast<unsigned long>(-1)) {
    delete arg;
    std::lock_guard lock(calls.mu);
    --calls.running;
    return false;
  }
  std::unique_lock lock(calls.mu);
  calls.cv.wait(lock, [&] { return call->finished || calls.abandoned; });
  return call->ran;
}

void stop_calls_into_python(std::chrono::steady_clock::duration limit) {
  auto& calls = python_calls();
  std::unique_lock lock(calls.mu);
  calls.stopped = true;
  calls.cv.wait_for(lock, limit, [&] { return calls.running == 0; });
  calls.abandoned = true;
  calls.cv.notify_all();
}

// --- references -----------------------------------------------------------

Ref::Ref(const Ref& other) : obj_(other.obj_) {
  // Copies are made only with the lock held.
  Py_XINCREF(obj_);
}

Ref& Ref::operator=(const Ref& other) {
  if (this != &other) {
    Py_XINCREF(other.obj_);
    reset();
    obj_ = other.obj_;
  }
  return *this;
}

Ref& Ref::operator=(Ref&& other) noexcept {
  if (this != &other) {
    reset();
    obj_ = std::exchange(other.obj_, nullptr);
  }
  return *this;
}

void release_later(PyObject* o) {
  if (!o) return;
  // A thread may be inside Python when the finalizing interpreter ends it,
  // at the exit or while the module is still being imported: its references
  // are then dropped by the unwinding, without the lock, and must be queued,
  // not released. The entry count alone cannot tell.
  if (gil_held() && really_holds_lock()) {
    Py_DECREF(o);
    return;
  }
  auto& p = pool();
  std::lock_guard lock(p.mu);
  p.refs.push_back(o);
  p.dirty.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  auto& p = pool();
  if (!p.dirty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> refs;
  {
    std::lock_guard lock(p.mu);
    refs.swap(p.refs);
    p.dirty.store(false, std::memory_order_release);
  }
  for (PyObject* o : refs) Py_DECREF(o);
}

// --- errors -------------------------------------------------------------

PyErrValue PyErrValue::fetch() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) return lazy(Lazy::SystemError, "error return without exception set");
  PyErrValue e;
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.tb_ = Ref::steal(tb);
  return e;
}

PyErrValue PyErrValue::from_handle(client_core::PyErrBox handle) {
  auto* raised = dynamic_cast<RaisedError*>(handle.get());
  if (!raised) return lazy(Lazy::SystemError, "a Python error was lost");
  PyErrValue e;
  e.type_ = std::move(raised->type_);
  e.value_ = std::move(raised->value_);
  e.tb_ = std::move(raised->tb_);
  return e;
}

void PyErrValue::restore() && {
  if (type_) {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
    return;
  }
  PyObject* cls = lazy_class(lazy_);
  PyObject* msg = PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size()));
  if (!msg) return;  // the interpreter's MemoryError/UnicodeError stands
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

Ref PyErrValue::normalized() && {
  std::move(*this).restore();
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return Ref::steal(v);
}

client_core::PyErrBox PyErrValue::into_handle() && {
  if (!type_) {
    Ref value = std::move(*this).normalized();
    PyObject* type = value ? reinterpret_cast<PyObject*>(Py_TYPE(value.get())) : nullptr;
    return std::make_unique<RaisedError>(Ref::borrow(type), std::move(value), Ref());
  }
  // A signal handler's exception comes unnormalized (its class, no instance):
  // its text is that of the instance the interpreter would make.
  PyObject* t = type_.release();
  PyObject* v = value_.release();
  PyObject* tb = tb_.release();
  PyErr_NormalizeException(&t, &v, &tb);
  return std::make_unique<RaisedError>(Ref::steal(t), Ref::steal(v), Ref::steal(tb));
}

PyResult<PyObject*> exception_type(PyErrValue::Lazy kind) {
  PyObject*& cell = cell_for(kind).cls;
  if (!cell) {
    PyObject* cls = PyErr_NewExceptionWithDoc(cell_for(kind).qualified_name, nullptr, PyExc_Exception, nullptr);
    if (!cls) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      std::string why = exception_text(t, v);
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      throw client_core::Panic("Failed to initialize new exception type.: " + why);
    }
    if (!cell) {
      cell = cls;  // lives until exit
    } else {
      Py_DECREF(cls);
    }
  }
  return cell;
}

void adopt_exception_type(PyErrValue::Lazy kind, PyObject* cls) {
  PyObject*& cell = cell_for(kind).cls;
  Py_INCREF(cls);
  Py_XDECREF(cell);
  cell = cls;
}

PyObject* panic_exception_type() {
  if (!g_panic_type) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "ostrel_zurud_runtime.PanicException",
        "An internal failure of ostrel_zurud: an invariant was broken. Please report it.", PyExc_BaseException,
        nullptr);
    if (!g_panic_type) abort_at_boundary();
  }
  return g_panic_type;
}

std::string exception_text(PyObject* type, PyObject* value) {
  std::string out = "<unknown>";
  if (type) {
    if (PyObject* q = PyObject_GetAttrString(type, "__qualname__")) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(q, &n)) out.assign(s, static_cast<std::size_t>(n));
      Py_DECREF(q);
    }
    PyErr_Clear();
  }
  out += ": ";
  PyObject* s = value ? PyObject_Str(value) : nullptr;
  Py_ssize_t n = 0;
  const char* text = s ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (text) {
    out.append(text, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  Py_XDECREF(s);
  return out;
}

PyErrValue with_note(PyErrValue e, std::string_view name) {
  Ref value = std::move(e).normalized();
  if (!value) return PyErrValue::fetch();
  std::string note = "while processing '" + std::string(name) + "'";
  PyObject* r = PyObject_CallMethod(value.get(), "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size()));
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();  // no add_note before 3.11: the exception passes on without it
  }
  PyObject* tb = PyException_GetTraceback(value.get());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  Py_INCREF(type);
  PyErr_Restore(type, value.release(), tb);
  return PyErrValue::fetch();
}

PyErrValue into_py_err(client_core::ClientError e) {
  using K = client_core::ClientError::Kind;
  using L = PyErrValue::Lazy;
  switch (e.kind()) {
    case K::PyErr:
      return PyErrValue::from_handle(e.take_py_err());
    case K::GRPCError:
      return PyErrValue::lazy(e.is_encoded_ostrel_error() ? L::EncodedOstrelError : L::RuntimeError, e.text());
    case K::StatusError:
      return PyErrValue::lazy(e.status_error().status == 404 ? L::NotFoundError : L::ValueError, e.text());
    case K::AuthLoadError: return PyErrValue::lazy(L::AuthLoadError, e.text());
    case K::ComputeClusterMisspecified: return PyErrValue::lazy(L::ComputeClusterMisspecified, e.text());
    case K::UuidParsingError:
    case K::Other: return PyErrValue::lazy(L::ValueError, e.text());
    case K::HttpTransportError:
    case K::MiddlewareError:
    case K::GRPCTransportError: return PyErrValue::lazy(L::RuntimeError, e.text());
  }
  return PyErrValue::lazy(L::RuntimeError, e.text());
}

client_core::PyErrBox check_signals() {
  // A waiting daemon thread during finalization: the wait goes on, and the
  // thread leaves when it would take the lock back. On the finalizing thread
  // the checks go on until finalization itself begins.
  if (g_finalizing_thread.load() != 0 && is_finalizing()) return nullptr;
  GilGuard gil;
  if (PyErr_CheckSignals() != -1) return nullptr;
  PyErrValue e = PyErr_Occurred() ? PyErrValue::fetch()
                                  : PyErrValue::lazy(PyErrValue::Lazy::SystemError,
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
// atexit._run_exitfuncs()) still works and still ends on Ctrl-C.
PyResult<Ref> at_exit() {
  g_finalizing_thread.store(PyThread_get_thread_ident());
  without_lock([] {
    client_core::runtime::stop_signal_checks();
    client_core::runtime::stop_workers_at_exit();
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

// --- entry routines ------------------------------------------------------

namespace detail {
namespace {

// 0 for the None of a finished entry, -1 when it raised.
int status_of(PyObject* r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace

PyObject* enter_fastcall(FastcallImpl f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return run_counted_entry([&] { return f(self, args, nargs, kwnames); });
}

PyObject* enter_noargs(NoargsImpl f, PyObject* self) {
  return run_counted_entry([&] { return f(self); });
}

PyObject* enter_new(NewImpl f, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_counted_entry([&] { return f(type, args, kwargs); });
}

PyObject* enter_getter(GetterImpl f, PyObject* self, void* closure) {
  return run_counted_entry([&] { return f(self, closure); });
}

int enter_setter(SetterImpl f, PyObject* self, PyObject* value, void* closure) {
  return status_of(run_counted_entry([&]() -> PyResult<Ref> {
    if (auto done = f(self, value, closure); !done) return tl::unexpected(std::move(done.error()));
    return none();
  }));
}

int enter_exec(int (*f)(PyObject*), PyObject* module) {
  // Before any reference is held: a thread importing the module may be
  // ended by the interpreter's exit at any point from here on.
  resolve_finalization_probe();
  return status_of(run_entry([&]() -> PyResult<Ref> {
    if (f(module) != 0) return fetched();
    return none();
  }));
}

void enter_unraisable(void (*f)(void*), void* arg) {
  PyObject* r = run_entry([&]() -> PyResult<Ref> {
    f(arg);
    return none();
  });
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace detail

// --- small conversions ----------------------------------------------------

PyResult<Ref> to_py(std::string_view s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) return fetched();
  return Ref::steal(o);
}

Ref to_py(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

Ref none() { return Ref::borrow(Py_None); }

std::string type_name(PyObject* obj) {
  std::string out = "?";
  if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__")) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(n, &len)) out.assign(s, static_cast<std::size_t>(len));
    Py_DECREF(n);
  }
  PyErr_Clear();
  return out;
}

tl::unexpected<PyErrValue> not_instance(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) return type_error("'None' is not an instance of '" + std::string(expected) + "'");
  return type_error("'" + type_name(obj) + "' object is not an instance of '" + std::string(expected) + "'");
}

PyResult<std::string> str_utf8(PyObject* obj, const char* expected) {
  if (!PyUnicode_Check(obj)) return not_instance(obj, expected);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return fetched();
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace ostrel_zurud::py
