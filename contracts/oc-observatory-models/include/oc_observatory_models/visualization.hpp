#pragma once
// Stage graphs and IR visualization data as a cluster's scheduler returns them
// (MessagePack), and the JSON form of IR nodes and plan edges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "msgpack_reader/reader.hpp"
#include "oc_observatory_models/ir_node_properties.hpp"

namespace oc_observatory_models {

// `target` is an input of `source`.
struct Edge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  static Result<std::vector<Edge>> deserialize_list(mr::Reader& r);
  // Sets the member "edges" of a plan object.
  static void serialize_list(nlohmann::json& plan, const std::vector<Edge>& edges);
  bool operator==(const Edge&) const = default;
};

struct IRNodeInfo {
  // Provided, so that a node made in place in a list is not first zero-filled
  // whole (its properties have room for the largest kind).
  IRNodeInfo() {}
  std::uint64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  IRNodeProperties properties;
  static Result<std::vector<IRNodeInfo>> deserialize_list(mr::Reader& r);
  // One JSON object per node, appended to `out`.
  static Status serialize(const std::vector<IRNodeInfo>& nodes, std::vector<nlohmann::json>& out);
  bool operator==(const IRNodeInfo&) const = default;
};

struct IRVisualizationData {
  std::string title;
  std::uint64_t num_roots = 0;  // the roots are the first num_roots nodes
  std::vector<IRNodeInfo> nodes;
  std::vector<Edge> edges;
  static Result<IRVisualizationData> deserialize(mr::Reader& r);
  bool operator==(const IRVisualizationData&) const = default;
};

// Carries nothing; its value only has to have one of the accepted shapes.
struct PhysStageProperties {
  static Result<PhysStageProperties> deserialize(mr::Reader& r);
  bool operator==(const PhysStageProperties&) const = default;
};

struct PhysStageInfo {
  std::uint32_t stage_number = 0;
  std::string title;
  IRVisualizationData data;
  PhysStageProperties properties;
  std::optional<std::string> explain_ir;
  static Result<std::vector<PhysStageInfo>> deserialize_list(mr::Reader& r);
  bool operator==(const PhysStageInfo&) const = default;
};

// A node of a stage: the stage's number and the node's id.
struct NodeSpec {
  std::uint32_t stage = 0;
  std::uint64_t node = 0;
  static Result<NodeSpec> deserialize(mr::Reader& r);
  bool operator==(const NodeSpec&) const = default;
};

struct StageEdge {
  NodeSpec source;
  NodeSpec target;
  static Result<std::vector<StageEdge>> deserialize_list(mr::Reader& r);
  bool operator==(const StageEdge&) const = default;
};

struct StageGraphVisualizationData {
  std::string title;
  std::uint64_t num_roots = 0;
  std::vector<PhysStageInfo> nodes;
  std::vector<StageEdge> edges;
  // The whole `stage_graph` bytes; bytes after the graph are ignored.
  static Result<StageGraphVisualizationData> deserialize(std::string_view bytes);
  bool operator==(const StageGraphVisualizationData&) const = default;
};

// Key matching shared by the records above (position, or the field count).
std::size_t visualization_data_field(std::string_view key);
std::size_t phys_stage_info_field(std::string_view key);

}  // namespace oc_observatory_models
