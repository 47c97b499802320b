#pragma once
// The entry routines through which every Python-visible callable is entered
// (entry.cpp), and the slot functions made of them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ostrel_zurud/py/error.hpp"
#include "ostrel_zurud/py/ref.hpp"

namespace ostrel_zurud::py {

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
// The Py_mod_exec slot of a module whose exec is F (0 or -1 with the
// exception set, as F gives).
template <int (*F)(PyObject*)>
int module_exec(PyObject* module) {
  return detail::enter_exec(F, module);
}

}  // namespace ostrel_zurud::py
