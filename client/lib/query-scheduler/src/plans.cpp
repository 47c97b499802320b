#include "ostrel_zurud/query_scheduler/plans.hpp"

#include "oc_observatory_models/stages_dot.hpp"
#include "oc_observatory_models/stages_fmt.hpp"

namespace ostrel_zurud::query_scheduler {

namespace pcc = protos_client_compute;
namespace ocm = oc_observatory_models;

tl::expected<RenderedPlans, std::string> render_plans(pcc::GetQueryPlansResponse response,
                                                     std::optional<pcc::PlanFormat> phys) {
  pcc::ClientQueryPlans plans = response.plans ? std::move(*response.plans) : pcc::ClientQueryPlans{};
  RenderedPlans out;
  switch (plans.format) {
    case pcc::plan_format::kDot: out.format = pcc::PlanFormat::Dot; break;
    case pcc::plan_format::kExplain: out.format = pcc::PlanFormat::Explain; break;
    default: return tl::unexpected(std::string("Cluster returned unrecognized query plan format"));
  }
  out.ir_plan = std::move(plans.ir_plan);
  if (!phys || plans.stage_graph.empty()) return out;
  const auto* data = reinterpret_cast<const char*>(plans.stage_graph.data());
  auto graph = ocm::StageGraphVisualizationData::deserialize(std::string_view(data, plans.stage_graph.size()));
  if (!graph) return tl::unexpected("failed to read the stage graph: " + graph.error().message);
  std::string text;
  ocm::fmt::StringSink sink(text);
  const auto written = *phys == pcc::PlanFormat::Explain
                           ? ocm::stages::fmt::write_stages_text(ocm::stages::fmt::stage_order(*graph), sink)
                           : ocm::stages::dot::write_stage_graph_dot(*graph, sink);
  if (!written) return tl::unexpected(std::string("failed to render the stage graph"));
  out.phys_plan = std::move(text);
  return out;
}

}  // namespace ostrel_zurud::query_scheduler
