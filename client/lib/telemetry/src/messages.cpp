/*
 * Names an observer message by its alternative and reads the system clock as a DateTime.
 */
#include "ostrel_zurud/telemetry/messages.hpp"

#include <chrono>

namespace ostrel_zurud::zurud_export {

std::string_view message_type(const ObserverMessage& m) {
  // Indexed by the alternative, so the names must keep the order of the message variant.
  static constexpr std::string_view kNames[] = {"Started", "Planned", "Failed", "Metrics"};
  return kNames[m.index()];
}

DateTime now_utc() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return DateTime::from_unix_nanos(ns.count());
}

}  // namespace ostrel_zurud::zurud_export
