#pragma once
// ClientOptions, TLSOptions and SchedulerClient: the Python face of the
// direct scheduler client.

#include <span>

#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/core.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"

namespace ostrel_zurud::query_scheduler_py {

py::PyResult<PyTypeObject*> client_options_type();
py::PyResult<PyTypeObject*> tls_options_type();
py::PyResult<PyTypeObject*> scheduler_client_type();

// For components that add methods to SchedulerClient: its method registry,
// and the record behind an instance (taken under a shared borrow).
py::MethodRegistry& scheduler_client_methods();
py::PyResult<query_scheduler::SchedulerClient> scheduler_record(PyObject* self);

// The classes of the scheduler client, by name.
std::span<const py::ClassEntry> classes();

}  // namespace ostrel_zurud::query_scheduler_py
