#pragma once
// What the hooks and the metrics tasks report to the observer task.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_models/report.hpp"
#include "client_core/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "ostrel_zurud/telemetry/queue.hpp"

namespace ostrel_zurud::zurud_export {

using client_core::Uuid;
using json_reader::DateTime;

struct Started {
  Uuid query_id;
  DateTime timestamp;
};
struct Planned {
  Uuid query_id;
  std::string ir_plan;
  std::optional<std::string> phys_plan;
  DateTime timestamp;
};
struct Failed {
  Uuid query_id;
  std::string error;
  DateTime timestamp;
};
struct Metrics {
  Uuid query_id;
  std::vector<api_models::NodeMetricsReport> metrics;
  DateTime timestamp;
  bool is_final = false;
  std::optional<OneShot::Sender> reply;
};

using ObserverMessage = std::variant<Started, Planned, Failed, Metrics>;
using ObserverQueue = BoundedQueue<ObserverMessage>;
using ObserverSender = ObserverQueue::Sender;
using ObserverReceiver = ObserverQueue::Receiver;

// "Started", "Planned", "Failed" or "Metrics".
std::string_view message_type(const ObserverMessage& m);

// The system clock in UTC, at its own resolution.
DateTime now_utc();

}  // namespace ostrel_zurud::zurud_export
