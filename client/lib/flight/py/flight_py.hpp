#pragma once
// FlightResult and SchedulerClient.scan_flight: a query's result handed to
// Python as an Arrow C stream.

#include "oz_py/core.hpp"
#include "ostrel_zurud/flight/flight.hpp"

namespace ostrel_zurud::flight_py {

py::PyResult<PyTypeObject*> flight_result_type();
// A FlightResult that hands out `stream` once.
py::PyResult<py::Ref> new_flight_result(flight::FlightBatchIter stream);

}  // namespace ostrel_zurud::flight_py
