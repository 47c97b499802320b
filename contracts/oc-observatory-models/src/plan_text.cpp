/*
 * Renders decoded stage graphs as indented plan text. write_stages_text follows the order made by
 * stage_order and gives each stage to write_stage_text, which turns the stage's edges into child
 * lists and hands them to write_ir_tree. That walk keeps its own stack instead of recursing, and
 * asks block_of for each node's heading and input layout. The block overloads choose the wording;
 * the walk does the indentation and decides which children are written. Indentation adds up
 * because each layer wraps the sink it was given in its own IndentWriter.
 */
#include <algorithm>
#include <unordered_map>

#include "oc_observatory_models/ir_fmt.hpp"
#include "oc_observatory_models/stages_fmt.hpp"
#include "render_helpers.hpp"

namespace oc_observatory_models {

namespace {

using fmt::StringSink;
using fmt::TextSink;
using fmt::WriteResult;
namespace ik = ir_kind;

using detail::b;
using detail::partitioning;
using detail::truncated;

std::string list(const StringList& l) {
  std::string s;
  StringSink out(s);
  (void)fmt::write_list(out, l);
  return s;
}
std::string quoted_list(const StringList& l) {
  std::string s;
  StringSink out(s);
  (void)fmt::write_quoted_list(out, l);
  return s;
}
std::string pair(std::int64_t o, std::uint64_t l) { return "(" + std::to_string(o) + ", " + std::to_string(l) + ")"; }

std::string union_header(const ik::Union& u) {
  std::string s = u.slice ? "SLICED UNION[maintain_order: " : "UNION[maintain_order: ";
  s += b(u.maintain_order);
  s += "]";
  if (u.slice) s += ": " + pair(u.slice->offset, u.slice->len);
  return s;
}

// What the scan kinds have in common, borrowed by pointer from the node's properties, which must
// outlive it. A null pointer means that the kind has no such field, an empty optional that this
// node leaves it out; scan_text treats both alike.
struct ScanParts {
  std::string name;
  bool sources = false;
  std::uint64_t count = 0;
  const std::optional<std::string>* first = nullptr;
  std::size_t total = 0;
  const std::optional<StringList>* projection = nullptr;
  const std::optional<StringList>* predicate = nullptr;
  const std::optional<SlicePair>* pre_slice = nullptr;
  const std::optional<std::string>* row_index_name = nullptr;
  const std::optional<std::uint64_t>* row_index_offset = nullptr;
};

std::string scan_text(const ScanParts& p) {
  std::string s = p.name + " SCAN ";
  if (p.sources) {
    const bool has_first = p.first && *p.first;
    // A count of 0 gives [], 1 gives the bare name in brackets, and 5 gives the quoted first name
    // and 4 other sources. Without a first name a count above 0 appears as a number, as in 5
    // sources. Handling 0 first keeps p.count - 1 from wrapping.
    if (p.count == 0) s += "[]";
    else if (p.count == 1 && has_first) s += "[" + **p.first + "]";
    else if (has_first) s += "[" + fmt::quoted(**p.first) + ", ... " + std::to_string(p.count - 1) + " other sources]";
    else s += std::to_string(p.count) + " sources";
  }
  s += "\n";
  if (p.projection && *p.projection) s += "PROJECT " + std::to_string((*p.projection)->size()) + "/" + std::to_string(p.total) + " COLUMNS\n";
  else s += "PROJECT */" + std::to_string(p.total) + " COLUMNS\n";
  if (p.predicate && *p.predicate) s += "SELECTION: " + list(**p.predicate) + "\n";
  if (p.pre_slice && *p.pre_slice) s += "SLICE: " + pair((*p.pre_slice)->offset, (*p.pre_slice)->len) + "\n";
  if (p.row_index_name && *p.row_index_name) {
    s += "ROW_INDEX: " + **p.row_index_name;
    if (p.row_index_offset && *p.row_index_offset && **p.row_index_offset != 0)
      s += " (offset: " + std::to_string(**p.row_index_offset) + ")";
  }
  return s;
}

std::string sort_text(const ik::Sort& s) {
  bool any_desc = false, any_nl = false;
  std::vector<bool> desc, nl;
  StringList exprs;
  // The three lists run in parallel with the sort columns. One true flag is enough to have its
  // whole list written, so that flags and expressions can be matched by position: two columns with
  // only the second descending still give two flags.
  for (const auto& c : s.sort_columns) {
    any_desc |= c.descending;
    any_nl |= c.nulls_last;
    desc.push_back(c.descending);
    nl.push_back(c.nulls_last);
    exprs.push_back(c.expr);
  }
  std::string out = "SORT BY ";
  if (s.slice || s.maintain_order || any_desc || any_nl) {
    std::vector<std::string> parts;
    if (s.slice) {
      std::string sl = "slice: (" + std::to_string(s.slice->offset) + ", " + std::to_string(s.slice->len);
      if (s.slice->text) sl += ", " + fmt::quoted(*s.slice->text);
      parts.push_back(sl + ")");
    }
    if (s.maintain_order) parts.push_back("maintain_order: true");
    auto bools = [](const std::vector<bool>& v) {
      std::string t;
      StringSink o(t);
      (void)fmt::write_bool_list(o, v);
      return t;
    };
    if (any_desc) parts.push_back("descending: " + bools(desc));
    if (any_nl) parts.push_back("nulls_last: " + bools(nl));
    out += "[";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    out += "] ";
  }
  return out + list(exprs);
}

// How write_ir_tree lays out the children: Standard puts them one level deeper without labels,
// TwoInput sets the first two between left, right and end labels, and Plan numbers them and closes
// with the end label.
enum class Inputs { Standard, TwoInput, Plan };

struct Block {
  std::string text;
  Inputs inputs = Inputs::Standard;
  // Two-input labels, or the plan block's end label.
  std::string left, right, end;
  // Group-by blocks: the line under the heading, written one level deeper.
  bool group_by = false;
  std::string group_line;
};

std::string agg_line(const AggKind& a, const StringList& keys) {
  if (a.kind == AggKind::Kind::Aggs) return list(a.aggs) + " BY " + list(keys) + "\n";
  return "MAP_GROUPS BY " + list(keys) + "\n";
}

// A join-like block: heading, the two inputs under their labels, end label.
Block two_input(std::string text, std::string left, std::string right, std::string end) {
  Block blk;
  blk.inputs = Inputs::TwoInput;
  blk.text = std::move(text);
  blk.left = std::move(left);
  blk.right = std::move(right);
  blk.end = std::move(end);
  return blk;
}

// One plan block per kind; a kind without its overload stops the build.
Block block(const ik::Cache&, std::size_t position) {
  Block blk;
  // The id is the node's position in data.nodes, not its own id, so each further mention of the
  // same cache prints the same number.
  blk.text = "CACHE[id: " + std::to_string(position) + "]";
  return blk;
}

Block block(const ik::DataFrameScan& p, std::size_t) {
  Block blk;
  blk.text = "DF " + truncated(p.schema_names);
  return blk;
}

Block block(const ik::Distinct& p, std::size_t) {
  Block blk;
  blk.text = std::string("UNIQUE[maintain_order: ") + b(p.maintain_order) + ", keep_strategy: " + p.keep_strategy + "]";
  if (p.subset) blk.text += " BY " + quoted_list(*p.subset);
  return blk;
}

Block block(const ik::ExtContext&, std::size_t) {
  Block blk;
  blk.text = "EXTERNAL_CONTEXT";
  return blk;
}

Block block(const ik::Filter& p, std::size_t) {
  Block blk;
  blk.text = "FILTER Predicate(" + quoted_list(p.predicate) + ")\nFROM";
  return blk;
}

Block block(const ik::Gather& p, std::size_t) {
  Block blk;
  blk.text = std::string("GATHER[null_on_oob: ") + b(p.null_on_oob) + "]";
  return blk;
}

Block block(const ik::GroupBy& p, std::size_t) {
  Block blk;
  // group_by makes the walk write group_line and then FROM one level deeper than the heading. The
  // two other group-by blocks work the same way but state maintain_order: true as a constant.
  blk.group_by = true;
  blk.text = std::string("AGGREGATE[maintain_order: ") + b(p.maintain_order) + "]\n";
  blk.group_line = agg_line(p.aggs, p.keys);
  return blk;
}

Block block(const ik::DynamicGroupBy& p, std::size_t) {
  Block blk;
  blk.group_by = true;
  blk.text = "AGGREGATE[maintain_order: true]\n";
  blk.group_line = agg_line(p.aggs, p.group_by);
  return blk;
}

Block block(const ik::RollingGroupBy& p, std::size_t) {
  Block blk;
  blk.group_by = true;
  blk.text = "AGGREGATE[maintain_order: true]\n";
  blk.group_line = agg_line(p.aggs, p.keys);
  return blk;
}

Block block(const ik::HConcat&, std::size_t) {
  Block blk;
  blk.text = "HCONCAT";
  blk.inputs = Inputs::Plan;
  blk.end = "END HCONCAT";
  return blk;
}

Block block(const ik::Union& p, std::size_t) {
  Block blk;
  blk.text = union_header(p);
  blk.inputs = Inputs::Plan;
  // The end label repeats the full header with its slice, so text must be complete before this
  // line.
  blk.end = "END " + blk.text;
  return blk;
}

Block block(const ik::HStack& p, std::size_t) {
  Block blk;
  blk.text = "WITH_COLUMNS:\n " + list(p.exprs);
  return blk;
}

Block block(const ik::Invalid&, std::size_t) {
  Block blk;
  blk.text = "INVALID";
  return blk;
}

Block block(const ik::Join& p, std::size_t) {
  return two_input(p.how + " JOIN" + (p.fused_predicate ? " ON " + list(*p.fused_predicate) : "") + ":\n",
                   "LEFT PLAN ON: " + list(p.left_on), "RIGHT PLAN ON: " + list(p.right_on), "END " + p.how + " JOIN");
}

Block block(const ik::CrossJoin& p, std::size_t) {
  return two_input(std::string("NESTED LOOP JOIN") + (p.predicate ? " ON " + list(*p.predicate) + ":" : "") + "\n",
                   "LEFT PLAN:", "RIGHT PLAN:", "END NESTED LOOP JOIN");
}

Block block(const ik::AsOfJoin& p, std::size_t) {
  return two_input("ASOF JOIN:\n",
                   "LEFT PLAN ON: " + quoted_list(p.left_on), "RIGHT PLAN ON: " + quoted_list(p.right_on), "END ASOF JOIN");
}

Block block(const ik::IEJoin& p, std::size_t) {
  return two_input("IEJOIN:\n",
                   "LEFT PLAN ON: " + quoted_list(p.left_on), "RIGHT PLAN ON: " + quoted_list(p.right_on), "END IEJOIN");
}

Block block(const ik::MergeSorted& p, std::size_t) {
  return two_input(std::string("MERGE SORTED[maintain_order: ") + b(p.maintain_order) + "] ON '" + list(p.keys) + "':\n",
                   "LEFT PLAN:", "RIGHT PLAN:", "END MERGE_SORTED");
}

Block block(const ik::MapFunction& p, std::size_t) {
  Block blk;
  blk.text = p.function;
  return blk;
}

Block block(const ik::Scan& p, std::size_t) {
  Block blk;
  // The initializers are positional and must follow the member order of ScanParts. The addresses
  // point into the node's own properties and so stay valid through scan_text. Without file_columns
  // the total is 0.
  ScanParts s{p.scan_type, true, p.num_sources, &p.first_source, p.file_columns ? p.file_columns->size() : 0,
              &p.projection, &p.predicate, &p.pre_slice, &p.row_index_name, &p.row_index_offset};
  blk.text = scan_text(s);
  return blk;
}

Block block(const ik::PythonScan& p, std::size_t) {
  Block blk;
  ScanParts s;
  s.name = "PYTHON";
  s.total = p.schema_names.size();
  s.projection = &p.projection;
  s.predicate = &p.predicate;
  blk.text = scan_text(s);
  return blk;
}

Block block(const ik::PythonMultiScan& p, std::size_t) {
  Block blk;
  ScanParts s;
  s.name = "PYTHON MULTI";
  s.sources = true;
  s.count = p.n_scans;
  blk.text = scan_text(s);
  return blk;
}

Block block(const ik::Select& p, std::size_t) {
  Block blk;
  blk.text = "SELECT " + list(p.exprs);
  return blk;
}

Block block(const ik::SimpleProjection& p, std::size_t) {
  Block blk;
  blk.text = "simple π [" + quoted_list(p.columns) + "]";
  return blk;
}

// Both sink kinds name their sink type alike.
template <class K>
  requires std::is_same_v<K, ik::Sink> || std::is_same_v<K, ik::Sink2>
Block block(const K& p, std::size_t) {
  Block blk;
  blk.text = "SINK (" + p.sink_type + ")";
  return blk;
}

Block block(const ik::SinkMultiple&, std::size_t) {
  Block blk;
  blk.text = "SINK_MULTIPLE";
  return blk;
}

Block block(const ik::Slice& p, std::size_t) {
  Block blk;
  blk.text = "SLICE[offset: " + std::to_string(p.offset) + ", len: " + std::to_string(p.len) + "]";
  return blk;
}

Block block(const ik::Sort& p, std::size_t) {
  Block blk;
  blk.text = sort_text(p);
  return blk;
}

Block block(const ik::ShuffleRead& p, std::size_t) {
  Block blk;
  blk.text = "SHUFFLE READ (" + std::to_string(p.shuffle_number) + ") [partitioning: " + partitioning(p.partitioning) +
             ", is_local: " + b(p.is_local) + "]";
  return blk;
}

Block block(const ik::ShuffleWrite& p, std::size_t) {
  Block blk;
  blk.text = "SHUFFLE WRITE (" + std::to_string(p.shuffle_number) + ") [" +
             (p.add_order_tag ? "add_order_tag: true, " : "") + "partitioning: " + partitioning(p.partitioning) + "]";
  return blk;
}

Block block(const ik::CallbackSink&, std::size_t) {
  Block blk;
  blk.text = "SINK (Callback)";
  return blk;
}

Block block(const ik::FlightSink&, std::size_t) {
  Block blk;
  blk.text = "SINK (Flight)";
  return blk;
}

Block block(const ik::UnoptimizedDispatch& p, std::size_t) {
  Block blk;
  blk.text = "UNOPTIMIZED DISPATCH TO " + p.operation;
  return blk;
}

Block block(const ik::RemoveOverlap&, std::size_t) {
  Block blk;
  blk.text = "REMOVE PARTITION OVERLAP";
  return blk;
}

Block block(const ik::Window& p, std::size_t) {
  Block blk;
  blk.text = std::string("WINDOW[maintain_order: ") + b(p.maintain_order) + ", ordered_eval: " + b(p.ordered_eval) +
             "] PARTITION BY " + quoted_list(p.partition_by);
  if (p.order_by) {
    blk.text += " ORDER BY " + fmt::quoted(p.order_by->expr);
    if (p.order_by->descending) blk.text += " DESC";
    if (p.order_by->nulls_last) blk.text += " NULLS LAST";
  }
  blk.text += ":\n " + list(p.exprs);
  return blk;
}

template <class K>
Block block(const K&, std::size_t) {
  // Overload resolution reaches this template only when no other block fits the kind. The
  // condition depends on K, so it is checked only when the template is instantiated for such a
  // kind.
  static_assert(sizeof(K) == 0, "an IR kind without its plan block");
  return {};
}

Block block_of(const IRNodeInfo& n, std::size_t position) {
  return std::visit([&](const auto& p) { return block(p, position); }, n.properties.value);
}

// One step of the walk in write_ir_tree: Node writes a node and schedules its children, Text
// writes a label, Leave takes a node off the current path. Text does not use pos, and Leave does
// not use level.
struct TreeItem {
  enum class Kind : std::uint8_t { Node, Text, Leave } kind;
  std::size_t pos = 0;
  std::size_t level = 0;
  std::string text;
};

}  // namespace

namespace ir::fmt {

ChildLists child_lists(const IRVisualizationData& data) {
  std::unordered_map<std::uint64_t, std::size_t> index;
  index.reserve(data.nodes.size());
  // Edges name nodes by id, while the walk uses positions. If two nodes share an id, the later one
  // wins and edges lead to it.
  for (std::size_t i = 0; i < data.nodes.size(); ++i) index[data.nodes[i].id] = i;
  ChildLists children(data.nodes.size());
  for (const auto& e : data.edges) {
    auto s = index.find(e.source);
    auto t = index.find(e.target);
    // An edge with an end that names no node is dropped.
    if (s == index.end() || t == index.end()) continue;
    // The edge's source is the parent. Children keep the order of the edges, and that order
    // decides which input of a join is the left one and how the PLAN blocks are numbered.
    children[s->second].push_back(t->second);
  }
  return children;
}

WriteResult write_union_header(TextSink& out, const ir_kind::Union& u) { return out.write_str(union_header(u)); }

WriteResult write_ir_tree(const ChildLists& children, const IRVisualizationData& data, TextSink& sink) {
  oc_observatory_models::fmt::IndentWriter w(sink);
  const std::size_t n = data.nodes.size();
  // The minimum is taken in 64 bits before the cast, so a num_roots beyond the node count cannot
  // index past the nodes.
  const std::size_t roots = static_cast<std::size_t>(std::min<std::uint64_t>(data.num_roots, n));
  std::vector<TreeItem> stack;
  for (std::size_t i = 0; i < roots; ++i) stack.push_back({TreeItem::Kind::Node, i, 0, {}});
  // on_path is undone when a node's subtree is finished, while cache_expanded lasts for the whole
  // tree. A shared ordinary input is therefore written again under each parent, a shared cache in
  // full only once.
  std::vector<std::uint32_t> on_path(n, 0);
  std::vector<bool> cache_expanded(n, false);
  std::size_t node_lines = 0;
  while (!stack.empty()) {
    TreeItem item = std::move(stack.back());
    stack.pop_back();
    if (item.kind == TreeItem::Kind::Leave) {
      // Popped once everything the node pushed above it is done, so the node may be expanded again
      // on another path.
      --on_path[item.pos];
      continue;
    }
    w.set_level(item.level);
    if (item.kind == TreeItem::Kind::Text) {
      OZ_TRY(w.write_str(item.text));
      continue;
    }
    // Writing shared inputs once per path can grow exponentially: in a chain of 30 nodes that each
    // name the next one twice, the walk would write over a billion node lines. Labels do not count
    // towards the limit, and text written before the error stays in the sink.
    if (++node_lines > kMaxTreeNodeLines) {
      return tl::unexpected(oc_observatory_models::fmt::SinkError{
          "the plan text would need more than " + std::to_string(kMaxTreeNodeLines) +
          " node lines (its nodes share inputs that are written once per path)"});
    }
    const std::size_t p = item.pos, L = item.level;
    const auto& node = data.nodes[p];
    Block blk = block_of(node, p);
    OZ_TRY(w.write_str(blk.text));
    if (blk.group_by) {
      w.set_level(L + 1);
      OZ_TRY(w.write_str(blk.group_line));
      OZ_TRY(w.write_str("FROM"));
      w.set_level(L);
    }
    // A node met again on its own path (a cycle) and a Cache already
    // expanded are written as their line only.
    bool expand = on_path[p] == 0;
    // The test relies on Cache being kind number 0, so the order of the kinds matters here.
    if (node.properties.kind() == 0) {
      expand = expand && !cache_expanded[p];
      if (expand) cache_expanded[p] = true;
    }
    if (!expand) continue;
    ++on_path[p];
    // Pushed before the children, so it comes off the stack after all of them.
    stack.push_back({TreeItem::Kind::Leave, p, 0, {}});
    const auto& c = children[p];
    switch (blk.inputs) {
      case Inputs::Standard:
        // The stack returns the last push first, so children are pushed from last to first to be
        // written in edge order.
        for (auto it = c.rbegin(); it != c.rend(); ++it) stack.push_back({TreeItem::Kind::Node, *it, L + 1, {}});
        break;
      case Inputs::TwoInput:
        // Pushed in reverse, this comes out as left label, first child, right label, second child,
        // end label. The labels are written even if a child is missing, and children past the
        // second are not written.
        stack.push_back({TreeItem::Kind::Text, 0, L, std::move(blk.end)});
        if (c.size() > 1) stack.push_back({TreeItem::Kind::Node, c[1], L + 1, {}});
        stack.push_back({TreeItem::Kind::Text, 0, L, std::move(blk.right)});
        if (!c.empty()) stack.push_back({TreeItem::Kind::Node, c[0], L + 1, {}});
        stack.push_back({TreeItem::Kind::Text, 0, L, std::move(blk.left)});
        break;
      case Inputs::Plan:
        stack.push_back({TreeItem::Kind::Text, 0, L, std::move(blk.end)});
        // The loop counts an unsigned index down to 0 without wrapping; with two children it
        // visits 1, then 0. Each label is pushed after its child and so comes out above it.
        for (std::size_t i = c.size(); i-- > 0;) {
          stack.push_back({TreeItem::Kind::Node, c[i], L + 2, {}});
          stack.push_back({TreeItem::Kind::Text, 0, L + 1, "PLAN " + std::to_string(i)});
        }
        break;
    }
  }
  return {};
}

WriteResult write_stage_text(const PhysStageInfo& stage, TextSink& sink) {
  oc_observatory_models::fmt::IndentWriter w(sink);
  OZ_TRY(w.write_str("STAGE " + std::to_string(stage.stage_number) + ":"));
  w.set_level(1);
  // The tree goes through w, not sink, so that its own levels are added to the one set here;
  // passing sink would put it flush with the heading.
  return write_ir_tree(child_lists(stage.data), stage.data, w);
}

}  // namespace ir::fmt

namespace stages::fmt {

// The result holds a pointer to graph, not a copy, so the graph must outlive it.
StageOrder stage_order(const StageGraphVisualizationData& graph) {
  StageOrder order{&graph, {}};
  order.positions.resize(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) order.positions[i] = i;
  // Puts the highest stage number first. The sort is stable, so equal numbers keep their order in
  // the graph: stage numbers 0, 2, 1, 2 give positions 1, 3, 2, 0.
  std::stable_sort(order.positions.begin(), order.positions.end(), [&](std::size_t a, std::size_t b) {
    return graph.nodes[a].stage_number > graph.nodes[b].stage_number;
  });
  return order;
}

oc_observatory_models::fmt::WriteResult write_stages_text(const StageOrder& order, oc_observatory_models::fmt::TextSink& sink) {
  oc_observatory_models::fmt::IndentWriter w(sink);
  for (std::size_t p : order.positions) {
    OZ_TRY(ir::fmt::write_stage_text(order.graph->nodes[p], w));
    OZ_TRY(w.write_str("\n"));
  }
  return {};
}

}  // namespace stages::fmt

}  // namespace oc_observatory_models
