#pragma once
// ClientOptions, TLSOptions and SchedulerClient: the Python face of the
// direct scheduler client.

#include "oz_py/core.hpp"

namespace ostrel_zurud::scheduler_py {

py::PyResult<PyTypeObject*> client_options_type();
py::PyResult<PyTypeObject*> tls_options_type();
py::PyResult<PyTypeObject*> scheduler_client_type();

}  // namespace ostrel_zurud::scheduler_py
