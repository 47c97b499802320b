#pragma once
// The host library's metrics snapshot and its join with the physical plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "api_models/report.hpp"
#include "oc_observatory_models/observer_inputs.hpp"

namespace ostrel_zurud::zurud_export {

using PlanNodeKinds = std::unordered_map<std::uint64_t, api_models::PhysNodeKind>;

// The node kind uploaded with a node's metrics, from the name of its
// properties' kind: the five sink kinds, the three source kinds, else Other.
api_models::PhysNodeKind classify(std::string_view props_kind);

// The physical plan bytes as the node-kind map; none when the bytes are
// unreadable or hold nil (no plan). A later node with the same id replaces
// the earlier one's kind.
std::optional<PlanNodeKinds> plan_node_kinds(std::string_view phys_plan);

// One snapshot: a MessagePack array of node-metrics records.
tl::expected<std::vector<oc_observatory_models::NodeMetricsDescription>, std::string> read_snapshot(
    std::string_view bytes);

inline constexpr const char* kUnknownNode = "metrics contained phys_node_key which was not in the plan";

tl::expected<std::vector<api_models::NodeMetricsReport>, std::string> attach_plan_nodes(
    const std::vector<oc_observatory_models::NodeMetricsDescription>& records, const PlanNodeKinds& kinds);

}  // namespace ostrel_zurud::zurud_export
