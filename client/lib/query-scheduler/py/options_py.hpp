#pragma once
// Shared by the option classes and the scheduler client's frames.

#include <string>

#include "oz_py/core.hpp"
#include "query_scheduler/client.hpp"

namespace ostrel_zurud::scheduler_py {

using py::PyResult;
using py::Ref;

// Getter and setter entries with the binding layer's bookkeeping (panics,
// pending releases). Deleting an attribute is refused.
template <py::NoargsImpl F>
PyObject* getter(PyObject* self, void*) {
  return py::detail::enter_noargs(F, self);
}

using SetImpl = PyResult<void> (*)(PyObject* self, PyObject* value);
template <SetImpl F>
PyResult<Ref> set_entry(PyObject* self, PyObject* const* args, Py_ssize_t, PyObject*) {
  if (!args[0]) return py::type_error("can't delete attribute");
  if (auto r = F(self, args[0]); !r) return tl::unexpected(std::move(r.error()));
  return py::none();
}
template <SetImpl F>
int setter(PyObject* self, PyObject* value, void*) {
  PyObject* r = py::detail::enter_fastcall(&set_entry<F>, self, &value, 1, nullptr);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// scheme "://" authority, then the path ("/" when there is none) and query.
std::string uri_text(const contract_utils::Uri& uri);

// A copy of a ClientOptions object's value; TypeError for another class.
PyResult<query_scheduler::ClientOptionsValue> extract_client_options(PyObject* obj, const char* name);

}  // namespace ostrel_zurud::scheduler_py
