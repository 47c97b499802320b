#pragma once
#include <nlohmann/json.hpp>

#include "oc_observatory_models/ir_node_properties.hpp"

namespace oc_observatory_models::detail {
// Writes every field of the node's kind into `properties` (nothing for the
// unit kinds, which have no properties object).
void write_ir_properties(const IRNodeProperties& p, nlohmann::json& properties);
}  // namespace oc_observatory_models::detail
