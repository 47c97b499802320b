#pragma once
// What the telemetry tests share: ordered JSON values (keys in the written
// order) packed as MessagePack, the form in which the host hands plans and
// metrics snapshots over.

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel_zurud::zurud_export::testing {

using oj = nlohmann::ordered_json;

inline std::string mp(const oj& j) {
  auto v = oj::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

}  // namespace ostrel_zurud::zurud_export::testing
