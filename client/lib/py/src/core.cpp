// The small conversions of core.hpp; its other parts have a header and a
// file each: the interpreter lock (lock.hpp: lock.cpp, and python_calls.cpp
// for the calls from the runtime's threads), references (ref.hpp: ref.cpp),
// errors (error.hpp: error.cpp) and the entry routines (entry.hpp: entry.cpp).
#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::py {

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
