/*
 * Turns a plans response into text: the IR plan passes through as received, while the physical
 * plan is read from a serialized stage graph and written as explain text or DOT, whichever the
 * caller asks for. The response's own format is checked first and reported beside the plans; it
 * does not choose how the graph is written. An unknown format, an unreadable graph or a failed
 * write gives an error text.
 */
#include "ostrel_zurud/query_scheduler/plans.hpp"

#include "oc_observatory_models/stages_dot.hpp"
#include "oc_observatory_models/stages_fmt.hpp"

namespace ostrel_zurud::query_scheduler {

namespace pcomp = protos_client_compute;
namespace oom = oc_observatory_models;

tl::expected<RenderedPlans, std::string> render_plans(pcomp::GetQueryPlansResponse response,
                                                     std::optional<pcomp::PlanFormat> phys) {
  pcomp::ClientQueryPlans plans = response.plans ? std::move(*response.plans) : pcomp::ClientQueryPlans{};
  RenderedPlans out;
  switch (plans.format) {
    case pcomp::plan_format::kDot: out.format = pcomp::PlanFormat::Dot; break;
    case pcomp::plan_format::kExplain: out.format = pcomp::PlanFormat::Explain; break;
    default: return tl::unexpected(std::string("Cluster returned unrecognized query plan format"));
  }
  out.ir_plan = std::move(plans.ir_plan);
  // No format asked for, or no graph received, is a success that leaves phys_plan as constructed.
  if (!phys || plans.stage_graph.empty()) return out;
  const auto* data = reinterpret_cast<const char*>(plans.stage_graph.data());
  auto graph = oom::StageGraphVisualizationData::deserialize(std::string_view(data, plans.stage_graph.size()));
  if (!graph) return tl::unexpected("failed to read the stage graph: " + graph.error().message);
  std::string text;
  oom::fmt::StringSink sink(text);
  const auto written = *phys == pcomp::PlanFormat::Explain
                           ? oom::stages::fmt::write_stages_text(oom::stages::fmt::stage_order(*graph), sink)
                           : oom::stages::dot::write_stage_graph_dot(*graph, sink);
  if (!written) return tl::unexpected(std::string("failed to render the stage graph"));
  // Moved in after the write succeeded, so a half-written text is not returned.
  out.phys_plan = std::move(text);
  return out;
}

}  // namespace ostrel_zurud::query_scheduler
