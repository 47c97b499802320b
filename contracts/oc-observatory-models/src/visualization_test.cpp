/*
 * Feeds msgpack bytes to the readers of the stage graph, its edges and the IR nodes, and compares
 * the error text or the value that comes back. It then checks the JSON written from nodes, edges
 * and single fields. mp encodes an oj value, while Pack writes one marker at a time for shapes
 * that oj literals do not give, such as integer keys. The builders plan, stage and graph nest into
 * a readable graph that a table row then spoils in one place.
 */
#include "oc_observatory_models/visualization.hpp"

#include <gtest/gtest.h>

#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/json_fields.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::mp;
using testing::node;
using testing::oj;

// Folds success and failure into one string so that both fit one table. "ok" shows only that the
// bytes were accepted; the value is not compared here.
std::string read(const std::string& bytes) {
  auto g = StageGraphVisualizationData::deserialize(bytes);
  return g ? "ok" : g.error().message;
}

oj plan() { return {{"title", "p"}, {"num_roots", 0}, {"nodes", oj::array()}, {"edges", oj::array()}}; }
// props goes in unchecked, so a row can put an array or null where a map belongs. explain_ir is
// left out, which the reader accepts in the map form.
oj stage(oj props = oj::object()) {
  return {{"stage_number", 1}, {"title", "s"}, {"data", plan()}, {"properties", std::move(props)}};
}
oj graph(oj stages) { return {{"title", "g"}, {"num_roots", 1}, {"nodes", std::move(stages)}, {"edges", oj::array()}}; }

// Array lengths fail in two ways: three elements for the graph's four are reported with the
// struct's name, five with the expected length alone. A stage written as an array needs its fifth
// element even when that is nil, though the map form may omit the key.
TEST(StageGraph, ReadingErrorTable) {
  // Each row expects the first error met. A value is checked as it is read, so num_roots -1 is
  // reported although nodes and edges are missing too; absent fields are reported after the map,
  // in field order. 4294967296 is 2^32, one more than a u32 holds. A bin in place of the whole
  // graph is read as a sequence of its bytes, so "\x01" offers the integer 1 as the title, whereas
  // a bin in place of the title is refused as a byte array.
  const std::pair<std::string, std::string> cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {mp(oj::object()), "missing field `title`"},
      {mp({{"title", "t"}}), "missing field `num_roots`"},
      {Pack().array(4).str("t").uint(3).array(0).array(0).take(), "ok"},
      {Pack().array(5).str("t").uint(3).array(0).array(0).nil().take(), "array had incorrect length, expected 4"},
      {Pack().array(3).str("t").uint(3).array(0).take(), "invalid length 3, expected struct StageGraphVisualizationData with 4 elements"},
      {mp({{"title", "t"}, {"num_roots", -1}}), "invalid value: integer `-1`, expected u64"},
      {mp(graph(oj::array({oj{{"stage_number", 4294967296}}}))), "invalid value: integer `4294967296`, expected u32"},
      {mp(graph(oj::array({stage(oj::array({1}))}))), "array had incorrect length, expected 0"},
      {mp(graph(oj::array({stage(nullptr)}))), "invalid type: unit value, expected struct PhysStageProperties"},
      {mp(graph(oj::array({stage(oj::array())}))), "ok"},
      {mp(graph(oj::array({stage(oj{{"any", oj{{"deep", oj::array({1})}}}, {"x", 1}})}))), "ok"},
      {mp(graph(oj::array({oj::array({1, "s", plan(), oj::object()})}))), "invalid length 4, expected struct PhysStageInfo with 5 elements"},
      {mp(graph(oj::array({oj::array({1, "s", plan(), oj::object(), nullptr})}))), "ok"},
      {mp(graph(oj::array({[] { auto s = stage(); s["explain_ir"] = 1; return s; }()}))),
       "invalid type: integer `1`, expected a string"},
      {mp({{"title", "t"}, {"num_roots", 0}, {"nodes", oj::array()}, {"edges", oj::array({{{"source", oj::array({2, 17})}, {"target", {{"stage", 1}, {"node", oj::array({17})}}}}})}}),
       "wrong msgpack marker FixArray(1)"},
      {Pack().map(1).str("title").bin("\xff").take(), "invalid value: byte array, expected a string"},
      {Pack().bin("\x01").take(), "invalid type: integer `1`, expected a string"},
  };
  // EXPECT lets the remaining rows run after one has failed.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(read(bytes), want) << want;
}

TEST(StageGraph, MapArrayAndIntegerKeyFormsReadAlike) {
  auto by_keys = StageGraphVisualizationData::deserialize(mp(graph(oj::array({stage()}))));
  ASSERT_TRUE(by_keys);
  // Keys in reverse order, an extra key, stage keyed by positions, edges as arrays.
  Pack p;
  // The outer count covers the pairs written over three statements: edges, nodes, extra, num_roots
  // and title make five.
  p.map(5).str("edges").array(0).str("nodes").array(1);
  // Keys 0 to 3 are the positions of stage_number, title, data and properties. Key 7 lies past the
  // five fields, so it is ignored along with its nested map.
  p.map(5).uint(0).uint(1).uint(1).str("s").uint(2).raw(mp(plan())).uint(3).map(0).uint(7).map(1).str("x").nil();
  p.str("extra").map(1).str("y").array(0).str("num_roots").uint(1).str("title").str("g");
  auto by_pos = StageGraphVisualizationData::deserialize(p.bytes());
  ASSERT_TRUE(by_pos) << by_pos.error().message;
  EXPECT_EQ(*by_pos, *by_keys);
  // The nil in fifth place reads the same as an absent explain_ir, and the last array(0) is the
  // graph's edges.
  auto arr = StageGraphVisualizationData::deserialize(
      Pack().array(4).str("g").uint(1).array(1).array(5).uint(1).str("s").raw(mp(plan())).map(0).nil().array(0).take());
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, *by_keys);
  // 0xc1 is the one marker msgpack never assigns, so reading succeeds only if nothing after the
  // first complete value is parsed.
  auto trailing = StageGraphVisualizationData::deserialize(mp(graph(oj::array({stage()}))) + "\xc1garbage");
  ASSERT_TRUE(trailing);
}

TEST(Edges, FormsAndTexts) {
  // Reports the first edge only. The empty check comes first because at(0) would throw on an empty
  // list.
  auto edges = [](const std::string& b) {
    mr::Reader r(b);
    auto e = Edge::deserialize_list(r);
    return e ? (e->empty() ? std::string("empty") : std::to_string(e->at(0).source) + "->" + std::to_string(e->at(0).target))
             : e.error().message;
  };
  EXPECT_EQ(edges(mp(oj::array({oj::array({5, 7})}))), "5->7");
  EXPECT_EQ(edges(mp(oj::array({{{"target", 7}, {"source", 5}}}))), "5->7");
  // An edge given as bin is read byte by byte: 0x05 becomes the source and 0x07 the target.
  EXPECT_EQ(edges(Pack().array(1).bin("\x05\x07").take()), "5->7");
  EXPECT_EQ(edges(mp(oj::array({oj::array({5})}))), "invalid length 1, expected struct Edge with 2 elements");
  EXPECT_EQ(edges(mp(oj::array({oj::array({5, 7, 9})}))), "array had incorrect length, expected 2");
  EXPECT_EQ(edges(mp(oj::array({{{"target", 7}}}))), "missing field `source`");
  EXPECT_EQ(edges(mp(oj::array())), "empty");
  EXPECT_EQ(edges(mp(oj::object())), "invalid type: map, expected a sequence");
}

TEST(IrJson, NodeObjectsAndEdges) {
  std::vector<IRNodeInfo> nodes(3);
  nodes[0].id = 1;
  // A kind without fields writes no properties key at all, while an unset title or subtitle is
  // written as null.
  nodes[0].properties.value = ir_kind::Invalid{};
  nodes[1].id = 2;
  nodes[1].title = "t";
  ir_kind::Sort sort;
  // The slice becomes a three-element array whose missing last part stays as null: [-3,10,null].
  sort.slice = SortSlice{-3, 10, std::nullopt};
  nodes[1].properties.value = sort;
  ir_kind::GroupBy gb;
  gb.keys = {"k"};
  // The aggregation kind picks the key: Apply writes "apply" where the field table has "aggs", and
  // null here because no payload was set.
  gb.aggs.kind = AggKind::Kind::Apply;
  nodes[2].properties.value = gb;
  std::vector<nlohmann::json> out;
  ASSERT_TRUE(IRNodeInfo::serialize(nodes, out));
  ASSERT_EQ(out.size(), 3u);
  // nlohmann::json keeps object keys sorted, so the expected texts are alphabetical whatever order
  // the writer used.
  EXPECT_EQ(out[0].dump(), R"({"id":1,"subtitle":null,"title":null,"type_id":"Invalid"})");
  EXPECT_EQ(out[1].dump(),
            R"({"id":2,"properties":{"limit":null,"maintain_order":false,"slice":[-3,10,null],"sort_columns":[]},"subtitle":null,"title":"t","type_id":"Sort"})");
  EXPECT_EQ(out[2]["properties"].dump(), R"({"apply":null,"keys":["k"],"maintain_order":false,"slice":null})");
  // Starts with a value under "edges" to show that the list replaces it.
  nlohmann::json p = {{"edges", 1}};
  Edge::serialize_list(p, {{5, 7}});
  EXPECT_EQ(p.dump(), R"({"edges":[{"source":5,"target":7}]})");
  nlohmann::json f;
  // 0.0 / 0.0 is NaN, which JSON cannot express, so null is expected. A chunk size of 0 is
  // expected as null too.
  SerializeField::alpha(f, 0.0 / 0.0);
  SerializeField::chunk_size(f, 0);
  SerializeField::partitioning(f, PartitioningModel{PartitioningModel::Kind::Hash, "k"});
  EXPECT_EQ(f.dump(), R"({"alpha":null,"chunk_size":null,"partitioning":{"by":"k","partition_type":"Hash"}})");
}

TEST(IrJson, EveryKindOfTheFixtureWritesItsTableFields) {
  for (std::size_t k = 0; k < kIrKindCount; ++k) {
    // Reads a one-node list of kind k and writes it back, so a field lost on either side shows up
    // in the key comparison.
    std::string list = Pack().array(1).raw(mp(node(1, ir_kind_names()[k], testing::kind_properties(k)))).take();
    mr::Reader r(list);
    auto nodes = IRNodeInfo::deserialize_list(r);
    ASSERT_TRUE(nodes) << nodes.error().message;
    std::vector<nlohmann::json> out;
    ASSERT_TRUE(IRNodeInfo::serialize(*nodes, out));
    // Must come before the key loop: operator[] on a non-const JSON object would insert the absent
    // properties key.
    if (ir_kind_is_unit(k)) {
      EXPECT_FALSE(out[0].contains("properties"));
      continue;
    }
    std::vector<std::string> keys;
    for (auto it = out[0]["properties"].begin(); it != out[0]["properties"].end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want;
    for (auto n : ir_kind_field_names(k)) want.emplace_back(n);
    // For these kinds a value read as DynamicGroupBy is expected to write "apply" in place of the
    // table's "aggs". The swap precedes the sort, so the wanted names end in the sorted order in
    // which the JSON object yields its keys.
    const bool group_by = k == 6 || k == 23 || k == 24;
    if (group_by && std::get_if<ir_kind::DynamicGroupBy>(&(*nodes)[0].properties.value)) std::replace(want.begin(), want.end(), std::string("aggs"), std::string("apply"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << ir_kind_names()[k];
  }
}

}  // namespace
}  // namespace oc_observatory_models
