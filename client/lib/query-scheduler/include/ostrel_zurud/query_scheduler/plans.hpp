#pragma once
// A query's plans as the scheduler answers them: the IR plan passed on as
// rendered there, the stage graph read and rendered here.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "protos_client_compute/messages.hpp"

namespace ostrel_zurud::query_scheduler {

struct RenderedPlans {
  protos_client_compute::PlanFormat format = protos_client_compute::PlanFormat::Dot;
  std::optional<std::string> ir_plan;
  std::optional<std::string> phys_plan;
};

// The error is the failure's text: "Cluster returned unrecognized query
// plan format" (checked first, whatever was asked for) or "failed to read
// the stage graph: <reader's message>". Without `phys` a stage graph is not
// read at all.
tl::expected<RenderedPlans, std::string> render_plans(protos_client_compute::GetQueryPlansResponse response,
                                                     std::optional<protos_client_compute::PlanFormat> phys);

}  // namespace ostrel_zurud::query_scheduler
