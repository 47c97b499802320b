#pragma once
// ClientOptions, TLSOptions and SchedulerClient: the Python face of the
// direct scheduler client.

#include <span>

#include "oz_py/core.hpp"
#include "ostrel_zurud/models/classes.hpp"

namespace ostrel_zurud::scheduler_py {

py::PyResult<PyTypeObject*> client_options_type();
py::PyResult<PyTypeObject*> tls_options_type();
py::PyResult<PyTypeObject*> scheduler_client_type();

// The classes of the scheduler client and of the query settings, by name.
std::span<const models::ClassEntry> classes();

}  // namespace ostrel_zurud::scheduler_py
