#include "ostrel_zurud/telemetry/conversion.hpp"

#include <vector>

#include "oc_observatory_models/phys_node_properties.hpp"
#include "oc_observatory_models/visualization.hpp"

namespace ostrel_zurud::zurud_export {

namespace oom = oc_observatory_models;

// The descriptions read so far know no kind with fields: every IR node is
// Invalid and every physical node Default until they do.

std::string_view phys_props_kind_name(const oom::PhysicalPropsDescription&) { return "Other"; }

tl::expected<nlohmann::json, std::string> convert_ir_node(const oom::IrNodeDescription& node) {
  oom::IRNodeInfo info;
  info.id = node.id;
  info.properties.value = oom::ir_kind::Invalid{};
  std::vector<nlohmann::json> out;
  if (auto s = oom::IRNodeInfo::serialize({info}, out); !s) return tl::unexpected(std::move(s.error().message));
  return std::move(out.at(0));
}

nlohmann::json convert_phys_node(const oom::PhysicalNodeDescription& node) {
  oom::PhysNodeProperties props{oom::phys_kind::Default{}};
  return nlohmann::json{{"id", node.id},
                        {"properties", props.serialize()},
                        {"subtitle", nullptr},
                        {"title", nullptr},
                        {"type_id", std::string(props.kind_name())},
                        {"warnings", nlohmann::json::array()}};
}

}  // namespace ostrel_zurud::zurud_export
