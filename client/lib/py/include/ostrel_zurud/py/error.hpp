#pragma once
// Python errors as values, the module's exception classes and the panic
// exception, and the conversion of client errors into them (error.cpp).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "ostrel_zurud/py/ref.hpp"

namespace ostrel_zurud::py {

// A Python exception as a value: either one the interpreter raised (kept
// whole: class, value, traceback) or a lazily built one (class + message).
class PyErrValue {
 public:
  // The class of a lazy value: one of the interpreter's, one of the module's,
  // or (Panic) the panic exception.
  enum class Class { Panic, TypeError, ValueError, RuntimeError, OverflowError, SystemError, ImportError,
                     NotFoundError, AuthLoadError, ComputeClusterMisspecified, EncodedOstrelError };

  // Takes the interpreter's current exception (there must be one; else SystemError).
  static PyErrValue fetch();
  static PyErrValue lazy(Class kind, std::string message) { return PyErrValue(kind, std::move(message)); }
  static PyErrValue from_handle(client_core::PyErrBox handle);

  // Sets it as the interpreter's current exception.
  void restore() &&;
  // The exception object itself (created now for a lazy one).
  Ref normalized() &&;

  // Wraps it for the client core (the PyErr variant of ClientError).
  client_core::PyErrBox into_handle() &&;

 private:
  PyErrValue(Class kind, std::string message) : lazy_(kind), message_(std::move(message)) {}
  PyErrValue() = default;
  // Empty for one the interpreter raised.
  std::optional<Class> lazy_;
  std::string message_;
  Ref type_, value_, tb_;
};

template <class T>
using PyResult = tl::expected<T, PyErrValue>;

inline tl::unexpected<PyErrValue> type_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Class::TypeError, std::move(m)));
}
inline tl::unexpected<PyErrValue> value_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Class::ValueError, std::move(m)));
}
inline tl::unexpected<PyErrValue> runtime_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Class::RuntimeError, std::move(m)));
}
inline tl::unexpected<PyErrValue> overflow_error(std::string m) {
  return tl::unexpected(PyErrValue::lazy(PyErrValue::Class::OverflowError, std::move(m)));
}
// The interpreter's current exception as an error result.
inline tl::unexpected<PyErrValue> fetched() { return tl::unexpected(PyErrValue::fetch()); }

// The conversion of a client error into the Python exception callers see.
PyErrValue into_py_err(client_core::ClientError e);

// The module's four exception classes, created once per process.
PyResult<PyObject*> exception_type(PyErrValue::Class kind);
// Makes this library's cells hold classes created elsewhere (a test probe
// adopts the module's classes so that both raise the very same ones).
void adopt_exception_type(PyErrValue::Class kind, PyObject* cls);

// Makes the panic exception class (derives from BaseException; not a module
// attribute), once. Every module's exec does it first, while nothing is
// pending: made on first use, by a panic met while an error is pending or
// memory is short, it could fail where nothing but an abort is left.
// False, with the interpreter's error set, when it cannot be made.
bool make_panic_exception_type();
// The class; SystemError stands in where it could not be made.
PyObject* panic_exception_type();

// Adds the note "while processing '<name>'" to the exception (best effort).
PyErrValue with_note(PyErrValue e, std::string_view name);

// "<qualname>: <str(value)>" of a raised exception.
std::string exception_text(PyObject* type, PyObject* value);

}  // namespace ostrel_zurud::py
