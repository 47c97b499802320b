#pragma once
// The thin binding layer over the CPython limited API (3.10 stable ABI):
// interpreter-lock bookkeeping, owned references that may be dropped off the
// lock, Python errors as values, the panic exception, and the entry routines
// through which every Python-visible callable is entered.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/py/lock.hpp"
#include "ostrel_zurud/py/ref.hpp"

namespace ostrel_zurud::py {

// --- errors -------------------------------------------------------------

// A Python exception as a value: either one the interpreter raised (kept
// whole: class, value, traceback) or a lazily built one (class + message).
class PyErrValue {
 public:
  // The class of a lazy value: one of the interpreter's, one of the module's,
  // or (Panic) the panic exception.
  enum class Lazy { Panic, TypeError, ValueError, RuntimeError, OverflowError, SystemError, ImportError,
                    NotFoundError, AuthLoadError, ComputeClusterMisspecified, EncodedOstrelError };

  // Takes the interpreter's current exception (there must be one; else SystemError).
  static PyErrValue fetch();
  static PyErrValue lazy(Lazy kind, std::string message) { return PyErrValue(kind, std::move(message)); }
  static PyErrValue from_handle(client_core::PyErrBox handle);

  // Sets it as the interpreter's current exception.
  void restore() &&;
  // The exception object itself (created now for a lazy one).
  Ref normalized() &&;

  // Wraps it for the client core (the PyErr variant of ClientError).
  client_core::PyErrBox into_handle() &&;

 private:
  PyErrValue(Lazy kind, std::string message) : lazy_(kind), message_(std::move(message)) {}
  PyErrValue() = default;
  // Empty for one the interpreter raised.
  std::optional<Lazy> lazy_;
  std::string message_;
  Ref type_, value_, tb_;
};

template <class T>
using PyResult = tl::expected<T, PyErrValue>;

inline tl::unexpected<PyErrValue> type_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Lazy::TypeError, std::move(m)));
}
inline tl::unexpected<PyErrValue> value_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Lazy::ValueError, std::move(m)));
}
inline tl::unexpected<PyErrValue> runtime_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Lazy::RuntimeError, std::move(m)));
}
inline tl::unexpected<PyErrValue> overflow_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Lazy::OverflowError, std::move(m)));
}
// The interpreter's current exception as an error result.
inline tl::unexpected<PyErrValue> fetched() { return tl::unexpected(PyErrValue::fetch()); }
// TypeError "'<type>' object is not an instance of '<expected>'", or for None
// "'None' is not an instance of '<expected>'".
tl::unexpected<PyErrValue> not_instance(PyObject* obj, std::string_view expected);

// The conversion of a client error into the Python exception callers see.
PyErrValue into_py_err(client_core::ClientError e);

// The module's four exception classes, created once per process.
PyResult<PyObject*> exception_type(PyErrValue::Lazy kind);
// Makes this library's cells hold classes created elsewhere (a test probe
// adopts the module's classes so that both raise the very same ones).
void adopt_exception_type(PyErrValue::Lazy kind, PyObject* cls);

// The panic exception class (derives from BaseException; not a module attribute).
PyObject* panic_exception_type();

// Adds the note "while processing '<name>'" to the exception (best effort).
PyErrValue with_note(PyErrValue e, std::string_view name);

// "<qualname>: <str(value)>" of a raised exception.
std::string exception_text(PyObject* type, PyObject* value);

// --- entry routines ------------------------------------------------------

using FastcallImpl = PyResult<Ref> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoargsImpl = PyResult<Ref> (*)(PyObject* self);
using NewImpl = PyResult<Ref> (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using GetterImpl = PyResult<Ref> (*)(PyObject* self, void* closure);
using SetterImpl = PyResult<void> (*)(PyObject* self, PyObject* value, void* closure);

namespace detail {
// None of them is noexcept: a thread that the finalizing interpreter ends
// unwinds through them (see retake_lock); anything else that escapes aborts.
PyObject* enter_fastcall(FastcallImpl f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* enter_noargs(NoargsImpl f, PyObject* self);
PyObject* enter_new(NewImpl f, PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* enter_getter(GetterImpl f, PyObject* self, void* closure);
int enter_setter(SetterImpl f, PyObject* self, PyObject* value, void* closure);
int enter_exec(int (*f)(PyObject*), PyObject* module);
// Runs `f` with the entry bookkeeping; a panic becomes an unraisable report.
void enter_unraisable(void (*f)(void*), void* arg);
}  // namespace detail

template <FastcallImpl F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return detail::enter_fastcall(F, self, args, nargs, kwnames);
}
template <NoargsImpl F>
PyObject* noargs(PyObject* self, PyObject*) {
  return detail::enter_noargs(F, self);
}
template <GetterImpl F>
PyObject* getter(PyObject* self, void* closure) {
  return detail::enter_getter(F, self, closure);
}
template <SetterImpl F>
int set_entry(PyObject* self, PyObject* value, void* closure) {
  return detail::enter_setter(F, self, value, closure);
}
template <NewImpl F>
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return detail::enter_new(F, type, args, kwargs);
}

// --- small conversions ----------------------------------------------------

PyResult<Ref> to_py(std::string_view s);
Ref to_py(bool b);
Ref none();
// `type(obj).__name__`, for messages.
std::string type_name(PyObject* obj);
// UTF-8 of a str (no copy beyond the std::string); TypeError when not a str.
PyResult<std::string> str_utf8(PyObject* obj, const char* expected = "str");

}  // namespace ostrel_zurud::py
