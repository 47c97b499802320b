#pragma once
// A stage graph as a DOT digraph: one cluster per stage, one box per node.

#include <cstdint>

#include "oc_observatory_models/fmt.hpp"
#include "oc_observatory_models/visualization.hpp"

namespace oc_observatory_models::stages::dot {

using oc_observatory_models::fmt::TextSink;
using oc_observatory_models::fmt::WriteResult;

WriteResult write_stage_graph_dot(const StageGraphVisualizationData& graph, TextSink& out);
WriteResult write_node_id(std::uint64_t node_id, std::uint32_t stage_number, TextSink& out);
WriteResult write_node_label(const IRNodeInfo& node, TextSink& out);
WriteResult write_escaped_title(const PhysStageInfo& stage, TextSink& out);
WriteResult write_escaped_node_label(const IRNodeInfo& node, TextSink& out);

}  // namespace oc_observatory_models::stages::dot
