#pragma once
// The records of the plans and node metrics that the host library hands to the
// query telemetry, read straight from MessagePack. Every field has a default:
// a missing key, or an array that ends early, leaves the field at its default.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_models/node_counters.hpp"
#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/property_descriptions.hpp"

namespace oc_observatory_models {

struct IrNodeDescription {
  std::uint64_t id = 0;
  std::vector<std::uint64_t> input_ids;
  IrPropsDescription properties;
  bool operator==(const IrNodeDescription&) const = default;
};

// What the metrics join needs of a physical node.
struct PhysicalNodeKind {
  std::uint64_t id = 0;
  std::size_t kind = 0;  // position of its properties' kind
  bool operator==(const PhysicalNodeKind&) const = default;
};

struct PhysicalNodeDescription {
  std::uint64_t id = 0;
  std::vector<std::uint64_t> input_ids;
  std::optional<std::uint64_t> ir_node_id;
  PhysicalPropsDescription properties;
  // The whole physical plan: nil is no plan, which differs from an empty one.
  // Bytes after the first value are ignored.
  static mr::Result<std::optional<std::vector<PhysicalNodeDescription>>> deserialize_list(std::string_view bytes);
  // The id and kind of every node, with the outcome of deserialize_list on
  // the same bytes (the same nil, the same error), without keeping the rest.
  static mr::Result<std::optional<std::vector<PhysicalNodeKind>>> kinds_of_list(std::string_view bytes);
  bool operator==(const PhysicalNodeDescription&) const = default;
};

// The unit of a custom metric; on the wire its code ("1", "By", "ns") or its
// index.
struct MetricUnit {
  enum class Kind : std::uint8_t { Unit, Bytes, DurationNs };
  Kind kind = Kind::Unit;
  // A code, an index, or a one-entry map from either to nil.
  static mr::Result<MetricUnit> deserialize(mr::Reader& r);
  std::string_view code() const;
  bool operator==(const MetricUnit&) const = default;
};

struct CustomMetricDescription {
  std::string key;
  MetricUnit unit;
  std::optional<std::int64_t> value;  // nil reads as absent
  static mr::Result<std::vector<CustomMetricDescription>> deserialize_list(mr::Reader& r);
  bool operator==(const CustomMetricDescription&) const = default;
};

struct NodeMetricsDescription : api_models::NodeCounters {
  bool done = false;
  std::vector<CustomMetricDescription> custom;
  bool operator==(const NodeMetricsDescription&) const = default;
};

// Key-to-position mappings of the four records (the field count for a key of
// no field).
std::size_t ir_node_description_field(std::string_view key);
std::size_t physical_node_description_field(std::string_view key);
std::size_t node_metrics_description_field(std::string_view key);
std::size_t custom_metric_description_field(std::string_view key);

}  // namespace oc_observatory_models

// The field tables; IR-plan and metrics lists are read element by element
// through mr::Codec<std::vector<...>> by their consumer.
namespace msgpack_reader {
template <>
struct RecordTraits<oc_observatory_models::IrNodeDescription> {
  static std::span<const Field<oc_observatory_models::IrNodeDescription>> fields();
  static const Shape& shape();
};
template <>
struct RecordTraits<oc_observatory_models::PhysicalNodeDescription> {
  static std::span<const Field<oc_observatory_models::PhysicalNodeDescription>> fields();
  static const Shape& shape();
};
template <>
struct RecordTraits<oc_observatory_models::CustomMetricDescription> {
  static std::span<const Field<oc_observatory_models::CustomMetricDescription>> fields();
  static const Shape& shape();
};
template <>
struct RecordTraits<oc_observatory_models::NodeMetricsDescription> {
  static std::span<const Field<oc_observatory_models::NodeMetricsDescription>> fields();
  static const Shape& shape();
};
}  // namespace msgpack_reader
