#pragma once
// The indented plan text of one stage.

#include <cstddef>
#include <vector>

#include "oc_observatory_models/fmt.hpp"
#include "oc_observatory_models/visualization.hpp"

namespace oc_observatory_models::ir::fmt {

using oc_observatory_models::fmt::TextSink;
using oc_observatory_models::fmt::WriteResult;

// Per node position, the positions of its inputs in edge order. Edges naming
// no node of the plan are left out.
using ChildLists = std::vector<std::vector<std::size_t>>;
ChildLists child_lists(const IRVisualizationData& data);

// A node whose inputs are shared with other nodes is written once under each
// of them, so a plan whose nodes share inputs layer after layer could ask for
// exponentially many lines. A tree stops with an error past this many nodes.
inline constexpr std::size_t kMaxTreeNodeLines = 1'000'000;

WriteResult write_stage_text(const PhysStageInfo& stage, TextSink& out);
WriteResult write_ir_tree(const ChildLists& children, const IRVisualizationData& data, TextSink& out);
WriteResult write_union_header(TextSink& out, const ir_kind::Union& u);

}  // namespace oc_observatory_models::ir::fmt
