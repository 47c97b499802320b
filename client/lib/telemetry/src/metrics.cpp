/*
 * Joins a metrics snapshot with the kinds of the physical plan's nodes to form the records of a
 * report. The plan is reduced to a map from node id to sink, scan or other, and each snapshot
 * record is then looked up in it by its node key. The map must cover every node the snapshot
 * names, since one missing node fails the whole join.
 */
#include "ostrel_zurud/telemetry/metrics.hpp"

#include <array>
#include <variant>

#include "msgpack_reader/record.hpp"
#include "ostrel_zurud/telemetry/conversion.hpp"
#include "process_life/at_load.hpp"

namespace ostrel_zurud::zurud_export {

namespace oom = oc_observatory_models;
namespace mr = msgpack_reader;
using api_models::PhysNodeKind;

// Names are matched exactly, and one that is not listed falls to Other without notice.
PhysNodeKind classify(std::string_view k) {
  if (k == "CallbackSink" || k == "FileSink" || k == "InMemorySink" || k == "PartitionSink" || k == "SinkMultiple")
    return PhysNodeKind::Sink;
  if (k == "InMemorySource" || k == "MultiScan" || k == "PythonScan") return PhysNodeKind::Scan;
  return PhysNodeKind::Other;
}

// The host waits for this one: only ids and kinds are taken from the plan,
// each kind classified once.
std::optional<PlanNodeKinds> plan_node_kinds(std::string_view phys_plan) {
  constexpr std::size_t kKinds = std::variant_size_v<oom::PhysicalPropsDescription::Variant>;
  // Indexed by the variant position that n.kind also holds, so the loop over the nodes compares no
  // strings.
  const auto& kClasses = OZ_AT_LOAD([] {
    std::array<PhysNodeKind, kKinds> classes{};
    for (std::size_t k = 0; k < kKinds; ++k)
      classes[k] = classify(phys_props_kind_name(oom::PhysicalPropsDescription::of_kind(k)));
    return classes;
  }());
  auto nodes = oom::PhysicalNodeDescription::kinds_of_list(phys_plan);
  // An unreadable plan and a nil plan look the same to the caller.
  if (!nodes || !*nodes) return std::nullopt;
  PlanNodeKinds out;
  out.reserve((*nodes)->size());
  // If an id occurs twice, the later node wins.
  for (const auto& n : **nodes) out[n.id] = kClasses[n.kind];
  return out;
}

tl::expected<std::vector<oom::NodeMetricsDescription>, std::string> read_snapshot(std::string_view bytes) {
  auto r = mr::read_top<std::vector<oom::NodeMetricsDescription>>(bytes);
  if (!r) return tl::unexpected(std::move(r.error().message));
  return std::move(*r);
}

namespace {
api_models::CustomMetricUnit unit_of(oom::MetricUnit u) {
  switch (u.kind) {
    case oom::MetricUnit::Kind::Bytes: return api_models::CustomMetricUnit::Bytes;
    case oom::MetricUnit::Kind::DurationNs: return api_models::CustomMetricUnit::DurationNs;
    case oom::MetricUnit::Kind::Unit: break;
  }
  return api_models::CustomMetricUnit::Unit;
}
}  // namespace

tl::expected<std::vector<api_models::NodeMetricsReport>, std::string> attach_plan_nodes(
    const std::vector<oom::NodeMetricsDescription>& records, const PlanNodeKinds& kinds) {
  std::vector<api_models::NodeMetricsReport> out;
  out.reserve(records.size());
  for (const auto& d : records) {
    auto kind = kinds.find(d.phys_node_key);
    // Records already joined are given up as well.
    if (kind == kinds.end()) return tl::unexpected(std::string(kUnknownNode));
    api_models::NodeMetricsReport m;
    // The cast to the base limits this assignment to the shared counters; the kind, done and the
    // custom metrics are set separately below.
    static_cast<api_models::NodeCounters&>(m) = d;
    m.query_phys_node_kind = kind->second;
    m.done = d.done;
    for (const auto& c : d.custom) {
      // A metric without a value is left out rather than sent as zero.
      if (c.value) m.custom.push_back({c.key, unit_of(c.unit), *c.value});
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace ostrel_zurud::zurud_export
