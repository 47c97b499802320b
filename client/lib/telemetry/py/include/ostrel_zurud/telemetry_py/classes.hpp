#pragma once
// QueryZurudObserver, QueryMetricPoller and TraceSpan.

#include <span>

#include "ostrel_zurud/py/class.hpp"

namespace ostrel_zurud::telemetry_py {

// The telemetry classes, by name.
std::span<const py::ClassEntry> classes();

}  // namespace ostrel_zurud::telemetry_py
