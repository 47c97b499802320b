#pragma once
// What the plan text (plan_text.cpp) and the DOT graph (stages_dot.cpp) both
// write: the short forms of values in a node's line or label.

#include <string>

#include "contract_utils/try.hpp"
#include "oc_observatory_models/fmt.hpp"
#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models::detail {

inline const char* b(bool v) { return v ? "true" : "false"; }

inline std::string truncated(const StringList& l) {
  std::string s;
  fmt::StringSink out(s);
  (void)fmt::write_truncated_list(out, l);
  return s;
}

inline std::string partitioning(const PartitioningModel& p) {
  return p.kind == PartitioningModel::Kind::Hash ? "Hash " + p.by : std::string(p.name());
}

}  // namespace oc_observatory_models::detail
