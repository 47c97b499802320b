/*
 * Turns a stage graph into Graphviz DOT text, written piece by piece to a TextSink. Each stage
 * becomes a cluster holding its plan nodes and inner edges, and the edges between stages follow
 * once the clusters are closed. Declarations and edges take node names from the same function, so
 * they agree, while titles and labels pass through an escaping writer because they land inside
 * quoted strings. A failed write ends the rendering and goes back to the caller.
 */
#include "oc_observatory_models/stages_dot.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "render_helpers.hpp"

namespace oc_observatory_models {

namespace stages::dot {

namespace {

namespace ik = ir_kind;
using detail::b;
using detail::partitioning;
using detail::truncated;

// Shared by the plain, dynamic and rolling group-by labels; any kind other than Aggs reads as
// MAP_GROUPS.
std::string agg_word(const AggKind& a) { return a.kind == AggKind::Kind::Aggs ? "AGGREGATE" : "MAP_GROUPS"; }

// Label for a node that has no title of its own, made from its properties alone. The text is raw:
// shuffle labels hold a real line break and names may hold quotes, so DOT output has to escape it.
std::string kind_label(const IRNodeInfo& n) {
  // std::visit needs one result type for every alternative, and the branches return both literals
  // and strings, hence the explicit std::string.
  return std::visit(
      [&](const auto& p) -> std::string {
        using K = std::decay_t<decltype(p)>;
        // The last branch asserts on a condition that depends on K, so it fires only for a kind no
        // earlier branch took: a new alternative without a label stops the build. As an example, a
        // Scan of type "parquet" with 3 sources gives "parquet SCAN[3 sources]".
        if constexpr (std::is_same_v<K, ik::Cache>) return "CACHE[id: " + p.id + "]";
        else if constexpr (std::is_same_v<K, ik::DataFrameScan>) return "DF " + truncated(p.schema_names);
        else if constexpr (std::is_same_v<K, ik::Distinct>)
          return std::string("UNIQUE[maintain_order: ") + b(p.maintain_order) + ", keep_strategy: " + p.keep_strategy + "]";
        else if constexpr (std::is_same_v<K, ik::ExtContext>) return "EXTERNAL_CONTEXT";
        else if constexpr (std::is_same_v<K, ik::Filter>) return "FILTER";
        else if constexpr (std::is_same_v<K, ik::Gather>) return std::string("GATHER[null_on_oob: ") + b(p.null_on_oob) + "]";
        else if constexpr (std::is_same_v<K, ik::GroupBy>) return agg_word(p.aggs) + "[maintain_order: " + b(p.maintain_order) + "]";
        else if constexpr (std::is_same_v<K, ik::HConcat>) return "HCONCAT";
        else if constexpr (std::is_same_v<K, ik::HStack>) return "WITH_COLUMNS";
        else if constexpr (std::is_same_v<K, ik::Invalid>) return "INVALID";
        else if constexpr (std::is_same_v<K, ik::Join>) return p.how + " JOIN";
        else if constexpr (std::is_same_v<K, ik::CrossJoin>) return "NESTED LOOP JOIN";
        else if constexpr (std::is_same_v<K, ik::MapFunction>) return p.function;
        else if constexpr (std::is_same_v<K, ik::Scan>) return p.scan_type + " SCAN[" + std::to_string(p.num_sources) + " sources]";
        else if constexpr (std::is_same_v<K, ik::Select>) return "SELECT";
        else if constexpr (std::is_same_v<K, ik::SimpleProjection>) return "simple π";
        else if constexpr (std::is_same_v<K, ik::Sink> || std::is_same_v<K, ik::Sink2>) return "SINK (" + p.sink_type + ")";
        else if constexpr (std::is_same_v<K, ik::SinkMultiple>) return "SINK_MULTIPLE";
        else if constexpr (std::is_same_v<K, ik::Slice>)
          return "SLICE[offset: " + std::to_string(p.offset) + ", len: " + std::to_string(p.len) + "]";
        else if constexpr (std::is_same_v<K, ik::Sort>) return std::string("SORT[maintain_order: ") + b(p.maintain_order) + "]";
        else if constexpr (std::is_same_v<K, ik::Union>) return std::string("UNION[maintain_order: ") + b(p.maintain_order) + "]";
        else if constexpr (std::is_same_v<K, ik::AsOfJoin>) return "ASOF JOIN[strategy: " + p.strategy + "]";
        else if constexpr (std::is_same_v<K, ik::IEJoin>) return "IEJOIN";
        else if constexpr (std::is_same_v<K, ik::DynamicGroupBy>)
          return agg_word(p.aggs) + " DYNAMIC BY[every: " + p.every + ", period: " + p.period + "]";
        else if constexpr (std::is_same_v<K, ik::RollingGroupBy>) return agg_word(p.aggs) + " ROLLING BY[period: " + p.period + "]";
        else if constexpr (std::is_same_v<K, ik::MergeSorted>)
          return std::string("MERGE SORTED[maintain_order: ") + b(p.maintain_order) + "]";
        else if constexpr (std::is_same_v<K, ik::PythonScan>) return "PYTHON SCAN";
        else if constexpr (std::is_same_v<K, ik::PythonMultiScan>) return "PYTHON MULTI SCAN[" + std::to_string(p.n_scans) + " sources]";
        else if constexpr (std::is_same_v<K, ik::ShuffleRead>)
          return "SHUFFLE READ (" + std::to_string(p.shuffle_number) + ")\n[partitioning: " + partitioning(p.partitioning) +
                 ", is_local: " + b(p.is_local) + "]";
        else if constexpr (std::is_same_v<K, ik::ShuffleWrite>)
          return "SHUFFLE WRITE (" + std::to_string(p.shuffle_number) + ")\n[" + (p.add_order_tag ? "add_order_tag: true, " : "") +
                 "partitioning: " + partitioning(p.partitioning) + "]";
        else if constexpr (std::is_same_v<K, ik::CallbackSink>) return "SINK (Callback)";
        else if constexpr (std::is_same_v<K, ik::FlightSink>) return "SINK (Flight)";
        else if constexpr (std::is_same_v<K, ik::UnoptimizedDispatch>) return "UNOPTIMIZED DISPATCH TO " + p.operation;
        else if constexpr (std::is_same_v<K, ik::RemoveOverlap>) return "REMOVE PARTITION OVERLAP";
        else if constexpr (std::is_same_v<K, ik::Window>) return "WINDOW";
        else static_assert(sizeof(K) == 0, "an IR kind without its label");
      },
      n.properties.value);
}
}  // namespace

// Node names are global in a DOT graph, so the stage number in front keeps equal node ids of
// different stages apart: node 5 of stage 2 is "s2_n5".
WriteResult write_node_id(std::uint64_t node_id, std::uint32_t stage_number, TextSink& out) {
  return out.write_str("s" + std::to_string(stage_number) + "_n" + std::to_string(node_id));
}

// Writes the label unescaped. A title that is present wins over the kind label even when it is
// empty, and a present subtitle adds a line break even when it is empty.
WriteResult write_node_label(const IRNodeInfo& node, TextSink& out) {
  if (node.title) OZ_TRY(out.write_str(*node.title));
  else OZ_TRY(out.write_str(kind_label(node)));
  if (node.subtitle) {
    OZ_TRY(out.write_str("\n"));
    OZ_TRY(out.write_str(*node.subtitle));
  }
  return {};
}

// The escaped title has no quotes around it; the caller writes those.
WriteResult write_escaped_title(const PhysStageInfo& stage, TextSink& out) {
  oc_observatory_models::fmt::DotEscapeWriter esc(out);
  return esc.write_str(stage.title);
}

// Runs the plain label writer against an escaping sink, so both forms of the label come from the
// same code and differ only in the escaping.
WriteResult write_escaped_node_label(const IRNodeInfo& node, TextSink& out) {
  oc_observatory_models::fmt::DotEscapeWriter esc(out);
  return write_node_label(node, esc);
}

// Walks the node and edge lists once and never follows an edge, so cycles cannot prolong it. Edges
// are not checked against the declared nodes; Graphviz itself creates a node that only an edge
// names.
WriteResult write_stage_graph_dot(const StageGraphVisualizationData& graph, TextSink& out) {
  // With rankdir BT an arrow points upwards, and ordering "in" draws a node's incoming edges in
  // the order they are written, so the order of the edge lists shows in the picture.
  OZ_TRY(out.write_str(
      "digraph stage_graph {\n"
      "  rankdir=\"BT\"\n"
      "  ordering=\"in\"\n"
      "  compound=true\n"
      "  node [fontname=\"Monospace\", shape=\"box\"]\n"
      "  edge [fontname=\"Monospace\"]\n"
      "  graph [fontname=\"Monospace\", labelloc=\"b\"]\n"));
  for (const auto& stage : graph.nodes) {
    const auto s = stage.stage_number;
    // The "cluster" prefix matters: Graphviz draws a box and label only around subgraphs named
    // that way.
    OZ_TRY(out.write_str("  subgraph cluster_" + std::to_string(s) + " {\n"));
    OZ_TRY(out.write_str("    label=\""));
    OZ_TRY(write_escaped_title(stage, out));
    OZ_TRY(out.write_str("\"\n"));
    for (const auto& node : stage.data.nodes) {
      OZ_TRY(out.write_str("    "));
      OZ_TRY(write_node_id(node.id, s, out));
      OZ_TRY(out.write_str(" [label=\""));
      OZ_TRY(write_escaped_node_label(node, out));
      OZ_TRY(out.write_str("\"]\n"));
    }
    // Inner edges are written target first, so source 1 and target 2 in stage 0 give "s0_n2 ->
    // s0_n1". The edges between stages below are written source first.
    for (const auto& e : stage.data.edges) {
      OZ_TRY(out.write_str("    "));
      OZ_TRY(write_node_id(e.target, s, out));
      OZ_TRY(out.write_str(" -> "));
      OZ_TRY(write_node_id(e.source, s, out));
      OZ_TRY(out.write_str("\n"));
    }
    OZ_TRY(out.write_str("  }\n"));
  }
  // Each end carries its own stage number, since these edges join nodes of different clusters and
  // belong to the outer graph.
  for (const auto& e : graph.edges) {
    OZ_TRY(out.write_str("  "));
    OZ_TRY(write_node_id(e.source.node, e.source.stage, out));
    OZ_TRY(out.write_str(" -> "));
    OZ_TRY(write_node_id(e.target.node, e.target.stage, out));
    OZ_TRY(out.write_str("\n"));
  }
  return out.write_str("}\n");
}

}  // namespace stages::dot
}  // namespace oc_observatory_models
