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
#include "ostrel_zurud/py/error.hpp"
#include "ostrel_zurud/py/lock.hpp"
#include "ostrel_zurud/py/ref.hpp"

namespace ostrel_zurud::py {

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
// TypeError "'<type>' object is not an instance of '<expected>'", or for None
// "'None' is not an instance of '<expected>'".
tl::unexpected<PyErrValue> not_instance(PyObject* obj, std::string_view expected);
// UTF-8 of a str (no copy beyond the std::string); TypeError when not a str.
PyResult<std::string> str_utf8(PyObject* obj, const char* expected = "str");

}  // namespace ostrel_zurud::py
