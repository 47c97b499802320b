/*
 * Builds the JSON bodies that report a query's start, failure and progress. Each body function
 * opens one object, writes the timestamp first through a shared helper, adds its own keys and
 * returns the text. The writer emits keys in call order, so the order of statements is the order
 * in the output. Plans arrive as JSON text already made, which write_plan_value can produce, and
 * are inserted as they stand.
 */
#include "api_models/report.hpp"

#include <nlohmann/json.hpp>

#include "api_models/plan_value.hpp"

namespace api_models {

using json_reader::BodyWriter;

// Other leaves the switch and shares the final return with values outside the enum. Without a
// default label, compilers can warn when a new enumerator is not handled.
std::string_view as_str(PhysNodeKind v) {
  switch (v) {
    case PhysNodeKind::Scan: return "Scan";
    case PhysNodeKind::Sink: return "Sink";
    case PhysNodeKind::Other: break;
  }
  return "Other";
}

std::string_view as_str(CustomMetricUnit v) {
  switch (v) {
    case CustomMetricUnit::Bytes: return "Bytes";
    case CustomMetricUnit::DurationNs: return "DurationNs";
    case CustomMetricUnit::Unit: break;
  }
  return "Unit";
}

// Writes a key and its value only, so the caller must already have an object open.
void write_timestamp_field(BodyWriter& w, const json_reader::DateTime& t) { w.key("timestamp").datetime(t); }

void write_node_metrics(const NodeMetricsReport& m, BodyWriter& w) {
  w.begin_object();
  w.key("phys_node_key").number(m.phys_node_key);
  w.key("query_phys_node_kind").string(as_str(m.query_phys_node_kind));
  w.key("total_polls").number(m.total_polls);
  w.key("total_stolen_polls").number(m.total_stolen_polls);
  w.key("total_poll_time_ns").number(m.total_poll_time_ns);
  w.key("max_poll_time_ns").number(m.max_poll_time_ns);
  w.key("total_state_updates").number(m.total_state_updates);
  w.key("total_state_update_time_ns").number(m.total_state_update_time_ns);
  w.key("max_state_update_time_ns").number(m.max_state_update_time_ns);
  w.key("morsels_sent").number(m.morsels_sent);
  w.key("rows_sent").number(m.rows_sent);
  w.key("largest_morsel_sent").number(m.largest_morsel_sent);
  w.key("morsels_received").number(m.morsels_received);
  w.key("rows_received").number(m.rows_received);
  w.key("largest_morsel_received").number(m.largest_morsel_received);
  w.key("io_total_active_ns").number(m.io_total_active_ns);
  w.key("io_total_bytes_requested").number(m.io_total_bytes_requested);
  w.key("io_total_bytes_received").number(m.io_total_bytes_received);
  w.key("io_total_bytes_sent").number(m.io_total_bytes_sent);
  w.key("total_time_ns").number(m.total_time_ns);
  // The array is written even when there are no custom metrics, giving "custom":[] and not a
  // missing key.
  w.key("custom").begin_array();
  for (const auto& c : m.custom) {
    w.begin_object();
    w.key("key").string(c.key);
    w.key("unit").string(as_str(c.unit));
    w.key("value").number(c.value);
    w.end_object();
  }
  w.end_array();
  w.key("done").boolean(m.done);
  w.end_object();
}

std::string query_started_body(const json_reader::DateTime& t) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  write_timestamp_field(w, t);
  w.end_object();
  return out;
}

std::string query_failed_body(const json_reader::DateTime& t, std::string_view error) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  write_timestamp_field(w, t);
  w.key("error").string(error);
  w.end_object();
  return out;
}

// The four keys are present in each update. An absent plan or absent metrics becomes null, whereas
// a present but empty metrics list becomes [], so the two stay distinct.
std::string query_update_body(const json_reader::DateTime& t, const std::optional<PlanReport>& plan,
                              const std::optional<std::vector<NodeMetricsReport>>& metrics, bool is_final) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  write_timestamp_field(w, t);
  w.key("plan");
  if (plan) {
    w.begin_object();
    w.key("ir_plan");
    // raw inserts the text unquoted and unescaped, so ir_plan must hold one complete JSON value or
    // the whole body is malformed. Either plan may be missing on its own and is then null.
    plan->ir_plan ? w.raw(*plan->ir_plan) : w.null();
    w.key("phys_plan");
    plan->phys_plan ? w.raw(*plan->phys_plan) : w.null();
    w.end_object();
  } else {
    w.null();
  }
  w.key("metrics");
  if (metrics) {
    w.begin_array();
    for (const auto& m : *metrics) write_node_metrics(m, w);
    w.end_array();
  } else {
    w.null();
  }
  w.key("is_final").boolean(is_final);
  w.end_object();
  return out;
}

// The -1 gives compact output and false leaves non-ASCII text unescaped. The replace handler
// matters most: by default dump throws on invalid UTF-8, whereas here the bad bytes become U+FFFD.
std::string write_plan_value(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace api_models
