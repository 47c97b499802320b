/*
 * Converts Python arguments to C++ values, and a C++ UUID back to a Python one. An extractor
 * checks the object's type, converts it through the Python API and returns either the value or the
 * exception as an error value. Failures of the named arguments pass through one helper that
 * attaches the argument's name. All of it calls into the interpreter, so the caller must hold the
 * interpreter lock.
 */
#include "py_values.hpp"

#include <climits>

namespace ostrel_zurud::scheduler_py {
namespace {

// A null name leaves the error as it is, for callers that attach a note of their own further up.
template <class T>
PyResult<T> noted(PyResult<T> r, const char* name) {
  if (r || !name) return r;
  return tl::unexpected(py::with_note(std::move(r.error()), name));
}

// The UUID class, imported once and kept.
PyObject* uuid_class() {
  // The result is a borrowed reference that callers must not release. A failed import leaves this
  // null, so the next call tries again.
  static PyObject* cls = nullptr;
  if (!cls) {
    PyObject* mod = PyImport_ImportModule("uuid");
    if (!mod) return nullptr;
    cls = PyObject_GetAttrString(mod, "UUID");  // kept for the process's life
    Py_DECREF(mod);
  }
  return cls;
}

// Accepts 0 to max: with UINT32_MAX, 4294967295 passes and 4294967296 is an OverflowError.
PyResult<unsigned long long> index_u64(PyObject* obj, unsigned long long max) {
  // Refuses a float, which has no __index__; a bool passes and counts as 0 or 1.
  if (!PyIndex_Check(obj))
    return py::type_error("'" + py::type_name(obj) + "' object cannot be interpreted as an integer");
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) return py::fetched();
  Ref zero = Ref::steal(PyLong_FromLong(0));
  // The sign is tested apart so that a negative number gets its own message.
  const int neg = PyObject_RichCompareBool(idx.get(), zero.get(), Py_LT);
  if (neg < 0) return py::fetched();
  if (neg) return py::overflow_error("can't convert negative int to unsigned");
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // The failure value is also the valid 2^64 - 1, so a pending exception has to tell them apart.
  // It is cleared because the error returned here takes its place.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return py::overflow_error("out of range integral type conversion attempted");
  }
  if (v > max) return py::overflow_error("out of range integral type conversion attempted");
  return v;
}

}  // namespace

PyResult<bool> extract_bool(PyObject* obj, const char* name) {
  auto body = [&]() -> PyResult<bool> {
    if (PyBool_Check(obj)) return obj == Py_True;
    // numpy.bool_ is the one other boolean the callers hand over.
    Ref type = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
    // A failed lookup just means the type is not numpy's; its exception must not stay pending
    // during the calls below.
    PyErr_Clear();
    const std::string tn = py::type_name(obj);
    // numpy's scalar type goes by either name, depending on the release. The module test below
    // keeps out other classes so named.
    if (type && PyUnicode_Check(type.get()) && (tn == "bool_" || tn == "bool")) {
      auto mod = py::str_utf8(type.get());
      if (mod && *mod == "numpy") {
        const int t = PyObject_IsTrue(obj);
        if (t < 0) return py::fetched();
        return t == 1;
      }
    }
    return py::type_error("'" + tn + "' object cannot be converted to 'PyBool'");
  };
  return noted(body(), name);
}

// Null and None both mean no value; False is a value.
PyResult<std::optional<bool>> extract_optional_bool(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::optional<bool>{};
  auto b = extract_bool(obj, name);
  if (!b) return tl::unexpected(std::move(b.error()));
  return std::optional<bool>(*b);
}

PyResult<std::uint32_t> extract_u32(PyObject* obj, const char* name) {
  auto v = noted(index_u64(obj, UINT32_MAX), name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

PyResult<std::uint64_t> extract_u64(PyObject* obj, const char* name) {
  auto v = noted(index_u64(obj, ULLONG_MAX), name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return static_cast<std::uint64_t>(*v);
}

// Goes through the text form, which the uuid.UUID constructor parses.
PyResult<Ref> uuid_to_py(const contract_utils::Uuid& id) {
  PyObject* cls = uuid_class();
  if (!cls) return py::fetched();
  Ref hex = Ref::steal(PyUnicode_FromString(id.to_string().c_str()));
  if (!hex) return py::fetched();
  Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(cls, hex.get(), nullptr));
  if (!obj) return py::fetched();
  return obj;
}

PyResult<std::string> extract_bytes(PyObject* obj, const char* name) {
  auto body = [&]() -> PyResult<std::string> {
    if (PyBytes_Check(obj)) {
      char* data = nullptr;
      Py_ssize_t len = 0;
      // Copied by length, so zero bytes inside the data are kept.
      if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return py::fetched();
      return std::string(data, static_cast<std::size_t>(len));
    }
    // A str is a sequence as well, so it has to be refused before the sequence test.
    if (PyUnicode_Check(obj)) return py::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj))
      return py::type_error("'" + py::type_name(obj) + "' object cannot be converted to 'Sequence'");
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return py::fetched();
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    // The size is read once; if the sequence shrinks meanwhile, fetching the item fails and that
    // error is returned.
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(obj, i));
      if (!item) return py::fetched();
      // Stricter than index_u64: an object that merely offers __index__ is refused.
      if (!PyLong_Check(item.get()))
        return py::type_error("'" + py::type_name(item.get()) + "' object cannot be interpreted as an integer");
      const long v = PyLong_AsLong(item.get());
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::overflow_error("out of range integral type conversion attempted");
      }
      if (v < 0 || v > 255) return py::overflow_error(v < 0 ? "can't convert negative int to unsigned"
                                                             : "out of range integral type conversion attempted");
      out.push_back(static_cast<char>(v));
    }
    return out;
  };
  return noted(body(), name);
}

// Instances of subclasses pass too.
PyResult<void> expect_instance(PyObject* obj, PyTypeObject* type, const char* cls, const char* name) {
  if (PyObject_TypeCheck(obj, type)) return {};
  return noted(PyResult<void>(py::type_error("'" + py::type_name(obj) + "' object is not an instance of '" + cls + "'")),
               name);
}

}  // namespace ostrel_zurud::scheduler_py
