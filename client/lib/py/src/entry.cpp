// The entry routines through which every Python-visible callable is entered:
// the entry count, pending releases drained, a panic turned into the panic
// exception, and the depth counted as the interpreter counts its calls.
#include "ostrel_zurud/py/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "client_core/runtime.hpp"
#include "contract_utils/try.hpp"
#include "core_internal.hpp"
#include "ostrel_zurud/py/core.hpp"
#include "stack.hpp"

namespace ostrel_zurud::py {

namespace detail {

[[noreturn]] void abort_at_boundary() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

namespace {

using detail::abort_at_boundary;
using detail::t_gil_count;

// The per-thread entry count, taken for the length of one entry.
class EntryCount {
 public:
  EntryCount() {
    if (t_gil_count < 0) abort_at_boundary();
    ++t_gil_count;
  }
  ~EntryCount() { --t_gil_count; }
};

constexpr const char* kPanicDefaultText = "panic with a payload that is not text";

PyErrValue panic_value(const char* text) {
  return PyErrValue::lazy(PyErrValue::Class::Panic, text ? text : kPanicDefaultText);
}

// Runs an implementation, turning a panic (any C++ exception) into the panic
// exception; anything escaping that aborts the process. An allocation that
// failed is no broken invariant: it is the interpreter's MemoryError, as the
// binding libraries translate it, which `except Exception` catches.
template <class Body>
PyObject* run_entry(Body&& body) {
  try {
    EntryCount count;
    drain_pending_releases();
    PyResult<Ref> r = [&]() -> PyResult<Ref> {
      try {
        return body();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const client_core::runtime::Unavailable& e) {
        return tl::unexpected(PyErrValue::lazy(PyErrValue::Class::RuntimeError, e.what()));
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fetched();
      } catch (const std::exception& e) {
        return tl::unexpected(panic_value(e.what()));
      } catch (...) {
        return tl::unexpected(panic_value(nullptr));
      }
    }();
    // What a handler raised in a step of the call that could not raise it
    // (a line it wrote) ends the call, whatever the call gave.
    if (client_core::PyErrBox raised = detail::take_raised_in_step())
      r = tl::unexpected(PyErrValue::from_handle(std::move(raised)));
    if (r) return r->release();
    std::move(r.error()).restore();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;  // the finalizing interpreter ends this thread
  } catch (...) {
    abort_at_boundary();
  }
}

// The entry of a callable, counted as the interpreter counts its own calls:
// a callback that calls back in (an __iter__, an __index__) nests entries on
// the C stack, and deep nesting ends in RecursionError instead of overflowing
// it, and so does a thread whose C stack runs short (stack.hpp). A thread
// that the finalizing interpreter ends unwinds past the count,
// which then goes with its thread state. Releases and the module's exec are
// not counted: they run at any depth.
template <class Body>
PyObject* run_counted_entry(Body&& body) {
  if (!detail::enough_stack_for_entry() || Py_EnterRecursiveCall(detail::kEntryWhere) != 0)
    return nullptr;
  PyObject* r = run_entry(std::forward<Body>(body));
  Py_LeaveRecursiveCall();
  return r;
}

}  // namespace

namespace detail {
namespace {

// 0 for the None of a finished entry, -1 when it raised.
int status_of(PyObject* r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace

PyObject* enter_fastcall(FastcallImpl f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return run_counted_entry([&] { return f(self, args, nargs, kwnames); });
}

PyObject* enter_noargs(NoargsImpl f, PyObject* self) {
  return run_counted_entry([&] { return f(self); });
}

PyObject* enter_new(NewImpl f, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_counted_entry([&] { return f(type, args, kwargs); });
}

PyObject* enter_getter(GetterImpl f, PyObject* self, void* closure) {
  return run_counted_entry([&] { return f(self, closure); });
}

int enter_setter(SetterImpl f, PyObject* self, PyObject* value, void* closure) {
  return status_of(run_counted_entry([&]() -> PyResult<Ref> {
    OZ_TRY(f(self, value, closure));
    return none();
  }));
}

int enter_exec(int (*f)(PyObject*), PyObject* module) {
  // Before any reference is held: a thread importing the module may be
  // ended by the interpreter's exit at any point from here on.
  resolve_finalization_probe();
  // Before anything may panic (its MemoryError stands when it cannot be made).
  if (!make_panic_exception_type()) return -1;
  return status_of(run_entry([&]() -> PyResult<Ref> {
    if (f(module) != 0) return fetched();
    return none();
  }));
}

void enter_unraisable(void (*f)(void*), void* arg) {
  PyObject* r = run_entry([&]() -> PyResult<Ref> {
    f(arg);
    return none();
  });
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace detail
}  // namespace ostrel_zurud::py
