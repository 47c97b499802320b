#pragma once
// The pieces of the query report bodies: the `timestamp` member shared by the
// started, failed and update reports, and the per-node metrics of the update.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_models/node_counters.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/writer.hpp"

namespace api_models {

enum class PhysNodeKind : std::uint8_t { Other, Scan, Sink };
enum class CustomMetricUnit : std::uint8_t { Unit, Bytes, DurationNs };

std::string_view as_str(PhysNodeKind v);
std::string_view as_str(CustomMetricUnit v);

struct CustomMetricReport {
  std::string key;
  CustomMetricUnit unit = CustomMetricUnit::Unit;
  std::int64_t value = 0;
  friend bool operator==(const CustomMetricReport&, const CustomMetricReport&) = default;
};

struct NodeMetricsReport : NodeCounters {
  PhysNodeKind query_phys_node_kind = PhysNodeKind::Other;
  std::vector<CustomMetricReport> custom;
  bool done = false;
  friend bool operator==(const NodeMetricsReport&, const NodeMetricsReport&) = default;
};

// The member "timestamp": the instant in UTC with 0, 3, 6 or 9 fraction digits.
void write_timestamp_field(json_reader::BodyWriter& w, const json_reader::DateTime& t);
// One element of the "metrics" array.
void write_node_metrics(const NodeMetricsReport& report, json_reader::BodyWriter& w);

// The plan member of an update report. The two plans are JSON texts already
// written compactly with sorted keys (`write_plan_value`); none is null.
struct PlanReport {
  std::optional<std::string> ir_plan;
  std::optional<std::string> phys_plan;
  friend bool operator==(const PlanReport&, const PlanReport&) = default;
};

std::string query_started_body(const json_reader::DateTime& t);
std::string query_failed_body(const json_reader::DateTime& t, std::string_view error);
std::string query_update_body(const json_reader::DateTime& t, const std::optional<PlanReport>& plan,
                              const std::optional<std::vector<NodeMetricsReport>>& metrics, bool is_final);

}  // namespace api_models
