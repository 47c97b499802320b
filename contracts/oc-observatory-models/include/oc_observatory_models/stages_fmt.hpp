#pragma once
// The plan text of a whole stage graph.

#include <cstddef>
#include <vector>

#include "oc_observatory_models/fmt.hpp"
#include "oc_observatory_models/visualization.hpp"

namespace oc_observatory_models::stages::fmt {

struct StageOrder {
  const StageGraphVisualizationData* graph;
  std::vector<std::size_t> positions;  // highest stage_number first; ties in list order
};

StageOrder stage_order(const StageGraphVisualizationData& graph);
oc_observatory_models::fmt::WriteResult write_stages_text(const StageOrder& order, oc_observatory_models::fmt::TextSink& out);

}  // namespace oc_observatory_models::stages::fmt
