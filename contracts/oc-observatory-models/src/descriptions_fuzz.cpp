#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/observer_inputs.hpp"
#include "oc_observatory_models/physical_node_conversion.hpp"
#include "oc_observatory_models/plan_values.hpp"
#include "oc_observatory_models/property_descriptions.hpp"

namespace {

namespace m = oc_observatory_models;
namespace mr = msgpack_reader;
using json = nlohmann::json;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::string packed(const json& j) {
  auto v = json::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

bool has_non_finite(const json& j) {
  if (j.is_string()) return j == "NaN" || j == "inf" || j == "-inf";
  if (j.is_structured())
    for (const auto& e : j) if (has_non_finite(e)) return true;
  return false;
}

// A record read back from its own dump, given once as a map with the keys in
// another order than declared and once as the array of its fields, is the
// same record.
template <class D>
void round_trip(const D& d, const std::vector<m::DescriptionKindInfo>& kinds) {
  const json dump = m::canonical_json(d);
  if (has_non_finite(dump)) return;  // written as text, not read back as a number
  json array = json::array({dump["type"]});
  for (const auto& f : kinds[d.kind()].fields) array.push_back(dump[std::string(f.name)]);
  for (const auto& form : {dump, array}) {
    const std::string bytes = packed(form);
    mr::Reader r(bytes);
    auto again = D::deserialize(r);
    require(again && *again == d);
  }
}

template <class D>
void read_one(std::string_view bytes, const std::vector<m::DescriptionKindInfo>& kinds) {
  mr::Reader r(bytes);
  if (auto d = D::deserialize(r)) round_trip(*d, kinds);
}

}  // namespace

// The host library's plans and metrics read straight from the bytes, and the
// description value readers over the same bytes once buffered.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const auto ir_kinds = m::ir_props_kinds();
  static const auto phys_kinds = m::physical_props_kinds();

  read_one<m::IrPropsDescription>(bytes, ir_kinds);
  read_one<m::PhysicalPropsDescription>(bytes, phys_kinds);
  if (auto plan = m::PhysicalNodeDescription::deserialize_list(bytes); plan && *plan) {
    for (const auto& node : **plan) {
      round_trip(node.properties, phys_kinds);
      const json record = m::convert_physical_node(node).serialize();
      require(json::parse(record.dump()) == record);
    }
  }
  if (auto plan = mr::read_top<std::vector<m::IrNodeDescription>>(bytes))
    for (const auto& node : *plan) round_trip(node.properties, ir_kinds);
  (void)mr::read_top<std::vector<m::NodeMetricsDescription>>(bytes);
  {
    mr::Reader r(bytes);
    (void)m::MetricUnit::deserialize(r);
  }

  mr::Reader r(bytes);
  auto v = r.read_value();
  if (!v) return 0;
  (void)m::SortColumnDescription::deserialize(*v);
  (void)m::PredicateFileSkipDescription::deserialize(*v);
  (void)m::SinkDestDescription::deserialize(*v);
  (void)m::inequality_operators_deserialize_list(*v);
  (void)m::PythonPredicateDescription::deserialize(*v);
  (void)m::FileProviderDescription::deserialize(*v);
  (void)m::PartitioningModel::deserialize(*v);
  (void)m::PhysicalPropsDescription::deserialize(*v);
  (void)m::IrPropsDescription::deserialize(*v);
  (void)m::string_or_list(*v);
  return 0;
}
