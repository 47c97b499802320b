#pragma once
// Plan values of the update report, produced as JSON documents by the query
// telemetry. Kept apart from report.hpp so that only their producers see the
// JSON library.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace api_models {

// Compact, each object's members in ascending key order, non-finite numbers
// as null, invalid UTF-8 replaced (a plan must never make a report fail).
std::string write_plan_value(const nlohmann::json& value);

}  // namespace api_models
