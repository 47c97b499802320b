#pragma once
// The per-node conversions of the uploaded plan documents: the one place that
// knows the property kinds of the host library's plans.

#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "oc_observatory_models/observer_inputs.hpp"

namespace ostrel_zurud::zurud_export {

// The name of a physical node's properties kind.
std::string_view phys_props_kind_name(const oc_observatory_models::PhysicalPropsDescription& props);

// One IR node as its document object ("id", "properties" when the kind has
// fields, "subtitle", "title", "type_id"); an error when it has no JSON form.
tl::expected<nlohmann::json, std::string> convert_ir_node(const oc_observatory_models::IrNodeDescription& node);

// One physical node as its document object ("id", "properties", "subtitle",
// "title", "type_id", "warnings").
nlohmann::json convert_phys_node(const oc_observatory_models::PhysicalNodeDescription& node);

}  // namespace ostrel_zurud::zurud_export
