#include <cstddef>
#include <cstdint>
#include <optional>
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

namespace oom = oc_observatory_models;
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
void round_trip(const D& d, const std::vector<oom::DescriptionKindInfo>& kinds) {
  const json dump = oom::canonical_json(d);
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

template <class R>
bool same_outcome(const R& a, const R& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message == b.error().message;
}

// Read straight from the bytes (quick or not) as from the value buffered
// first, whenever the bytes buffer: the same record, or an error from both
// (worded apart for some values, an invalid UTF-8 text for one); with
// `skim`, where there is one, agreeing on the kind.
template <class D>
void read_one(std::string_view bytes, const std::vector<oom::DescriptionKindInfo>& kinds) {
  mr::Reader r(bytes);
  auto d = D::deserialize(r);
  if (d) round_trip(*d, kinds);
  if constexpr (requires(mr::Reader& x, std::size_t& k) { D::skim(x, k); }) {
    mr::Reader again(bytes);
    std::size_t kind = 0;
    if (D::skim(again, kind)) require(d && d->kind() == kind && again.position() == r.position());
  }
  mr::Reader whole(bytes);
  if (auto v = whole.read_value()) {
    auto buffered = D::deserialize(*v);
    require(d.has_value() == buffered.has_value() && (!d || *d == *buffered));
  }
}

}  // namespace

// The host library's plans and metrics read straight from the bytes, and the
// description value readers over the same bytes once buffered.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const auto ir_kinds = oom::ir_props_kinds();
  static const auto phys_kinds = oom::physical_props_kinds();

  read_one<oom::IrPropsDescription>(bytes, ir_kinds);
  read_one<oom::PhysicalPropsDescription>(bytes, phys_kinds);
  const auto plan = oom::PhysicalNodeDescription::deserialize_list(bytes);
  // The node list as the record framework reads it, and its ids and kinds.
  require(same_outcome(plan, mr::read_top<std::optional<std::vector<oom::PhysicalNodeDescription>>>(bytes)));
  {
    const auto kinds = oom::PhysicalNodeDescription::kinds_of_list(bytes);
    require(kinds.has_value() == plan.has_value());
    if (!plan) {
      require(kinds.error().message == plan.error().message);
    } else {
      require(kinds->has_value() == plan->has_value());
      if (*plan) {
        require((*kinds)->size() == (*plan)->size());
        for (std::size_t i = 0; i < (*plan)->size(); ++i)
          require((**kinds)[i] == oom::PhysicalNodeKind{(**plan)[i].id, (**plan)[i].properties.kind()});
      }
    }
  }
  if (plan && *plan) {
    for (const auto& node : **plan) {
      round_trip(node.properties, phys_kinds);
      const json record = oom::convert_physical_node(node).serialize();
      require(json::parse(record.dump()) == record);
    }
  }
  if (auto plan = mr::read_top<std::vector<oom::IrNodeDescription>>(bytes))
    for (const auto& node : *plan) round_trip(node.properties, ir_kinds);
  (void)mr::read_top<std::vector<oom::NodeMetricsDescription>>(bytes);
  {
    mr::Reader r(bytes);
    (void)oom::MetricUnit::deserialize(r);
  }

  mr::Reader r(bytes);
  auto v = r.read_value();
  if (!v) return 0;
  (void)oom::SortColumnDescription::deserialize(*v);
  (void)oom::PredicateFileSkipDescription::deserialize(*v);
  (void)oom::SinkDestDescription::deserialize(*v);
  (void)oom::inequality_operators_deserialize_list(*v);
  (void)oom::PythonPredicateDescription::deserialize(*v);
  (void)oom::FileProviderDescription::deserialize(*v);
  (void)oom::PartitioningModel::deserialize(*v);
  (void)oom::PhysicalPropsDescription::deserialize(*v);
  (void)oom::IrPropsDescription::deserialize(*v);
  (void)oom::string_or_list(*v);
  return 0;
}
