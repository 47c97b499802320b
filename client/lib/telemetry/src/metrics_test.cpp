// Snapshot reading and the join with the plan's node kinds.

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_zurud/telemetry/metrics.hpp"
#include "test_support.hpp"

namespace ostrel_zurud::zurud_export {
namespace {

using oj = nlohmann::ordered_json;
using api_models::PhysNodeKind;

using testing::mp;

// The ids 0, 1 and 2 each carry a different kind, so a test can tell from the joined kind which
// entry was used. Id 0 has to be present: a record that names no node has key 0 and would
// otherwise be refused.
const PlanNodeKinds kPlan = {{0, PhysNodeKind::Other}, {1, PhysNodeKind::Scan}, {2, PhysNodeKind::Sink}};

// "ok" and the joined records, or the first error.
std::string join(const oj& snapshot, std::vector<api_models::NodeMetricsReport>* out = nullptr,
                 const PlanNodeKinds& kinds = kPlan) {
  // The join needs a snapshot that was read, so a reading error ends it here. The out vector is
  // assigned only after both steps succeed, and a refused snapshot leaves its earlier contents in
  // place.
  auto r = read_snapshot(mp(snapshot));
  if (!r) return r.error();
  auto j = attach_plan_nodes(*r, kinds);
  if (!j) return j.error();
  if (out) *out = std::move(*j);
  return "ok";
}

TEST(MetricsJoin, RecordFormsAndTheirDefaults) {
  std::vector<api_models::NodeMetricsReport> got;
  // An empty object is a valid record. Its key defaults to 0, which kPlan maps to Other, so the
  // joined record still equals a default-constructed report.
  ASSERT_EQ(join(oj::array({oj::object()}), &got), "ok");
  EXPECT_EQ(got.at(0), api_models::NodeMetricsReport{});

  oj ints = oj::array();
  // The array form gives fields by position: element 0 is the key 1 and elements 1 to 18 are 101
  // to 118. The last of them, 118, must land in total_time_ns. The two fields after it, done and
  // custom, are left out and take their defaults.
  for (int i = 0; i < 19; ++i) ints.push_back(i == 0 ? 1 : 100 + i);
  ASSERT_EQ(join(oj::array({ints}), &got), "ok");
  EXPECT_EQ(got.at(0).phys_node_key, 1u);
  EXPECT_EQ(got.at(0).query_phys_node_kind, PhysNodeKind::Scan);
  EXPECT_EQ(got.at(0).total_time_ns, 118u);
  EXPECT_FALSE(got.at(0).done);
  EXPECT_TRUE(got.at(0).custom.empty());

  // The largest u64 has to arrive unchanged, which a detour through a signed or floating type
  // would not give. The unknown field beside it is skipped together with its array value.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(join(oj::array({{{"phys_node_key", 2}, {"rows_sent", max}, {"not_a_field", oj::array({1})}}}), &got), "ok");
  EXPECT_EQ(got.at(0).rows_sent, max);
  EXPECT_EQ(got.at(0).query_phys_node_kind, PhysNodeKind::Sink);
}

TEST(MetricsJoin, RefusedSnapshots) {
  struct Case {
    oj snapshot;
    const char* error;
  };
  // Nineteen numbers, the done flag and the custom list make the full 21 elements. The last zero
  // is a 22nd and makes the record too long.
  oj long_array = oj::array();
  for (int i = 0; i < 19; ++i) long_array.push_back(0);
  long_array.push_back(false);
  long_array.push_back(oj::array());
  long_array.push_back(0);
  // In the third case the first two records would join, with keys 0 and 1, but key 9 is not in
  // kPlan. One unknown node refuses the whole snapshot.
  const Case cases[] = {
      {oj::array({{{"rows_sent", -1}}}), "invalid value: integer `-1`, expected u64"},
      {oj::array({long_array}), "array had incorrect length, expected 21"},
      {oj::array({oj::object(), {{"phys_node_key", 1}}, {{"phys_node_key", 9}}}), kUnknownNode},
      {oj::array({{{"custom", {{{"key", "k"}, {"unit", "GB"}, {"value", 1}}}}}}), "unknown variant `GB`"},
      {"text", "invalid type: string \"text\", expected a sequence"},
  };
  // The expected text has to stand at position 0, so more detail may follow it. An accepted
  // snapshot yields "ok", where the text is not found, and fails the check too.
  for (const auto& c : cases) {
    const auto got = join(c.snapshot);
    EXPECT_EQ(got.find(c.error), 0u) << c.snapshot.dump() << " -> " << got;
  }
  // With an empty map not even the default key 0 can be joined.
  EXPECT_EQ(join(oj::array({oj::object()}), nullptr, {}), kUnknownNode);
  // The bytes are written out by hand because an ordered_json object keeps a key just once and
  // could not express the repeated field.
  EXPECT_EQ(read_snapshot("\x91\x82\xa9rows_sent\x01\xa9rows_sent\x02").error(), "duplicate field `rows_sent`");
  EXPECT_EQ(read_snapshot("").error(), "IO error while reading marker: failed to fill whole buffer");
}

TEST(MetricsJoin, CustomMetricsAndRepeatedNodes) {
  std::vector<api_models::NodeMetricsReport> got;
  // Of these four metrics two survive: "wait" has no value and "nil" has a null one, so both are
  // dropped without an error. "delta" names no unit and falls back to Unit, and its negative value
  // is kept.
  const oj custom = {{{"key", "spill"}, {"unit", "By"}, {"value", 42}},
                     {{"key", "wait"}, {"unit", "ns"}},
                     {{"key", "delta"}, {"value", -5}},
                     {{"key", "nil"}, {"unit", "1"}, {"value", nullptr}}};
  // Two records for node 1 stay two records in their order. Nothing is merged, so done is set on
  // the second one.
  ASSERT_EQ(join(oj::array({{{"phys_node_key", 1}, {"custom", custom}}, {{"phys_node_key", 1}, {"done", true}}}), &got),
            "ok");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].custom, (std::vector<api_models::CustomMetricReport>{
                               {"spill", api_models::CustomMetricUnit::Bytes, 42},
                               {"delta", api_models::CustomMetricUnit::Unit, -5}}));
  EXPECT_TRUE(got[1].done);
}

TEST(MetricsJoin, PlanNodeKindsOfThePhysicalPlan) {
  // The word Sink counts at either end of the name, and a source is classed as a Scan although its
  // name lacks that word. A name such as Filter, which is neither, becomes Other.
  EXPECT_EQ(classify("FileSink"), PhysNodeKind::Sink);
  EXPECT_EQ(classify("SinkMultiple"), PhysNodeKind::Sink);
  EXPECT_EQ(classify("MultiScan"), PhysNodeKind::Scan);
  EXPECT_EQ(classify("InMemorySource"), PhysNodeKind::Scan);
  EXPECT_EQ(classify("Filter"), PhysNodeKind::Other);
  EXPECT_FALSE(plan_node_kinds(mp(nullptr)));  // nil: no plan
  EXPECT_FALSE(plan_node_kinds(""));
  // An empty array is a plan without nodes and gives an empty map, whereas nil and empty bytes
  // above give no map at all.
  auto empty = plan_node_kinds(mp(oj::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Nodes without properties are accepted, and the repeated id 3 takes one entry, so three nodes
  // give a size of 2.
  auto two = plan_node_kinds(mp(oj::array({{{"id", 3}}, {{"id", 3}}, {{"id", 4}}})));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  const oj file_sink = {{"type", "FileSink"}, {"target", "/o.csv"}, {"file_format", "csv"}, {"maintain_order", true}};
  const oj multi_scan = {{"type", "MultiScan"}, {"scan_type", "csv"}, {"num_sources", 1},
                         {"projected_file_columns", oj::array()}, {"has_table_statistics", false}};
  const oj filter = {{"type", "Filter"}, {"predicate", "a > 1"}};
  auto kinds = plan_node_kinds(mp(oj::array({{{"id", 1}, {"properties", file_sink}},
                                                {{"id", 2}, {"properties", multi_scan}},
                                                {{"id", 3}, {"properties", filter}},
                                                {{"id", 4}, {"properties", filter}},
                                                {{"id", 4}, {"properties", multi_scan}}})));
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (PlanNodeKinds{{1, PhysNodeKind::Sink}, {2, PhysNodeKind::Scan}, {3, PhysNodeKind::Other},
                                   {4, PhysNodeKind::Scan}}));  // the later of two equal ids wins
}

}  // namespace
}  // namespace ostrel_zurud::zurud_export
