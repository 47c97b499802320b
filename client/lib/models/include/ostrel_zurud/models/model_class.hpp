#pragma once
// The frame of the module's value classes: one declarative description per
// class (name, doc, base, and a field table of attribute, doc, getter and,
// rarely, setter), from which its Python type is made once. An instance holds one record by
// value; every getter reads it under a shared borrow and converts the field
// afresh (convert.hpp), so nothing handed out refers back into the record.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud::models {

// One attribute: its Python name, its doc (null: none), the conversion of
// the record's field and, for the few settable ones, the conversion back
// (run under the exclusive borrow; without it the attribute is read-only).
template <class V>
struct Field {
  const char* name;
  const char* doc;
  py::PyResult<py::Ref> (*get)(const V&);
  py::PyResult<void> (*set)(V&, PyObject* value) = nullptr;
};

template <class V>
struct ClassDesc {
  const char* name;
  const char* doc = nullptr;
  std::vector<Field<V>> fields;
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
    for (const auto& f : desc_.fields) {
      getset_.push_back(PyGetSetDef{f.name, &py::getter<&ModelClass::read>, f.set ? &ModelClass::write : nullptr,
                                    f.doc, const_cast<Field<V>*>(&f)});
    }
    getset_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots_.push_back({Py_tp_getset, getset_.data()});
    slots_.push_back({0, nullptr});
    spec_ = py::ClassSpec{desc_.name,          desc_.doc,    static_cast<int>(sizeof(py::Cell<V>)),
                          &py::dealloc<V>,     &registry,    slots_.data(),
                          desc_.rows,          desc_.fill_class_attrs,
                          this,                desc_.base,   desc_.basetype};
  }
  ModelClass(const ModelClass&) = delete;
  ModelClass& operator=(const ModelClass&) = delete;

  const char* name() const { return desc_.name; }

  // The class's type, made on first use.
  py::PyResult<PyTypeObject*> type() { return py::type_object(cell_, spec_); }

  // A new object owning `value` (the record is dropped when that fails).
  py::PyResult<py::Ref> wrap(V value) {
    auto t = type();
    if (!t) return tl::unexpected(std::move(t.error()));
    return py::new_instance(*t, std::move(value));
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
  static py::PyResult<py::Ref> read(PyObject* self, void* closure) {
    const auto* field = static_cast<const Field<V>*>(closure);
    auto* cell = reinterpret_cast<py::Cell<V>*>(self);
    auto borrow = py::SharedBorrow::take(cell->flag);
    if (!borrow) return tl::unexpected(std::move(borrow.error()));
    return field->get(cell->value);
  }

  static py::PyResult<void> write_field(PyObject* self, PyObject* value, void* closure) {
    const auto* field = static_cast<const Field<V>*>(closure);
    if (!value) return py::type_error(std::string("can't delete attribute '") + field->name + "'");
    auto* cell = reinterpret_cast<py::Cell<V>*>(self);
    auto borrow = py::ExclusiveBorrow::take(cell->flag);
    if (!borrow) return tl::unexpected(std::move(borrow.error()));
    return field->set(cell->value, value);
  }
  static int write(PyObject* self, PyObject* value, void* closure) {
    return py::detail::enter_setter(&ModelClass::write_field, self, value, closure);
  }

  ClassDesc<V> desc_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
  py::ClassSpec spec_{};
  py::TypeCell cell_;
};

// The class of each record type; defined once per record (records.hpp).
template <class V>
ModelClass<V>& model_class();

// A getter that converts one member of the record.
template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
};

}  // namespace ostrel_zurud::models

// Defines the class of record type V from its description (one per record,
// in the component's sources).
#define OZ_MODEL_CLASS(V, ...)                                                   \
  template <>                                                                    \
  ::ostrel_zurud::models::ModelClass<V>& model_class() {                         \
    static auto* cls = new ::ostrel_zurud::models::ModelClass<V>(                \
        ::ostrel_zurud::models::ClassDesc<V>{__VA_ARGS__});                      \
    return *cls;                                                                 \
  }
