#include "oz_py/class.hpp"

#include <vector>

namespace ostrel_zurud::py {

PyResult<SharedBorrow> SharedBorrow::take(BorrowFlag& f) {
  if (f.state < 0) return runtime_error("Already mutably borrowed");
  ++f.state;
  return SharedBorrow(&f);
}

SharedBorrow::~SharedBorrow() {
  if (flag_) --flag_->state;
}

PyResult<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& f) {
  if (f.state != 0) return runtime_error("Already borrowed");
  f.state = -1;
  return ExclusiveBorrow(&f);
}

ExclusiveBorrow::~ExclusiveBorrow() {
  if (flag_) flag_->state = 0;
}

void push_method_block(MethodRegistry& registry, MethodBlock* node) {
  MethodBlock* head = registry.head.load(std::memory_order_acquire);
  do {
    node->next = head;
  } while (!registry.head.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_acquire));
}

namespace {

PyResult<void> chained(std::string message) {
  PyErrValue cause = PyErrValue::fetch();
  Ref cause_obj = std::move(cause).normalized();
  PyErrValue err = PyErrValue::lazy(PyErrValue::Lazy::RuntimeError, std::move(message));
  Ref obj = std::move(err).normalized();
  if (obj && cause_obj) PyException_SetCause(obj.get(), cause_obj.release());
  PyObject* type = obj ? reinterpret_cast<PyObject*>(Py_TYPE(obj.get())) : PyExc_RuntimeError;
  Py_INCREF(type);
  PyErr_Restore(type, obj.release(), nullptr);
  return fetched();
}

}  // namespace

PyResult<PyTypeObject*> type_object(TypeCell& cell, const ClassSpec& spec) {
  if (!cell.type) {
    // The definitions must outlive the type: they are kept for the process's life.
    auto* methods = new std::vector<PyMethodDef>;
    auto* slots = new std::vector<PyType_Slot>;
    if (spec.registry) {
      for (MethodBlock* b = spec.registry->head.load(std::memory_order_acquire); b; b = b->next) {
        for (PyMethodDef* m = b->methods; m && m->ml_name; ++m) methods->push_back(*m);
        for (PyType_Slot* s = b->slots; s && s->slot; ++s) slots->push_back(*s);
      }
    }
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    if (spec.doc) slots->push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    if (spec.dealloc) slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    for (PyType_Slot* s = spec.builtin_slots; s && s->slot; ++s) slots->push_back(*s);
    slots->push_back({Py_tp_methods, methods->data()});
    slots->push_back({0, nullptr});
    auto* name = new std::string(std::string("builtins.") + spec.name);
    PyType_Spec ts{name->c_str(), spec.basicsize, 0, Py_TPFLAGS_DEFAULT, slots->data()};
    PyObject* type = PyType_FromSpec(&ts);
    if (!type) {
      chained(std::string("An error occurred while initializing class ") + spec.name);
      return fetched();
    }
    cell.type = reinterpret_cast<PyTypeObject*>(type);  // never destroyed
  }
  if (!cell.attrs_filled && spec.fill_class_attrs) {
    if (auto r = spec.fill_class_attrs(reinterpret_cast<PyObject*>(cell.type)); !r) {
      std::move(r.error()).restore();
      chained(std::string("An error occurred while initializing `") + spec.name + ".__dict__`");
      return fetched();
    }
  }
  cell.attrs_filled = true;
  return cell.type;
}

namespace detail {

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (!tp_free) {
    PyErr_SetString(PyExc_SystemError, "PyBaseObject_Type should have tp_free");
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  tp_free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));  // instances of heap types own a reference to it
}

}  // namespace detail
}  // namespace ostrel_zurud::py
