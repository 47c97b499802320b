// The argument kinds of the ApiClient methods that the binding layer lacks.

#include <string_view>

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// Recognizes numpy's boolean scalar by the module and name of its type, so numpy itself need not
// be imported or linked.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    // A type without a readable __module__ is simply not numpy's. The pending exception has to be
    // cleared, or it would linger while the caller goes on to build its own error.
    PyErr_Clear();
    return false;
  }
  auto m = py::str_utf8(module.get());
  if (!m || *m != "numpy") return false;
  const std::string name = py::type_name(obj);
  // The scalar type is called bool_ or bool depending on the numpy release, so both are accepted.
  return name == "bool_" || name == "bool";
}

}  // namespace

// Strict on purpose of the type, not the truth value: the integer 1 is refused with "'int' object
// is not an instance of 'bool'", although Python would treat it as true.
PyResult<bool> extract_flag(PyObject* obj, const char* name) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    // Returns 1, 0, or -1 with a Python exception set; the last case is fetched and passed on with
    // the argument's name.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return tl::unexpected(py::with_note(py::PyErrValue::fetch(), name));
    return truth == 1;
  }
  std::string text = obj == Py_None ? "'None' is not an instance of 'bool'"
                                    : "'" + py::type_name(obj) + "' object is not an instance of 'bool'";
  return tl::unexpected(py::with_note(py::PyErrValue::lazy(py::PyErrValue::Lazy::TypeError, std::move(text)), name));
}

// A null slot and None both mean absent; any other object must pass the 32-bit conversion, and its
// error is returned unchanged.
PyResult<std::optional<std::int32_t>> extract_optional_i32(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::optional<std::int32_t>{};
  auto v = py::extract_i32(obj, name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::optional<std::int32_t>(*v);
}

PyResult<std::optional<std::vector<api_models::DBCPUArchitectureModel>>> extract_optional_architectures(
    PyObject* obj, const char* name) {
  using Out = std::optional<std::vector<api_models::DBCPUArchitectureModel>>;
  // Absence is kept apart from a given list: only null or None gives the empty optional here.
  if (!obj || obj == Py_None) return Out{};
  auto v = models::extract_cpu_architectures(obj, name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return Out(std::move(*v));
}

}  // namespace ostrel_zurud::wrapped_client
