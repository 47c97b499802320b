#pragma once
// The thin binding layer over the CPython limited API (3.10 stable ABI), one
// header for each concern: interpreter-lock bookkeeping (lock.hpp), owned
// references that may be dropped off the lock (ref.hpp), Python errors as
// values and the panic exception (error.hpp), and the entry routines through
// which every Python-visible callable is entered (entry.hpp). This header
// includes them all and declares the small conversions (core.cpp).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "contract_utils/try.hpp"
#include "ostrel_zurud/py/entry.hpp"
#include "ostrel_zurud/py/error.hpp"
#include "ostrel_zurud/py/lock.hpp"
#include "ostrel_zurud/py/ref.hpp"

namespace ostrel_zurud::py {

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
