#pragma once
// FlightResult and SchedulerClient.scan_flight: a query's result handed to
// Python as an Arrow C stream.

#include "oz_py/core.hpp"

namespace ostrel_zurud::flight_py {

py::PyResult<PyTypeObject*> flight_result_type();

}  // namespace ostrel_zurud::flight_py
