#pragma once
// The frame of the module's value classes: one declarative description per
// class (name, doc, base, and its fields as py::property rows), from which
// its Python type is made once. An instance holds one record by value; every
// getter reads it under a shared borrow and converts the field afresh
// (convert.hpp), so nothing handed out refers back into the record.

#include <cstddef>
#include <utility>
#include <vector>

#include "contract_utils/try.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "process_life/at_load.hpp"

namespace ostrel_zurud::models {

template <class V>
struct ClassDesc {
  const char* name;
  const char* doc = nullptr;
  // The attributes, in the record's order: py::property<&field<&V::member>>("member").
  std::vector<py::Row> fields;
  // The constructor's row; the class cannot be instantiated without one.
  std::vector<py::Row> rows = {};
  py::PyResult<PyTypeObject*> (*base)() = nullptr;
  bool basetype = false;
  py::PyResult<void> (*fill_class_attrs)(PyObject* type, const void* context) = nullptr;
};

// The Python class over records of type V (lives for the process).
template <class V>
class ModelClass {
 public:
  explicit ModelClass(ClassDesc<V> desc) : desc_(std::move(desc)) {
    rows_ = desc_.fields;
    rows_.insert(rows_.end(), desc_.rows.begin(), desc_.rows.end());
    spec_ = py::ClassSpec{desc_.name,          desc_.doc,    static_cast<int>(sizeof(py::Cell<V>)),
                          &py::dealloc<V>,     &registry,    nullptr,
                          rows_,               desc_.fill_class_attrs,
                          this,                desc_.base,   desc_.basetype};
  }
  ModelClass(const ModelClass&) = delete;
  ModelClass& operator=(const ModelClass&) = delete;

  const char* name() const { return desc_.name; }

  // The class's type, made on first use.
  py::PyResult<PyTypeObject*> type() { return py::type_object(cell_, spec_); }

  // A new object owning `value` (the record is dropped when that fails).
  py::PyResult<py::Ref> wrap(V value) {
    PyTypeObject* t = OZ_TRY(type());
    return py::new_instance(t, std::move(value));
  }

  // The record of an object of this class (or of a subclass).
  static V& value_of(PyObject* self) { return reinterpret_cast<py::Cell<V>*>(self)->value; }

  // Makes this library's cell hold a type made by another copy of the code
  // (a test probe adopts the module's classes).
  void adopt(PyTypeObject* type) {
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    cell_.type = type;
    cell_.attrs_filled = true;
  }

  // Method blocks attached at load time by other components.
  py::MethodRegistry registry;

 private:
  ClassDesc<V> desc_;
  std::vector<py::Row> rows_;  // the fields, then the constructor's row
  py::ClassSpec spec_{};
  py::TypeCell cell_;
};

// The class of each record type; defined once per record (records.hpp).
template <class V>
ModelClass<V>& model_class();

// The record type of a pointer to member (`MemberOf<decltype(&R::m)>::Record`
// is R): what the getters of one member take, `field` (convert.hpp) and
// `variant_field` (manifest.cpp).
template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
};

}  // namespace ostrel_zurud::models

// Defines the class of record type V from its description (one per record,
// in the component's sources).
// process life: none, each class's type made once under the interpreter lock, which a fork copies whole
#define OZ_MODEL_CLASS(V, ...)                                                   \
  template <>                                                                    \
  ::ostrel_zurud::models::ModelClass<V>& model_class() {                         \
    return *OZ_AT_LOAD(new ::ostrel_zurud::models::ModelClass<V>(                \
        ::ostrel_zurud::models::ClassDesc<V>{__VA_ARGS__}));                     \
  }
