// The argument kinds of the ApiClient methods that the binding layer lacks.

#include <string_view>

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// uuid.UUID, looked up once under the interpreter lock and kept.
PyResult<PyObject*> uuid_class() {
  static PyObject* cls = nullptr;
  if (cls) return cls;
  Ref mod = Ref::steal(PyImport_ImportModule("uuid"));
  if (!mod) return py::fetched();
  PyObject* c = PyObject_GetAttrString(mod.get(), "UUID");
  if (!c) return py::fetched();
  cls = c;
  return cls;
}

PyResult<Uuid> uuid_of(PyObject* obj) {
  auto cls = uuid_class();
  if (!cls) return tl::unexpected(std::move(cls.error()));
  const int is = PyObject_IsInstance(obj, *cls);
  if (is < 0) return py::fetched();
  if (!is) return py::type_error("Expected a `uuid.UUID` instance.");
  Ref value = Ref::steal(PyObject_GetAttrString(obj, "int"));
  if (!value) return py::fetched();
  Ref shift = Ref::steal(PyLong_FromLong(64));
  Ref mask = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
  if (!shift || !mask) return py::fetched();
  Ref high = Ref::steal(PyNumber_Rshift(value.get(), shift.get()));
  Ref low = Ref::steal(PyNumber_And(value.get(), mask.get()));
  if (!high || !low) return py::fetched();
  const unsigned long long hi = PyLong_AsUnsignedLongLong(high.get());
  if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py::fetched();
  const unsigned long long lo = PyLong_AsUnsignedLongLong(low.get());
  if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py::fetched();
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return Uuid(bytes);
}

bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  auto m = py::str_utf8(module.get());
  if (!m || *m != "numpy") return false;
  const std::string name = py::type_name(obj);
  return name == "bool_" || name == "bool";
}

}  // namespace

PyResult<Uuid> extract_uuid(PyObject* obj, const char* name) {
  auto v = uuid_of(obj);
  if (!v) return tl::unexpected(py::with_note(std::move(v.error()), name));
  return v;
}

PyResult<std::optional<Uuid>> extract_optional_uuid(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::optional<Uuid>{};
  auto v = extract_uuid(obj, name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::optional<Uuid>(*v);
}

PyResult<bool> extract_flag(PyObject* obj, const char* name) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return tl::unexpected(py::with_note(py::PyErrValue::fetch(), name));
    return truth == 1;
  }
  std::string text = obj == Py_None ? "'None' is not an instance of 'bool'"
                                    : "'" + py::type_name(obj) + "' object is not an instance of 'bool'";
  return tl::unexpected(py::with_note(py::PyErrValue::lazy(py::PyErrValue::Lazy::TypeError, std::move(text)), name));
}

PyResult<std::optional<std::int32_t>> extract_optional_i32(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::optional<std::int32_t>{};
  auto v = py::extract_i32(obj, name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::optional<std::int32_t>(*v);
}

PyResult<std::optional<std::vector<api_models::DBCPUArchitectureModel>>> extract_optional_architectures(
    PyObject* obj, const char* name) {
  using Out = std::optional<std::vector<api_models::DBCPUArchitectureModel>>;
  if (!obj || obj == Py_None) return Out{};
  auto v = models::extract_cpu_architectures(obj, name);
  if (!v) return tl::unexpected(std::move(v.error()));
  return Out(std::move(*v));
}

}  // namespace ostrel_zurud::wrapped_client
