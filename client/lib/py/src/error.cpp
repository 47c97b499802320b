// Python errors as values, the module's exception classes and the panic
// exception, and the conversion of client errors into them.
#include "ostrel_zurud/py/error.hpp"

#include <memory>

#include "core_internal.hpp"

namespace ostrel_zurud::py {
namespace {

PyObject* builtin_exception(PyErrValue::Class kind) {
  switch (kind) {
    case PyErrValue::Class::TypeError: return PyExc_TypeError;
    case PyErrValue::Class::ValueError: return PyExc_ValueError;
    case PyErrValue::Class::RuntimeError: return PyExc_RuntimeError;
    case PyErrValue::Class::OverflowError: return PyExc_OverflowError;
    case PyErrValue::Class::SystemError: return PyExc_SystemError;
    case PyErrValue::Class::ImportError: return PyExc_ImportError;
    default: return nullptr;
  }
}

// A raised Python exception held by the client core. Its text is taken when
// it is made, under the lock: the threads that ask for it later (logging on
// the runtime, a stream's error) never take the interpreter lock.
class RaisedError final : public client_core::PyErrHandle {
 public:
  RaisedError(Ref type, Ref value, Ref tb)
      : type_(std::move(type)), value_(std::move(value)), tb_(std::move(tb)),
        text_(exception_text(type_.get(), value_.get())) {}
  std::string text() const override { return text_; }
  std::string debug() const override { return text_; }
  Ref type_, value_, tb_;
  std::string text_;
};

// One module exception class: its qualified name and, once made, the class.
struct ExceptionCell {
  const char* qualified_name;
  PyObject* cls = nullptr;
};

ExceptionCell& cell_for(PyErrValue::Class kind) {
  // process life: none, the module's exception classes, made once under the interpreter lock
  static constinit ExceptionCell not_found{"ostrel_zurud.NotFoundError"};
  static constinit ExceptionCell auth_load{"ostrel_zurud.AuthLoadError"};
  static constinit ExceptionCell misspecified{"ostrel_zurud.ComputeClusterMisspecified"};
  static constinit ExceptionCell encoded{"ostrel_zurud.EncodedOstrelError"};
  switch (kind) {
    case PyErrValue::Class::NotFoundError: return not_found;
    case PyErrValue::Class::AuthLoadError: return auth_load;
    case PyErrValue::Class::ComputeClusterMisspecified: return misspecified;
    case PyErrValue::Class::EncodedOstrelError: return encoded;
    case PyErrValue::Class::Panic:
    case PyErrValue::Class::TypeError:
    case PyErrValue::Class::ValueError:
    case PyErrValue::Class::RuntimeError:
    case PyErrValue::Class::OverflowError:
    case PyErrValue::Class::SystemError:
    case PyErrValue::Class::ImportError: break;
  }
  throw client_core::Panic("an interpreter exception kind has no module exception class");
}

// process life: none, the panic exception's class, made once under the interpreter lock
PyObject* g_panic_type = nullptr;  // made once, kept for the process

PyObject* new_panic_type() {
  return PyErr_NewExceptionWithDoc("ostrel_zurud_runtime.PanicException",
                                   "An internal failure of ostrel_zurud: an invariant was broken. Please report it.",
                                   PyExc_BaseException, nullptr);
}

// The class of a lazy error; the module classes are created on first use.
PyResult<PyObject*> lazy_class(PyErrValue::Class kind) {
  if (kind == PyErrValue::Class::Panic) return panic_exception_type();
  if (PyObject* b = builtin_exception(kind)) return b;
  return exception_type(kind);
}

}  // namespace

PyErrValue PyErrValue::fetch() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) return lazy(Class::SystemError, "error return without exception set");
  PyErrValue e;
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.tb_ = Ref::steal(tb);
  return e;
}

PyErrValue PyErrValue::from_handle(client_core::PyErrBox handle) {
  auto* raised = dynamic_cast<RaisedError*>(handle.get());
  if (!raised) return lazy(Class::SystemError, "a Python error was lost");
  PyErrValue e;
  e.type_ = std::move(raised->type_);
  e.value_ = std::move(raised->value_);
  e.tb_ = std::move(raised->tb_);
  return e;
}

void PyErrValue::restore() && {
  if (!lazy_) {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
    return;
  }
  PyObject* cls = nullptr;
  PyObject* msg = nullptr;
  try {
    auto made = lazy_class(*lazy_);
    // A class the interpreter could not make (no memory for it): its error
    // is what the caller gets.
    if (!made) return std::move(made.error()).restore();
    cls = *made;
    msg = PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size()));
  } catch (const std::exception& e) {
    // A kind with no module class is a broken invariant: the panic it is,
    // never a throw out of here, where the boundary has no guard left.
    cls = panic_exception_type();
    msg = PyUnicode_FromString(e.what());
  }
  if (!msg) return;  // the interpreter's MemoryError/UnicodeError stands
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

Ref PyErrValue::normalized() && {
  std::move(*this).restore();
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return Ref::steal(v);
}

client_core::PyErrBox PyErrValue::into_handle() && {
  if (lazy_) {
    Ref value = std::move(*this).normalized();
    PyObject* type = value ? reinterpret_cast<PyObject*>(Py_TYPE(value.get())) : nullptr;
    return std::make_unique<RaisedError>(Ref::borrow(type), std::move(value), Ref());
  }
  // A signal handler's exception comes unnormalized (its class, no instance):
  // its text is that of the instance the interpreter would make.
  PyObject* t = type_.release();
  PyObject* v = value_.release();
  PyObject* tb = tb_.release();
  PyErr_NormalizeException(&t, &v, &tb);
  return std::make_unique<RaisedError>(Ref::steal(t), Ref::steal(v), Ref::steal(tb));
}

PyResult<PyObject*> exception_type(PyErrValue::Class kind) {
  PyObject*& cell = cell_for(kind).cls;
  if (!cell) {
    PyObject* cls = PyErr_NewExceptionWithDoc(cell_for(kind).qualified_name, nullptr, PyExc_Exception, nullptr);
    if (!cls) return fetched();
    if (!cell) {
      cell = cls;  // lives until exit
    } else {
      Py_DECREF(cls);
    }
  }
  return cell;
}

void adopt_exception_type(PyErrValue::Class kind, PyObject* cls) {
  PyObject*& cell = cell_for(kind).cls;
  Py_INCREF(cls);
  Py_XDECREF(cell);
  cell = cls;
}

bool make_panic_exception_type() {
  if (!g_panic_type) g_panic_type = new_panic_type();
  return g_panic_type != nullptr;
}

PyObject* panic_exception_type() {
  if (!g_panic_type) {
    // Only a library whose exec has not run gets here. What is pending stays.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    g_panic_type = new_panic_type();
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  // Without memory even for the class, the interpreter's own internal error.
  return g_panic_type ? g_panic_type : PyExc_SystemError;
}

std::string exception_text(PyObject* type, PyObject* value) {
  std::string out = "<unknown>";
  if (type) {
    if (PyObject* q = PyObject_GetAttrString(type, "__qualname__")) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(q, &n)) out.assign(s, static_cast<std::size_t>(n));
      Py_DECREF(q);
    }
    PyErr_Clear();
  }
  out += ": ";
  PyObject* s = value ? PyObject_Str(value) : nullptr;
  Py_ssize_t n = 0;
  const char* text = s ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (text) {
    out.append(text, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  Py_XDECREF(s);
  return out;
}

PyErrValue with_note(PyErrValue e, std::string_view name) {
  Ref value = std::move(e).normalized();
  if (!value) return PyErrValue::fetch();
  std::string note = "while processing '" + std::string(name) + "'";
  PyObject* r = PyObject_CallMethod(value.get(), "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size()));
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();  // no add_note before 3.11: the exception passes on without it
  }
  PyObject* tb = PyException_GetTraceback(value.get());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  Py_INCREF(type);
  PyErr_Restore(type, value.release(), tb);
  return PyErrValue::fetch();
}

PyErrValue into_py_err(client_core::ClientError e) {
  using K = client_core::ClientError::Kind;
  using C = PyErrValue::Class;
  switch (e.kind()) {
    case K::PyErr:
      return PyErrValue::from_handle(e.take_py_err());
    case K::GRPCError:
      return PyErrValue::lazy(e.is_encoded_ostrel_error() ? C::EncodedOstrelError : C::RuntimeError, e.text());
    case K::StatusError:
      return PyErrValue::lazy(e.status_error().status == 404 ? C::NotFoundError : C::ValueError, e.text());
    case K::AuthLoadError: return PyErrValue::lazy(C::AuthLoadError, e.text());
    case K::ComputeClusterMisspecified: return PyErrValue::lazy(C::ComputeClusterMisspecified, e.text());
    case K::UuidParsingError:
    case K::Other: return PyErrValue::lazy(C::ValueError, e.text());
    case K::HttpTransportError:
    case K::MiddlewareError:
    case K::GRPCTransportError: return PyErrValue::lazy(C::RuntimeError, e.text());
  }
  return PyErrValue::lazy(C::RuntimeError, e.text());
}

}  // namespace ostrel_zurud::py
