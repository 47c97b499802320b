#pragma once
// QueryZurudObserver, QueryMetricPoller and TraceSpan.

#include <span>

#include "ostrel_zurud/models/classes.hpp"

namespace ostrel_zurud {

std::span<const models::ClassEntry> telemetry_classes();

}  // namespace ostrel_zurud
