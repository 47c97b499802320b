// Test-only extension: drives the property description readers and the
// physical node conversion from Python, so that fixtures packed by Python's
// msgpack can be checked against dumps computed in Python.
//
//   ir_props(data: bytes) -> str        canonical JSON of one IR description
//   phys_props(data: bytes) -> str      the same for a physical description
//   ir_plan(data: bytes) -> str         a node list: [{"id", "input_ids", "properties"}]
//   phys_plan(data: bytes) -> str       null, or [{"id", "input_ids", "ir_node_id", "properties"}]
//   phys_nodes_json(data: bytes) -> str the upload's node records of a physical plan
//   kinds("ir" | "phys") -> [(kind, [(field, presence, form, type name)])]
//
// Every reading error raises ValueError with its text.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contract_utils/try.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/observer_inputs.hpp"
#include "oc_observatory_models/physical_node_conversion.hpp"
#include "oc_observatory_models/property_descriptions.hpp"

namespace {

namespace oom = oc_observatory_models;
namespace mr = msgpack_reader;
using json = nlohmann::json;

// On false a Python exception is already set. The view points into the bytes object itself, so it
// is valid only while the caller's reference to arg lives.
bool bytes_of(PyObject* arg, std::string_view* out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes");
    return false;
  }
  // Asking for the size as well admits zero bytes, which packed data can contain; without a size
  // pointer the call rejects them.
  if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return false;
  *out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* raise(const mr::Error& e) {
  PyErr_SetString(PyExc_ValueError, e.message.c_str());
  return nullptr;
}

// Shared path of the JSON functions: f turns the borrowed bytes into a Result, whose error becomes
// a ValueError and whose value becomes a Python string. nlohmann::json keeps object keys sorted,
// so the dump does not depend on the order in which f inserts them.
template <class F>
PyObject* with_bytes(PyObject* arg, F&& f) {
  std::string_view data;
  if (!bytes_of(arg, &data)) return nullptr;
  mr::Result<json> r = f(data);
  if (!r) return raise(r.error());
  return text(r->dump());
}

template <class D>
PyObject* props(PyObject*, PyObject* arg) {
  // The lambda must spell out its return type: OZ_TRY returns the error early while the normal
  // path returns JSON, and both have to convert to one Result.
  return with_bytes(arg, [](std::string_view data) -> mr::Result<json> {
    mr::Reader r(data);
    auto d = OZ_TRY(D::deserialize(r));
    return oom::canonical_json(d);
  });
}

PyObject* ir_plan(PyObject*, PyObject* arg) {
  return with_bytes(arg, [](std::string_view data) -> mr::Result<json> {
    auto nodes = OZ_TRY(mr::read_top<std::vector<oom::IrNodeDescription>>(data));
    json out = json::array();
    for (const auto& n : nodes)
      out.push_back({{"id", n.id}, {"input_ids", n.input_ids}, {"properties", oom::canonical_json(n.properties)}});
    return out;
  });
}

PyObject* phys_plan(PyObject*, PyObject* arg) {
  return with_bytes(arg, [](std::string_view data) -> mr::Result<json> {
    auto nodes = OZ_TRY(oom::PhysicalNodeDescription::deserialize_list(data));
    // The list has two layers: a failed read has already left through OZ_TRY, and a missing list
    // becomes null here. phys_nodes_json turns the same case into an empty array.
    if (!nodes) return json(nullptr);
    json out = json::array();
    for (const auto& n : *nodes)
      out.push_back({{"id", n.id},
                     {"input_ids", n.input_ids},
                     {"ir_node_id", n.ir_node_id ? json(*n.ir_node_id) : json(nullptr)},
                     {"properties", oom::canonical_json(n.properties)}});
    return out;
  });
}

PyObject* phys_nodes_json(PyObject*, PyObject* arg) {
  return with_bytes(arg, [](std::string_view data) -> mr::Result<json> {
    auto nodes = OZ_TRY(oom::PhysicalNodeDescription::deserialize_list(data));
    json out = json::array();
    if (nodes)
      for (const auto& n : *nodes) out.push_back(oom::convert_physical_node(n).serialize());
    return out;
  });
}

PyObject* field_tuple(const oom::DescriptionFieldInfo& f) {
  PyObject* items[] = {text(f.name), text(f.presence), text(f.form), text(f.type_name)};
  PyObject* t = PyTuple_New(4);
  for (Py_ssize_t i = 0; i < 4; ++i) {
    // All four strings and the tuple are checked before the tuple takes over any of them, so on
    // failure this function still owns each one and drops it here.
    if (!items[i] || !t) {
      for (auto* o : items) Py_XDECREF(o);
      Py_XDECREF(t);
      return nullptr;
    }
  }
  // PyTuple_SetItem steals the reference, so the items are not released afterwards.
  for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SetItem(t, i, items[i]);
  return t;
}

PyObject* kinds(PyObject*, PyObject* arg) {
  Py_ssize_t n = 0;
  const char* which = PyUnicode_Check(arg) ? PyUnicode_AsUTF8AndSize(arg, &n) : nullptr;
  if (!which) {
    // A str that cannot be encoded as UTF-8, such as a lone surrogate, has set its own error,
    // which is kept; an argument of another type has set none.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected \"ir\" or \"phys\"");
    return nullptr;
  }
  const std::string_view w(which, static_cast<std::size_t>(n));
  if (w != "ir" && w != "phys") {
    PyErr_SetString(PyExc_ValueError, "expected \"ir\" or \"phys\"");
    return nullptr;
  }
  const auto table = w == "ir" ? oom::ir_props_kinds() : oom::physical_props_kinds();
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (const auto& kind : table) {
    PyObject* fields = PyList_New(0);
    // ok carries a failure forward: once false, later fields are skipped, name and pair stay null,
    // and the single exit below cleans up.
    bool ok = fields != nullptr;
    for (const auto& f : kind.fields) {
      PyObject* t = ok ? field_tuple(f) : nullptr;
      // PyList_Append takes its own reference, as PyTuple_Pack does below, so the local ones are
      // dropped whether or not it succeeds.
      ok = t && PyList_Append(fields, t) == 0;
      Py_XDECREF(t);
    }
    PyObject* name = ok ? text(kind.name) : nullptr;
    PyObject* pair = name ? PyTuple_Pack(2, name, fields) : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(fields);
    if (!pair || PyList_Append(out, pair) < 0) {
      Py_XDECREF(pair);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(pair);
  }
  return out;
}

// METH_O hands each function its one argument directly, without a tuple. The row of nulls ends the
// table.
PyMethodDef kMethods[] = {
    {"ir_props", props<oom::IrPropsDescription>, METH_O, "Canonical JSON of one IR property description."},
    {"phys_props", props<oom::PhysicalPropsDescription>, METH_O,
     "Canonical JSON of one physical property description."},
    {"ir_plan", ir_plan, METH_O, "Canonical JSON of an IR plan's node list."},
    {"phys_plan", phys_plan, METH_O, "Canonical JSON of a physical plan's node list."},
    {"phys_nodes_json", phys_nodes_json, METH_O, "The upload's node records of a physical plan."},
    {"kinds", kinds, METH_O, "The field tables of one union."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module does not support sub-interpreters.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_oz_plan_probe", "Test-only driver of the plan description readers.", -1, kMethods,
    nullptr,               nullptr,          nullptr,                                            nullptr,
};

}  // namespace

// The import system looks for PyInit_ followed by the module name; that name itself starts with an
// underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__oz_plan_probe() { return PyModule_Create(&kModule); }
