/*
 * Checks the two renderings of a stage graph, the indented plan text and the Graphviz DOT, against
 * expected output. Fixtures are built as JSON values or packed by hand, turned into MessagePack
 * bytes and read back through the deserializer, so the tests cover reading as well as writing. The
 * graph then goes through the stage order into the text writer, or straight into the DOT writer.
 * Small cases compare with text typed in place, the graph of all node kinds with files under
 * testdata, which a run with OZ_UPDATE_GOLDEN set rewrites. Cyclic, broken, heavily shared and
 * very deep plans check that rendering still ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/stages_dot.hpp"
#include "oc_observatory_models/stages_fmt.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::kind_properties;
using testing::mp;
using testing::node;
using testing::oj;

// Node id of kind k in the all-kinds stage: ids differ from positions.
std::uint64_t id_of(std::size_t k) { return 100 + k; }

// One node per kind, joined into a single plan under the sink. The pairs below are kind numbers,
// not node ids. Kind 0 is the input of both 7 and 35, so the fixture also has a shared node, whose
// subtree the plan text writes once per path. A new kind needs an edge here, or nothing in the
// plan leads to it.
oj all_kinds_stage() {
  // Sink <- Join(Union(Filter<-Scan, Select<-DF), CrossJoin(AsOf(PyScan, PyMulti), IEJoin(MergeSorted(GroupBy<-ShuffleRead,
  // Dynamic<-Rolling), HConcat(ExtContext<-...chain...<-Cache<-Distinct, Cache))))
  const std::vector<std::pair<std::size_t, std::size_t>> edges = {
      {16, 10}, {10, 20}, {10, 11}, {20, 4}, {4, 13}, {20, 14}, {14, 1}, {11, 21}, {11, 22}, {21, 26}, {21, 27},
      {22, 25}, {22, 7}, {25, 6}, {6, 28}, {25, 23}, {23, 24}, {7, 3}, {7, 0},
      {3, 5}, {5, 8}, {8, 9}, {9, 12}, {12, 15}, {15, 17}, {17, 18}, {18, 19}, {19, 29}, {29, 30}, {30, 31},
      {31, 32}, {32, 33}, {33, 34}, {34, 35}, {35, 0}, {0, 2}};
  oj nodes = oj::array();
  // The sink is placed ahead of the others because num_roots is 1 and the fixtures here keep their
  // roots at the front of `nodes`. The loop then skips 16 so that its id occurs once.
  nodes.push_back(node(id_of(16), "Sink", kind_properties(16)));
  for (std::size_t k = 0; k < kIrKindCount; ++k)
    if (k != 16) nodes.push_back(node(id_of(k), ir_kind_names()[k], kind_properties(k)));
  oj e = oj::array();
  // Kinds become ids here: the pair {16, 10} is written as [116, 110].
  for (auto [s, t] : edges) e.push_back(oj::array({id_of(s), id_of(t)}));
  return {{"stage_number", 1}, {"title", "all kinds"},
          {"data", {{"title", "plan"}, {"num_roots", 1}, {"nodes", nodes}, {"edges", e}}},
          {"properties", oj::object()}, {"explain_ir", nullptr}};
}

// A two-node stage, a Select over a scan. Its titles and subtitle carry quotes, a backslash and a
// line break, which the DOT writer has to escape inside its quoted strings. It leaves out
// `explain_ir`, where the all-kinds stage gives it as null, so both forms get read.
oj small_stage(std::uint32_t number) {
  oj sel = node(1, "Select", {{"exprs", {"a", "b"}}});
  sel["title"] = "pick \"a\"\\b";
  sel["subtitle"] = "two\nlines";
  return {{"stage_number", number}, {"title", "stage \"" + std::to_string(number) + "\""},
          {"data", {{"title", "p"}, {"num_roots", 1},
                    {"nodes", {sel, node(2, "DataFrameScan", {{"n_rows", 3}, {"schema_names", {"a", "b", "c"}}})}},
                    {"edges", oj::array({oj::array({1, 2})})}}},
          {"properties", oj::object()}};
}

// A failed read is recorded without stopping the test: the caller gets an empty graph and carries
// on, so a later text mismatch may only be a consequence of this first failure.
StageGraphVisualizationData read_graph(const oj& g) {
  auto r = StageGraphVisualizationData::deserialize(mp(g));
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : StageGraphVisualizationData{};
}

// Returns whatever reached the string even when the writer reports an error, which fails the test
// here. A test that expects an error has to call the writer itself.
std::string explain(const StageGraphVisualizationData& g) {
  std::string s;
  fmt::StringSink out(s);
  EXPECT_TRUE(stages::fmt::write_stages_text(stages::fmt::stage_order(g), out));
  return s;
}
std::string dot(const StageGraphVisualizationData& g) {
  std::string s;
  fmt::StringSink out(s);
  EXPECT_TRUE(stages::dot::write_stage_graph_dot(g, out));
  return s;
}

// Relative to the working directory, so the tests have to run from the directory that holds
// testdata.
std::string golden_path(const std::string& name) { return "testdata/" + name; }

// Has to return void because ASSERT_TRUE leaves the function with a plain return. That ends this
// helper, not the test calling it.
void check_golden(const std::string& name, const std::string& got) {
  // Being set is enough, even to an empty value. The file is then replaced and nothing is
  // compared, so the changed files need reading before they are kept.
  if (std::getenv("OZ_UPDATE_GOLDEN")) {
    std::ofstream(golden_path(name), std::ios::binary) << got;
    return;
  }
  // Binary on both sides, since one of the golden files is MessagePack and newline translation
  // would alter its bytes.
  std::ifstream in(golden_path(name), std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << name;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

// The edge between stages runs from node 1 of stage 0 to node 135, kind 35, of stage 1. Changing
// anything here or in the two stage builders changes all three golden files.
oj all_kinds_graph() {
  return {{"title", "graph"}, {"num_roots", 1},
          {"nodes", {small_stage(0), all_kinds_stage(), small_stage(2)}},
          {"edges", oj::array({oj{{"source", {{"stage", 0}, {"node", 1}}}, {"target", {{"stage", 1}, {"node", id_of(35)}}}}})}};
}

TEST(PlanText, ExampleStage) {
  oj g = {{"title", "t"}, {"num_roots", 1}, {"nodes", {small_stage(3)}}, {"edges", oj::array()}};
  // A node without a title must still be readable. The subtitle stays, and the expected text shows
  // that the line is made from the expressions instead.
  g["nodes"][0]["data"]["nodes"][0].erase("title");
  EXPECT_EQ(explain(read_graph(g)), "STAGE 3:\n  SELECT [a, b]\n    DF [a, b, c]\n");
}

// Texts typed by hand from the documented examples, never regenerated.
TEST(PlanText, DocumentedExamples) {
  auto one_stage = [](oj nodes, oj edges) {
    oj stage = {{"stage_number", 0}, {"title", "s"},
                {"data", {{"title", "p"}, {"num_roots", 1}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}}},
                {"properties", oj::object()}};
    return oj{{"title", "t"}, {"num_roots", 1}, {"nodes", {stage}}, {"edges", oj::array()}};
  };
  // With both flags false the expected line has no bracketed options at all, which is what the
  // second node in the example checks.
  auto sort = [](bool maintain_order, bool a_descending) {
    return oj{{"sort_columns", {{{"expr", "a"}, {"descending", a_descending}, {"nulls_last", false}},
                                {{"expr", "b"}, {"descending", false}, {"nulls_last", false}}}},
              {"slice", nullptr}, {"maintain_order", maintain_order}, {"limit", nullptr}};
  };
  // An order-keeping sort on a descending a and an ascending b, over a plain sort on a and b.
  EXPECT_EQ(explain(read_graph(one_stage({node(1, "Sort", sort(true, true)), node(2, "Sort", sort(false, false))},
                                         oj::array({oj::array({1, 2})})))),
            "STAGE 0:\n"
            "  SORT BY [maintain_order: true, descending: [true, false]] [a, b]\n"
            "    SORT BY [a, b]\n");
  // A union of two inputs: header, then each input's label one level in and
  // the input two levels in, then the end label at the header's level.
  const oj union_props = {{"num_inputs", 2}, {"maintain_order", false}, {"slice", nullptr}};
  EXPECT_EQ(explain(read_graph(one_stage(
                {node(1, "Union", union_props), node(2, "DataFrameScan", {{"n_rows", 1}, {"schema_names", {"a"}}}),
                 node(3, "DataFrameScan", {{"n_rows", 1}, {"schema_names", {"b"}}})},
                oj::array({oj::array({1, 2}), oj::array({1, 3})})))),
            "STAGE 0:\n"
            "  UNION[maintain_order: false]\n"
            "    PLAN 0\n"
            "      DF [a]\n"
            "    PLAN 1\n"
            "      DF [b]\n"
            "  END UNION[maintain_order: false]\n");
}

// Pins the input bytes themselves. If this fails together with the two tests below, the fixture or
// its packing has changed; if they fail alone, the reading or rendering has.
TEST(PlanText, GoldenInputIsTheFixture) { check_golden("all_kinds.msgpack", mp(all_kinds_graph())); }
TEST(PlanText, GoldenAllKinds) { check_golden("all_kinds.explain.txt", explain(read_graph(all_kinds_graph()))); }
TEST(DotGraph, GoldenAllKinds) { check_golden("all_kinds.dot", dot(read_graph(all_kinds_graph()))); }

TEST(DotGraph, EmptyGraphAndGraphvizAcceptsEveryGolden) {
  EXPECT_EQ(dot(read_graph({{"title", "t"}, {"num_roots", 0}, {"nodes", oj::array()}, {"edges", oj::array()}})),
            "digraph stage_graph {\n  rankdir=\"BT\"\n  ordering=\"in\"\n  compound=true\n"
            "  node [fontname=\"Monospace\", shape=\"box\"]\n  edge [fontname=\"Monospace\"]\n"
            "  graph [fontname=\"Monospace\", labelloc=\"b\"]\n}\n");
  // The comparison above has already run by now, so a machine without Graphviz still checks the
  // empty graph and skips just the rest.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "graphviz dot is not installed";
  for (const char* name : {"all_kinds.dot"}) {
    // Reads the stored golden file, not fresh output; the golden test above ties the two together.
    // The SVG is thrown away, as the exit status is the result.
    const std::string cmd = "dot -Tsvg " + golden_path(name) + " -o /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
  }
}

TEST(PlanText, StageOrderRootsAndSharedNodes) {
  oj g = {{"title", "t"}, {"num_roots", 0}, {"nodes", {small_stage(1), small_stage(2), small_stage(2)}}, {"edges", oj::array()}};
  auto graph = read_graph(g);
  // Positions index `nodes` and are not stage numbers. Numbers 1, 2, 2 give 1, 2, 0: the highest
  // number first, and equal numbers in their input order.
  EXPECT_EQ(stages::fmt::stage_order(graph).positions, (std::vector<std::size_t>{1, 2, 0}));
  // Two roots with no inputs share a line; the second root comes first.
  oj two = {{"stage_number", 0}, {"title", "x"},
            {"data", {{"title", "p"}, {"num_roots", 2},
                      {"nodes", {node(1, "Invalid", nullptr), node(2, "RemoveOverlap", nullptr)}}, {"edges", oj::array()}}},
            {"properties", oj::array()}};
  EXPECT_EQ(explain(read_graph({{"title", "t"}, {"num_roots", 0}, {"nodes", {two}}, {"edges", oj::array()}})),
            "STAGE 0:\n  REMOVE PARTITION OVERLAPINVALID\n");
}

// Plans that break the data model's expectations render without crashing.
struct Robust {
  const char* what;
  // Goes unchanged under the stage's `data` key, so a case can hold ids and root counts that do
  // not fit its nodes.
  oj data;
  std::string want;  // empty: only check it finishes
};

TEST(PlanText, RobustnessFixtures) {
  auto sel = [](std::uint64_t id) { return node(id, "Select", {{"exprs", {"x"}}}); };
  auto plan = [](std::uint64_t roots, oj nodes, oj edges) {
    return oj{{"title", "p"}, {"num_roots", roots}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
  };
  auto e = [](std::uint64_t s, std::uint64_t t) { return oj::array({s, t}); };
  // In the cycle, 1 leads to 2 and back to 1: the repeated node is written once more and its
  // inputs are not followed, giving three lines, and two for the self loop. Edges naming the
  // unknown id 9 are ignored, and a million roots over one node come out as one. The join's
  // missing right input leaves its label without a line break, so the end label follows on the
  // same line.
  const Robust cases[] = {
      {"cycle", plan(1, oj::array({sel(1), sel(2)}), oj::array({e(1, 2), e(2, 1)})),
       "STAGE 0:\n  SELECT [x]\n    SELECT [x]\n      SELECT [x]\n"},
      {"self loop", plan(1, oj::array({sel(1)}), oj::array({e(1, 1)})),
       "STAGE 0:\n  SELECT [x]\n    SELECT [x]\n"},
      {"dangling edge", plan(1, oj::array({sel(1)}), oj::array({e(1, 9), e(9, 1)})),
       "STAGE 0:\n  SELECT [x]\n"},
      {"excessive roots", plan(1000000, oj::array({sel(1)}), oj::array()),
       "STAGE 0:\n  SELECT [x]\n"},
      {"join with one input", plan(1, oj::array({node(1, "CrossJoin", {{"maintain_order", "m"}}), sel(2)}), oj::array({e(1, 2)})),
       "STAGE 0:\n  NESTED LOOP JOIN\n  LEFT PLAN:\n    SELECT [x]\n  RIGHT PLAN:END NESTED LOOP JOIN\n"},
  };
  for (const auto& c : cases) {
    oj stage = {{"stage_number", 0}, {"title", "s"}, {"data", c.data}, {"properties", oj::object()}};
    auto g = read_graph({{"title", "t"}, {"num_roots", 0}, {"nodes", {stage}}, {"edges", oj::array()}});
    EXPECT_EQ(explain(g), c.want) << c.what;
    // The DOT text is not compared here; the writer must return without an error and write
    // something.
    EXPECT_FALSE(dot(g).empty());
  }
}

// Every node feeds the next one twice: 2^40 paths. The text stops with an
// error at its bound instead of running out of time and memory; the DOT graph
// writes each node once.
TEST(PlanText, InputsSharedLayerAfterLayerStopAtTheBound) {
  // Layer i is reached by 2^i paths, so the whole text would take 1 + 2 + 4 + ... + 2^39 = 2^40 -
  // 1 node lines.
  constexpr std::uint64_t kDepth = 40;
  oj nodes = oj::array(), edges = oj::array();
  for (std::uint64_t i = 0; i < kDepth; ++i) nodes.push_back(node(i, "Select", {{"exprs", {"x"}}}));
  for (std::uint64_t i = 0; i + 1 < kDepth; ++i) {
    edges.push_back(oj::array({i, i + 1}));
    edges.push_back(oj::array({i, i + 1}));
  }
  oj stage = {{"stage_number", 0}, {"title", "s"},
              {"data", {{"title", "p"}, {"num_roots", 1}, {"nodes", nodes}, {"edges", edges}}},
              {"properties", oj::object()}};
  auto g = read_graph({{"title", "t"}, {"num_roots", 0}, {"nodes", {stage}}, {"edges", oj::array()}});
  std::string s;
  fmt::StringSink out(s);
  // Called directly because explain() would count the expected error as a test failure.
  auto r = stages::fmt::write_stages_text(stages::fmt::stage_order(g), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the plan text would need more than 1000000 node lines (its nodes share inputs that are written once per path)");
  EXPECT_FALSE(dot(g).empty());

  // Ten layers (1023 nodes written) are still written whole.
  nodes.erase(nodes.begin() + 10, nodes.end());
  // Ten nodes have nine links of two edges each, hence 18. Edges and nodes are cut together so
  // that no edge names a removed node, and the count becomes 2^10 - 1 = 1023.
  edges.erase(edges.begin() + 18, edges.end());
  // The stage holds its own copies of both arrays, so the shortened ones have to be put back
  // before packing.
  stage["data"]["nodes"] = nodes;
  stage["data"]["edges"] = edges;
  auto small = read_graph({{"title", "t"}, {"num_roots", 0}, {"nodes", {stage}}, {"edges", oj::array()}});
  const auto text = explain(small);
  std::size_t written = 0;
  for (auto at = text.find("SELECT"); at != std::string::npos; at = text.find("SELECT", at + 1)) ++written;
  EXPECT_EQ(written, 1023u);
}

TEST(PlanText, DeepChainFinishesQuickly) {
  constexpr std::uint64_t kDepth = 100000;
  // Packed straight into bytes, where a map or array states its size before its contents. The
  // counts must match the calls that follow: adding a key to the graph, stage or plan means
  // raising its map(4) too.
  Pack p;
  p.map(4).str("title").str("t").str("num_roots").uint(0).str("nodes").array(1);
  p.map(4).str("stage_number").uint(0).str("title").str("s").str("data");
  // 100000 is more than 65535, the largest count a 16-bit MessagePack array header can hold; the
  // same goes for the edges.
  p.map(4).str("title").str("p").str("num_roots").uint(1).str("nodes").array32(kDepth);
  for (std::uint64_t i = 0; i < kDepth; ++i)
    p.map(3).str("id").uint(i).str("type_id").str("Select").str("properties").map(1).str("exprs").array(1).str("x");
  p.str("edges").array32(kDepth - 1);
  for (std::uint64_t i = 0; i + 1 < kDepth; ++i) p.array(2).uint(i).uint(i + 1);
  // Closes the stage's map. The `edges` after it belong to the graph, not to the plan.
  p.str("properties").map(0);
  p.str("edges").array(0);
  // Started after packing, so the limit covers reading, the plan text and the DOT graph together.
  const auto start = std::chrono::steady_clock::now();
  auto g = StageGraphVisualizationData::deserialize(p.bytes());
  ASSERT_TRUE(g) << g.error().message;
  const auto text = explain(*g);
  // One line per node needs more than one byte each, so a text cut short early would fail here.
  EXPECT_GT(text.size(), kDepth);
  EXPECT_FALSE(dot(*g).empty());
  // Not a timing assertion: a guard against accidental quadratic blow-up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace oc_observatory_models
