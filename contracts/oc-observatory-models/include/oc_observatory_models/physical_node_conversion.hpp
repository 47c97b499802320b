#pragma once
// One node of the host library's physical plan as the node record of the
// uploaded physical plan document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oc_observatory_models/observer_inputs.hpp"
#include "oc_observatory_models/phys_node_properties.hpp"
#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models {

enum class PhysNodeWarning : std::uint8_t { InMemoryFallback, MemoryIntensive };
std::string_view phys_node_warning_name(PhysNodeWarning w);

struct PhysNodeInfo {
  std::uint64_t id = 0;
  std::string type_id;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  PhysNodeProperties properties;
  std::vector<PhysNodeWarning> warnings;
  // {"id", "properties", "subtitle", "title", "type_id", "warnings"}; each
  // warning as {"id": its name}.
  nlohmann::json serialize() const;
  bool operator==(const PhysNodeInfo&) const = default;
};

// Every field is carried to the properties field of the same name except the
// few whose form changes; Window, RollingFixedWindowFunction and Other become
// Default. Cannot fail.
PhysNodeInfo convert_physical_node(const PhysicalNodeDescription& node);

// None: absent; PyArrow: "predicate: {}, has_residual: {}"; Ostrel: the text.
std::optional<StringList> render_python_predicate(const PythonPredicateDescription& p);

}  // namespace oc_observatory_models
