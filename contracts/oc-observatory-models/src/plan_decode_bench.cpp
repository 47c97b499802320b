// Benchmark program for bench/plan-decode.py:
//   plan_decode_bench write FILE MIN_BYTES    synthetic stage graph, every node kind
//   plan_decode_bench realistic FILE STAGES   stages of varied plans with real property payloads
//   plan_decode_bench run FILE REPS           typed decode, plan text and DOT timings, and
//                                             msgpack-cxx's generic unpack of the same bytes
//   plan_decode_bench decode FILE REPS        the typed decode alone (for a profiler)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <msgpack.hpp>

#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/stages_dot.hpp"
#include "oc_observatory_models/stages_fmt.hpp"
#include "test_fixtures.hpp"

namespace oom = oc_observatory_models;
using oom::testing::oj;

namespace {

// Builds one stage record around the given lists. num_roots is fixed at 1, so the plan text starts
// from node 0 alone; callers must supply edges that lead from there to the other nodes.
oj stage_value(std::uint32_t number, const std::string& title, oj nodes, oj edges) {
  return {{"stage_number", number}, {"title", title},
          {"data", {{"title", "plan"}, {"num_roots", 1}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}}},
          {"properties", oj::object()}, {"explain_ir", nullptr}};
}

// Puts one node of each kind into a stage, with its kind index as its id, and links them in a
// single chain, 0 to 1 to 2 and so on. That makes a deep plan, whereas write_realistic makes a
// branching one.
std::string stage_bytes(std::uint32_t number) {
  oj nodes = oj::array();
  oj edges = oj::array();
  for (std::size_t k = 0; k < oom::kIrKindCount; ++k) {
    nodes.push_back(oom::testing::node(k, oom::ir_kind_names()[k], oom::testing::kind_properties(k)));
    // An edge is a two-element array here and a map with source and target in write_realistic, so
    // the two generated files bring both encodings to the decoder.
    if (k + 1 < oom::kIrKindCount) edges.push_back(oj::array({k, k + 1}));
  }
  return oom::testing::mp(stage_value(number, "stage " + std::to_string(number), nodes, edges));
}

// The graph around the stages: `n` stages in a chain, each entered at node 0.
std::string graph_bytes(const std::string& title, std::uint32_t n, const std::string& stages,
                        const std::vector<std::uint64_t>& last_node) {
  // The stages arrive already packed, so their bytes are appended as they are. The counts are
  // promises to the reader: map(4) needs exactly four keys, and n must equal the number of records
  // in stages, or what follows would be misread.
  msgpack_reader::Pack p;
  p.map(4).str("title").str(title).str("num_roots").uint(1).str("nodes").array32(n).raw(stages);
  // n is unsigned, so n - 1 for an empty graph would wrap to 4294967295 edges.
  p.str("edges").array32(n > 0 ? n - 1 : 0);
  // With n = 3 this runs for i = 0 and 1, the two edges announced above. Each joins node 0 of
  // stage i to the last node of stage i + 1, so last_node needs n entries although its first is
  // not read.
  for (std::uint32_t i = 0; i + 1 < n; ++i)
    p.map(2).str("source").map(2).str("stage").uint(i).str("node").uint(0).str("target").map(2).str("stage").uint(i + 1)
        .str("node").uint(last_node[i + 1]);
  return p.take();
}

int save(const char* path, const std::string& bytes) {
  // Binary mode keeps the platform from translating newline bytes inside the packed data. The
  // temporary stream is flushed and closed at the end of this statement, before the size is
  // printed.
  std::ofstream(path, std::ios::binary) << bytes;
  std::printf("%zu\n", bytes.size());
  return 0;
}

// Appends whole stages until the body alone reaches min_bytes, so the file usually ends up
// somewhat larger. A min_bytes of 0 gives a graph without stages.
int write(const char* path, std::size_t min_bytes) {
  std::string body;
  std::uint32_t n = 0;
  while (body.size() < min_bytes) body += stage_bytes(n++);
  return save(path, graph_bytes("synthetic", n, body, std::vector<std::uint64_t>(n, oom::kIrKindCount - 1)));
}

// ---- realistic plans: wide schemas, long expressions, nested lists ---------

class Plans {
 public:
  // All random choices come from this one generator, so adding or reordering a draw changes the
  // plans after it. Another compiler or standard library may give different plans for the same
  // seed, because uniform_int_distribution and the evaluation order of + operands are left to the
  // implementation.
  explicit Plans(std::uint32_t seed) : rng_(seed) {}

  // Returns 0 to n - 1. n must be at least 1, because 0 would wrap the upper bound to the largest
  // std::size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string column() {
    static constexpr const char* kWords[] = {"customer", "order",  "line",   "item",  "price", "discount", "ship",
                                             "date",     "region", "nation", "supply", "cost", "quantity", "status",
                                             "comment",  "key",    "total",  "tax",   "mode",  "priority"};
    // Yields names such as ship_date or, one time in three, ship_date_42. The bound 20 is the
    // length of kWords and must change with it. Names can repeat within a list.
    return std::string(kWords[pick(20)]) + "_" + kWords[pick(20)] + (pick(3) == 0 ? "_" + std::to_string(pick(100)) : "");
  }
  oj columns(std::size_t lo, std::size_t hi) {
    oj a = oj::array();
    for (std::size_t i = 0, n = lo + pick(hi - lo + 1); i < n; ++i) a.push_back(column());
    return a;
  }
  std::string expr(int depth = 0) {
    // Past depth 3 the choice is forced to a plain column, which ends the recursion. The two
    // binary forms can double the operands at each of depths 0 to 3, so an expression has at most
    // 16 leaves.
    switch (depth > 3 ? 0 : pick(6)) {
      case 0: return "col(\"" + column() + "\")";
      case 1: return "[" + expr(depth + 1) + " * " + expr(depth + 1) + "]";
      case 2: return "[" + expr(depth + 1) + " > dyn int: " + std::to_string(pick(100000)) + "]";
      case 3: return expr(depth + 1) + ".strict_cast(Float64)";
      case 4: return "[(" + expr(depth + 1) + ") & (" + expr(depth + 1) + ")]";
      default: return expr(depth + 1) + ".alias(\"" + column() + "\")";
    }
  }
  oj exprs(std::size_t lo, std::size_t hi) {
    oj a = oj::array();
    for (std::size_t i = 0, n = lo + pick(hi - lo + 1); i < n; ++i) a.push_back(expr());
    return a;
  }

  // (kind name, properties) of one node.
  std::pair<std::string, oj> node() {
    switch (pick(12)) {
      case 0:
        return {"Scan", {{"scan_type", "parquet"}, {"num_sources", 1 + pick(5000)},
                         {"first_source", "s3://warehouse/tables/" + column() + "/part-" + std::to_string(pick(99999)) + ".parquet"},
                         {"file_columns", columns(20, 120)}, {"projection", columns(3, 30)}, {"row_index_name", nullptr},
                         {"row_index_offset", nullptr}, {"pre_slice", nullptr}, {"predicate", expr()},
                         {"predicate_file_skip_applied", {{"no_residual_predicate", false}, {"original_len", 1 + pick(9)}}},
                         {"has_table_statistics", true}, {"include_file_paths", nullptr},
                         {"column_mapping_type", nullptr}, {"hive_columns", columns(0, 3)}}};
      case 1: return {"Filter", {{"predicate", expr()}}};
      case 2: return {"Select", {{"exprs", exprs(2, 25)}}};
      case 3: return {"HStack", {{"exprs", exprs(1, 8)}, {"should_broadcast", true}}};
      case 4:
        return {"Join", {{"how", "Inner"}, {"left_on", exprs(1, 3)}, {"right_on", exprs(1, 3)}, {"fused_predicate", nullptr},
                         {"nulls_equal", false}, {"coalesce", "JoinSpecific"}, {"maintain_order", "None"},
                         {"validation", "ManyToMany"}, {"suffix", "_right"}, {"slice", nullptr}}};
      case 5:
        return {"GroupBy", {{"keys", exprs(1, 4)}, {"aggs", exprs(1, 12)}, {"maintain_order", false}, {"slice", nullptr}}};
      case 6: {
        oj cols = oj::array();
        for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
          cols.push_back({{"expr", expr()}, {"descending", pick(2) == 0}, {"nulls_last", pick(2) == 0}});
        return {"Sort", {{"sort_columns", cols}, {"slice", nullptr}, {"maintain_order", false}, {"limit", nullptr}}};
      }
      case 7: return {"SimpleProjection", {{"columns", columns(2, 40)}}};
      case 8:
        return {"ShuffleWrite", {{"shuffle_number", pick(1000)},
                                 {"partitioning", {{"partition_type", "Hash"}, {"by", expr()}}},
                                 {"collect_samples_col", nullptr}, {"add_order_tag", false}}};
      case 9:
        return {"ShuffleRead", {{"shuffle_number", pick(1000)},
                                {"partitioning", {{"partition_type", "Hash"}, {"by", expr()}}},
                                {"is_local", false}, {"schema_names", columns(5, 60)}}};
      case 10: return {"Union", {{"num_inputs", 2 + pick(6)}, {"maintain_order", false}, {"slice", nullptr}}};
      default: return {"Distinct", {{"subset", columns(1, 5)}, {"maintain_order", true}, {"keep_strategy", "Any"},
                                    {"slice", nullptr}}};
    }
  }

 private:
  std::mt19937 rng_;
};

int write_realistic(const char* path, std::uint32_t stages) {
  // The fixed seed makes runs of one build repeatable. Stages are drawn in order, so a 10-stage
  // file holds the same stages as the first 10 of a 100-stage file.
  Plans plans(20240611);
  std::string body;
  std::vector<std::uint64_t> last_node;
  for (std::uint32_t s = 0; s < stages; ++s) {
    const std::size_t n = 3 + plans.pick(40);
    oj nodes = oj::array();
    oj edges = oj::array();
    for (std::size_t k = 0; k < n; ++k) {
      auto [kind, props] = plans.node();
      oj node = {{"id", k}, {"title", kind}, {"subtitle", plans.column()}, {"type_id", kind},
                 {"properties", std::move(props)}};
      nodes.push_back(std::move(node));
      // Each node but the first gets one parent with a smaller position: node 3 hangs under 0, 1
      // or 2. The result is a tree rooted at node 0, without cycles or shared inputs. The k > 0
      // test also keeps pick from being called with 0.
      if (k > 0) edges.push_back({{"source", plans.pick(k)}, {"target", k}});
    }
    last_node.push_back(n - 1);
    body += oom::testing::mp(stage_value(s, "stage " + std::to_string(s) + ": " + plans.column(), nodes, edges));
  }
  return save(path, graph_bytes("realistic", stages, body, last_node));
}

// ---- timings -----------------------------------------------------------------

std::string load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The typed decode alone, for profiling.
int decode_only(const char* path, int reps) {
  const std::string bytes = load(path);
  for (int i = 0; i < reps; ++i)
    if (!oom::StageGraphVisualizationData::deserialize(bytes)) return 1;
  return 0;
}

int run(const char* path, int reps) {
  const std::string bytes = load(path);
  using clock = std::chrono::steady_clock;
  auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The best time is kept, since other load on the machine can only add time. 1e30 lies above any
  // real measurement, so the first repetition replaces it.
  double best_decode = 1e30, best_text = 1e30, best_dot = 1e30, best_ref = 1e30;
  std::size_t text_size = 0, dot_size = 0;
  // Ours and the reference alternate, so that both see the same machine load.
  for (int i = 0; i < reps; ++i) {
    // g, both strings and the msgpack handle live until the end of the iteration, so freeing them
    // falls outside the measured spans.
    auto t0 = clock::now();
    auto g = oom::StageGraphVisualizationData::deserialize(bytes);
    auto t1 = clock::now();
    if (!g) {
      std::fprintf(stderr, "decode failed: %s\n", g.error().message.c_str());
      return 1;
    }
    std::string text;
    oom::fmt::StringSink out(text);
    (void)oom::stages::fmt::write_stages_text(oom::stages::fmt::stage_order(*g), out);
    auto t2 = clock::now();
    std::string dot;
    oom::fmt::StringSink dout(dot);
    (void)oom::stages::dot::write_stage_graph_dot(*g, dout);
    auto t3 = clock::now();
    best_decode = std::min(best_decode, seconds(t1 - t0));
    best_text = std::min(best_text, seconds(t2 - t1));
    best_dot = std::min(best_dot, seconds(t3 - t2));
    text_size = text.size();
    dot_size = dot.size();

    auto r0 = clock::now();
    msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    auto r1 = clock::now();
    if (handle.get().type != msgpack::type::MAP) {
      std::fprintf(stderr, "msgpack-cxx read no map\n");
      return 1;
    }
    best_ref = std::min(best_ref, seconds(r1 - r0));
  }
  std::printf("decode_s %.6f\nref_s %.6f\ntext_s %.6f\ntext_bytes %zu\ndot_s %.6f\ndot_bytes %zu\n", best_decode,
              best_ref, best_text, text_size, best_dot, dot_size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A mode needs exactly two operands; otherwise control reaches the usage line and exit code 2.
  // Text that is not a number parses as 0, which for write means no stages.
  if (argc == 4 && std::string(argv[1]) == "write") return write(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 4 && std::string(argv[1]) == "realistic")
    return write_realistic(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "decode") return decode_only(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: plan_decode_bench write FILE MIN_BYTES | realistic FILE STAGES | run FILE REPS | decode FILE REPS\n");
  return 2;
}
