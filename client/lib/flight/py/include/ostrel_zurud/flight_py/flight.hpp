#pragma once
// FlightResult and SchedulerClient.scan_flight: a query's result handed to
// Python as an Arrow C stream.

#include <span>

#include "ostrel_zurud/flight/flight.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::flight_py {

py::PyResult<PyTypeObject*> flight_result_type();
// A FlightResult that hands out `stream` once.
py::PyResult<py::Ref> new_flight_result(flight::FlightBatchIter stream);

// FlightResult, by name (linking this part also adds scan_flight to
// SchedulerClient's methods).
std::span<const py::ClassEntry> classes();

}  // namespace ostrel_zurud::flight_py
