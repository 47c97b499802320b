#include "ostrel_zurud/py/class.hpp"

#include "ostrel_zurud/py/method.hpp"

#include <cstring>
#include <vector>

namespace ostrel_zurud::py {

namespace detail {
tl::unexpected<PyErrValue> already_mutably_borrowed() { return runtime_error("Already mutably borrowed"); }
tl::unexpected<PyErrValue> already_borrowed() { return runtime_error("Already borrowed"); }
}  // namespace detail

void push_method_block(MethodRegistry& registry, MethodBlock* node) {
  MethodBlock* head = registry.head.load(std::memory_order_acquire);
  do {
    node->next = head;
  } while (!registry.head.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_acquire));
}

namespace {

// A RuntimeError with `message` whose cause is the pending error. Where
// even that cannot be made, the error its making met.
tl::unexpected<PyErrValue> chained(std::string message) {
  Ref cause = PyErrValue::fetch().normalized();
  Ref obj = PyErrValue::lazy(PyErrValue::Class::RuntimeError, std::move(message)).normalized();
  if (!obj) return fetched();
  if (cause) PyException_SetCause(obj.get(), cause.release());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.get()));
  Py_INCREF(type);
  PyErr_Restore(type, obj.release(), nullptr);
  return fetched();
}

}  // namespace

namespace {

PyResult<void> set_nested_names(PyObject* type, const char* name) {
  PyObject* module = PyUnicode_FromString("builtins");
  if (!module) return fetched();
  const int r = PyObject_SetAttrString(type, "__module__", module);
  Py_DECREF(module);
  if (r != 0) return fetched();
  PyObject* qualname = PyUnicode_FromString(name);
  if (!qualname) return fetched();
  const int q = PyObject_SetAttrString(type, "__qualname__", qualname);
  Py_DECREF(qualname);
  if (q != 0) return fetched();
  return {};
}

// The last part of a dotted class name: the name its text signature shows.
std::string short_name(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

PyResult<PyObject*> create_type(const ClassSpec& spec) {
  // The definitions must outlive the type: they are kept for the process's life.
  auto* methods = new std::vector<PyMethodDef>;
  auto* getset = new std::vector<PyGetSetDef>;
  auto* slots = new std::vector<PyType_Slot>;
  auto* doc = new std::string(spec.doc ? spec.doc : "");
  bool has_new = false;
  auto add = [&](const Row& row) {
    switch (row.kind) {
      case Kind::Constructor:
        row.binding->fname = std::string(spec.name) + ".__new__";
        *doc = short_name(spec.name) + detail::text_signature(row.binding->params, false) + "\n--\n\n" + *doc;
        slots->push_back({Py_tp_new, row.new_slot});
        has_new = true;
        break;
      case Kind::Property:
        getset->push_back(row.getset);
        break;
      case Kind::Method:
      case Kind::Static:
      case Kind::Function:
        row.binding->fname = std::string(spec.name) + "." + row.def.ml_name;
        methods->push_back(row.def);
        break;
    }
  };
  for (const Row& row : spec.rows) add(row);
  if (spec.registry) {
    for (MethodBlock* b = spec.registry->head.load(std::memory_order_acquire); b; b = b->next) {
      for (const Row& row : b->rows) add(row);
    }
  }
  methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  if (spec.doc || has_new) slots->push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
  if (spec.dealloc) slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  for (PyType_Slot* s = spec.builtin_slots; s && s->slot; ++s) {
    if (s->slot == Py_tp_getset && !getset->empty())
      throw client_core::Panic(std::string("two attribute tables for the class ") + spec.name);
    has_new = has_new || s->slot == Py_tp_new;
    slots->push_back(*s);
  }
  if (!getset->empty()) {
    getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots->push_back({Py_tp_getset, getset->data()});
  }
  slots->push_back({Py_tp_methods, methods->data()});
  slots->push_back({0, nullptr});

  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (spec.basetype) flags |= Py_TPFLAGS_BASETYPE;
  auto* name = new std::string(std::string("builtins.") + spec.name);
  PyType_Spec ts{name->c_str(), spec.basicsize, 0, flags, slots->data()};
  PyObject* bases = nullptr;
  if (spec.base) {
    auto base = spec.base();
    if (!base) {
      std::move(base.error()).restore();
      return fetched();
    }
    bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(*base));
    if (!bases) return fetched();
  }
  PyObject* type = bases ? PyType_FromSpecWithBases(&ts, bases) : PyType_FromSpec(&ts);
  Py_XDECREF(bases);
  if (!type) {
    // Out of memory, the interpreter (3.11) can fail to make a type without
    // saying so; a spec it refuses comes with its error.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return fetched();
  }
  if (std::strchr(spec.name, '.')) {
    // In module "builtins" the interpreter shows a class by its full spec
    // name; __module__ and __qualname__ must still read as one class.
    if (auto r = set_nested_names(type, spec.name); !r) {
      Py_DECREF(type);
      return tl::unexpected(std::move(r.error()));
    }
  }
  return type;
}

// Makes a finished type immutable, as the interpreter's own types are: none
// of its attributes, __new__ included, can be rebound, nor the class of one
// of its instances (either would let Python reach a value that was never
// built). The limited API can make a type immutable only when it creates it,
// and then the class attributes (enum members, nested classes) could not be
// set at all; so the flag is added once they are. The flags word has sat at
// the same place of the type object since 3.8, after the object header and
// 18 slots; the word found there must be the type's flags.
PyResult<void> seal(PyTypeObject* type) {
  constexpr std::size_t kFlagsOffset = 21 * sizeof(void*);
  auto* flags = reinterpret_cast<unsigned long*>(reinterpret_cast<char*>(type) + kFlagsOffset);
  if (*flags != PyType_GetFlags(type) || !(*flags & Py_TPFLAGS_HEAPTYPE))
    return runtime_error("the interpreter's type objects are not laid out as this module expects");
  *flags |= Py_TPFLAGS_IMMUTABLETYPE;
  return {};
}

}  // namespace

PyResult<PyTypeObject*> type_object(TypeCell& cell, const ClassSpec& spec) {
  if (!cell.type) {
    auto type = create_type(spec);
    if (!type) {
      std::move(type.error()).restore();
      return chained(std::string("An error occurred while initializing class ") + spec.name);
    }
    if (cell.type) {
      // Making the base made this class too (a base whose class attributes
      // are its variant classes): keep the one the base already holds.
      Py_DECREF(*type);
    } else {
      cell.type = reinterpret_cast<PyTypeObject*>(*type);  // never destroyed
    }
  }
  if (!cell.attrs_filled) {
    // A class attribute may need this very type (a variant class naming its
    // base): while the attributes are set, the type counts as made.
    cell.attrs_filled = true;
    if (spec.fill_class_attrs) {
      if (auto r = spec.fill_class_attrs(reinterpret_cast<PyObject*>(cell.type), spec.context); !r) {
        cell.attrs_filled = false;
        std::move(r.error()).restore();
        return chained(std::string("An error occurred while initializing `") + spec.name + ".__dict__`");
      }
    }
    if (auto r = seal(cell.type); !r) {
      cell.attrs_filled = false;
      std::move(r.error()).restore();
      return chained(std::string("An error occurred while initializing class ") + spec.name);
    }
  }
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
