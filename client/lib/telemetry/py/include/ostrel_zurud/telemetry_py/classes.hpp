#pragma once
// QueryZurudObserver, QueryMetricPoller and TraceSpan.

#include <span>

#include "ostrel_zurud/models/classes.hpp"

namespace ostrel_zurud::telemetry_py {

// The telemetry classes, by name.
std::span<const models::ClassEntry> classes();

}  // namespace ostrel_zurud::telemetry_py
