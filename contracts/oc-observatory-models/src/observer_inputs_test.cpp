/*
 * Checks which MessagePack forms the plan, IR node, metrics and unit readers accept, and the exact
 * error text for those they reject. Small helpers turn a read into a string, "ok" or the error
 * message, so that tables of bytes and expected text can be compared in a loop. Inputs come from
 * mp, which packs a JSON value, or from Pack where the exact encoding matters, such as integer
 * keys, repeated keys or wide integers. The plan is also read a second way, for ids and kinds
 * alone, and both reads must agree.
 */
#include "oc_observatory_models/observer_inputs.hpp"

#include <gtest/gtest.h>

#include "msgpack_reader/pack.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::mp;
using testing::oj;
using Plan = std::optional<std::vector<PhysicalNodeDescription>>;

// On failure the message is returned and *out keeps its old value, so a caller should assert "ok"
// before looking at it. The message is compared whole, which makes the error wording part of what
// is tested.
std::string plan_outcome(const std::string& bytes, Plan* out = nullptr) {
  auto p = PhysicalNodeDescription::deserialize_list(bytes);
  if (!p) return p.error().message;
  if (out) *out = std::move(*p);
  return "ok";
}
// One element as a plan of one node.
std::string node_outcome(const std::string& element, PhysicalNodeDescription* out = nullptr) {
  // p->at(0) relies on the outer array of one: an "ok" read of it holds exactly one node, and the
  // "ok" test comes first, so p is never dereferenced after an error.
  Plan p;
  auto s = plan_outcome(Pack().array(1).raw(element).take(), &p);
  if (s == "ok" && out) *out = p->at(0);
  return s;
}

// Goes through the general top-level reader, for types read without the plan's own entry point. T
// must be named when out is left out, because nothing else lets the compiler deduce it.
template <class T>
std::string top_outcome(const std::string& bytes, T* out = nullptr) {
  auto r = mr::read_top<T>(bytes);
  if (!r) return r.error().message;
  if (out) *out = std::move(*r);
  return "ok";
}

// Reads one unit from the start of the bytes and does not look at what follows it.
std::string unit_outcome(const std::string& bytes, MetricUnit* out = nullptr) {
  mr::Reader r(bytes);
  auto u = MetricUnit::deserialize(r);
  if (!u) return u.error().message;
  if (out) *out = *u;
  return "ok";
}

// What may stand where the whole plan is expected: nil is no plan at all, while an empty array or
// an empty byte string is a plan with no nodes.
TEST(PhysicalPlan, TopLevelForms) {
  // Starting with two nodes shows that reading nil really clears the plan, rather than leaving an
  // optional that was empty already.
  Plan p{std::vector<PhysicalNodeDescription>(2)};
  ASSERT_EQ(plan_outcome(mp(nullptr), &p), "ok");
  EXPECT_FALSE(p);
  ASSERT_EQ(plan_outcome(mp(oj::array()), &p), "ok");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  // A byte string counts as a list of its bytes, so an empty one is an empty list. It does not
  // carry an array marker, so this goes through the general list reader and not the quick one.
  ASSERT_EQ(plan_outcome(Pack().bin("").take(), &p), "ok");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  // Bytes after the plan are ignored.
  ASSERT_EQ(plan_outcome(mp(oj::array({oj::array({3})})) + "\xc1\xc1", &p), "ok");
  // 0xc1 is a marker that MessagePack reserves, so the read would fail if it went on past the
  // plan.
  EXPECT_EQ(p->at(0).id, 3u);

  // In the byte string row the list itself is accepted, and its single byte 5 is then refused as a
  // node. The last row declares two elements but supplies one, so the error comes from the missing
  // second marker.
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"map", mp(oj::object()), "invalid type: map, expected a sequence"},
      {"text", mp("x"), "invalid type: string \"x\", expected a sequence"},
      {"number", mp(5), "invalid type: integer `5`, expected a sequence"},
      {"boolean", mp(true), "invalid type: boolean `true`, expected a sequence"},
      {"byte string of bytes", Pack().bin("\x05").take(),
       "invalid type: integer `5`, expected struct PhysicalNodeDescription"},
      {"empty input", "", "IO error while reading marker: failed to fill whole buffer"},
      {"truncated element", Pack().array(2).array(0).take(), "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_outcome(c.bytes), c.want) << c.what;
}

// A node may be a map or an array, and its fields may be left out. The quick node reader takes
// only maps keyed by text; other forms, and errors, go to the record reader from the same starting
// point.
TEST(PhysicalPlan, NodeRecordForms) {
  PhysicalNodeDescription n;
  ASSERT_EQ(node_outcome(mp(oj::object()), &n), "ok");
  EXPECT_EQ(n, PhysicalNodeDescription{});
  EXPECT_FALSE(n.ir_node_id);
  EXPECT_TRUE(holds_alternative<desc::Unit<"Other">>(n.properties.value));

  // An array gives fields by position and may stop early: [5] sets only the id, and [5, [1, 2]]
  // sets the id and the inputs. The rest keep their defaults.
  ASSERT_EQ(node_outcome(mp(oj::array({5})), &n), "ok");
  EXPECT_EQ(n, (PhysicalNodeDescription{5, {}, std::nullopt, {}}));
  ASSERT_EQ(node_outcome(mp(oj::array({5, {1, 2}})), &n), "ok");
  EXPECT_EQ(n, (PhysicalNodeDescription{5, {1, 2}, std::nullopt, {}}));

  // Three spellings of one node must read alike. This one lists the fields in reverse, so the
  // result cannot depend on the order of keys.
  const std::string full_map = mp({{"properties", {{"type", "Filter"}, {"predicate", "a"}}},
                                   {"ir_node_id", 9},
                                   {"input_ids", {4}},
                                   {"id", 2}});
  const std::string full_array = mp(oj::array({2, {4}, 9, oj::array({"Filter", "a"})}));
  // Integer keys are field positions: 3 is properties, 2 is ir_node_id, 1 is input_ids and 0 is
  // id. Key 7 is past the last field, so its value is skipped. The 9 and the key 0 use wider
  // encodings than they need, which must make no difference.
  const std::string by_position = Pack().map(5).uint(3).map(2).str("type").str("Filter").str("predicate").str("a")
                                      .uint(7).array(1).map(0)
                                      .uint(2).u64(9).uint(1).array(1).uint(4).u8(0).uint(2).take();
  for (const auto& bytes : {full_map, full_array, by_position}) {
    ASSERT_EQ(node_outcome(bytes, &n), "ok");
    EXPECT_EQ(n, (PhysicalNodeDescription{2, {4}, 9, {phys_desc::Filter{"a"}}}));
  }
  // Field names are case-sensitive. "ID" is an unknown key and is skipped, so the id stays 0.
  ASSERT_EQ(node_outcome(mp({{"ID", 4}}), &n), "ok");
  EXPECT_EQ(n.id, 0u);
  // Nil is accepted here because the field is optional. A nil id is an error in the table below.
  ASSERT_EQ(node_outcome(mp({{"ir_node_id", nullptr}}), &n), "ok");
  EXPECT_FALSE(n.ir_node_id);
  // A text key that is not valid UTF-8 names no field.
  ASSERT_EQ(node_outcome(Pack().map(1).raw("\xa2\xff\xfe").uint(1).take(), &n), "ok");

  // A repeated field is an error even when its first value was nil, and even when one key is a
  // name and the other a position: "ir_node_id" and 2 are the same field. In the last row the
  // bytes fill fields in order, so 1 becomes the id and 2 is refused as the input list.
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"five entries", mp(oj::array({1, oj::array(), nullptr, oj::array({"X"}), 0})), "array had incorrect length, expected 4"},
      {"duplicate id", Pack().map(2).str("id").uint(1).str("id").uint(2).take(), "duplicate field `id`"},
      {"duplicate after nil", Pack().map(2).str("ir_node_id").nil().uint(2).uint(2).take(), "duplicate field `ir_node_id`"},
      {"key 3 is properties", Pack().map(1).uint(3).uint(5).take(),
       "invalid type: integer `5`, expected internally tagged enum PhysicalPropsDescription"},
      {"nil input list", mp({{"input_ids", nullptr}}), "invalid type: unit value, expected a sequence"},
      {"negative id", mp({{"id", -1}}), "invalid value: integer `-1`, expected u64"},
      {"float id", mp({{"id", 1.5}}), "invalid type: floating point `1.5`, expected u64"},
      {"nil id", mp({{"id", nullptr}}), "invalid type: unit value, expected u64"},
      {"signed key", Pack().map(1).i8(0).uint(1).take(), "invalid type: integer `0`, expected field identifier"},
      {"nil key", Pack().map(1).nil().uint(1).take(), "invalid type: unit value, expected field identifier"},
      {"nil properties", mp({{"properties", nullptr}}),
       "invalid type: unit value, expected internally tagged enum PhysicalPropsDescription"},
      {"untagged properties", mp({{"properties", {{"predicate", "a"}}}}), "missing field `type`"},
      {"empty properties array", mp({{"properties", oj::array()}}), "missing field `type`"},
      {"tag twice", Pack().map(1).str("properties").map(2).str("type").str("A").bin("type").str("B").take(),
       "duplicate field `type`"},
      {"not a record", mp("node"), "invalid type: string \"node\", expected struct PhysicalNodeDescription"},
      {"byte string inputs", Pack().bin("\x01\x02").take(), "invalid type: integer `2`, expected a sequence"},
  };
  // The label of the row is printed on a mismatch, since the loop gives the same source line for
  // all rows.
  for (const auto& c : cases) EXPECT_EQ(node_outcome(c.bytes), c.want) << c.what;

  // Key 7 names no field: its value is skipped whole, nested map included.
  ASSERT_EQ(node_outcome(Pack().map(2).uint(7).map(1).str("a").array(1).nil().str("id").uint(6).take(), &n), "ok");
  // Getting 6 shows that the reader resumed exactly at the next key after the skipped value.
  EXPECT_EQ(n.id, 6u);
  // A one-byte byte string is a record with only its first field, so 8 becomes the id.
  ASSERT_EQ(node_outcome(Pack().bin("\x08").take(), &n), "ok");
  EXPECT_EQ(n.id, 8u);
  // Called directly because this is the error the buffered path gives when a byte of a node's byte
  // string lands on properties.
  EXPECT_EQ(PhysicalPropsDescription::reject_integer(7).message,
            "invalid type: integer `7`, expected internally tagged enum PhysicalPropsDescription");
}

// Ids and kinds alone give the whole read's outcome, however the plan and
// its nodes are written: the usual maps keyed by text are skimmed, anything
// else is read in full.
TEST(PhysicalPlan, KindsOfTheNodes) {
  // Two kinds with different fields, so that a skim which mixed up kinds or stopped at the wrong
  // byte would show.
  const oj filter = {{"type", "Filter"}, {"predicate", "a"}};
  const oj sink = {{"type", "FileSink"}, {"target", "t"}, {"file_format", "csv"}, {"maintain_order", false}};
  // No row states an expected result, since the full read supplies it. The maps row repeats id 3,
  // omits properties and adds an unknown key: ids need not be unique, and a node without
  // properties gets the default kind. The bad last node row fails only after a good node has been
  // skimmed, and must still give the full read's error.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nil", mp(nullptr)},
      {"empty", mp(oj::array())},
      {"empty input", ""},
      {"byte string", Pack().bin("\x05\x06").take()},
      {"maps", mp(oj::array({{{"id", 3}, {"input_ids", {1}}, {"properties", filter}}, {{"id", 1}, {"properties", sink}},
                             {{"ir_node_id", 2}}, {{"id", 3}, {"extra", {{"a", 1}}}}}))},
      {"tag after a field", mp(oj::array({{{"properties", {{"predicate", "a"}, {"type", "Filter"}}}}}))},
      {"array node", mp(oj::array({oj::array({2, {4}, 9, oj::array({"Filter", "a"})}), {{"id", 5}}}))},
      {"integer keys", Pack().array(1).map(2).uint(0).uint(4).uint(3).map(1).str("type").str("Filter").take()},
      {"bad last node", mp(oj::array({{{"id", 1}, {"properties", filter}}, {{"id", -1}}}))},
      {"bad properties", mp(oj::array({{{"id", 1}, {"properties", {{"type", "Filter"}}}}}))},
      {"duplicate key", Pack().array(1).map(2).str("id").uint(1).str("id").uint(2).take()},
      {"truncated", mp(oj::array({{{"id", 1}, {"properties", filter}}})).substr(0, 20)},
  };
  for (const auto& c : cases) {
    // Both reads get the same bytes, and the full one serves as the reference.
    auto plan = PhysicalNodeDescription::deserialize_list(c.bytes);
    auto kinds = PhysicalNodeDescription::kinds_of_list(c.bytes);
    // This compares success with failure. The check further down compares the inner optional,
    // which is empty for a nil plan.
    ASSERT_EQ(kinds.has_value(), plan.has_value()) << c.what;
    if (!plan) {
      // The skim reports no error text of its own. It falls back to the full read, so the messages
      // must be identical.
      EXPECT_EQ(kinds.error().message, plan.error().message) << c.what;
      continue;
    }
    ASSERT_EQ(kinds->has_value(), plan->has_value()) << c.what;
    if (!*plan) continue;
    std::vector<PhysicalNodeKind> want;
    // Kinds are taken from the fully read properties in list order, so the comparison covers order
    // and count as well as values.
    for (const auto& n : **plan) want.push_back({n.id, n.properties.kind()});
    EXPECT_EQ(**kinds, want) << c.what;
  }
}

// IR nodes have three fields, with no counterpart to ir_node_id, so properties sits at position 2
// instead of 3.
TEST(IrPlan, NodeRecords) {
  std::vector<IrNodeDescription> nodes;
  // One node by position, one empty map and one map with an unknown type tag. The unknown tag does
  // not fail the read, and the id that follows it is still picked up.
  ASSERT_EQ(top_outcome(mp(oj::array({oj::array({7, {1, 2}, {{"type", "Select"}, {"exprs", {"a"}}}}), oj::object(),
                                      {{"properties", {{"type", "Nope"}, {"x", 1}}}, {"id", 3}}})),
                        &nodes),
            "ok");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], (IrNodeDescription{7, {1, 2}, {ir_desc::Select{{"a"}}}}));
  EXPECT_EQ(nodes[1], IrNodeDescription{});
  EXPECT_EQ(nodes[2].id, 3u);
  // Four entries are one more than the record has fields. Surplus array entries are an error,
  // unlike unknown map keys, which are skipped.
  EXPECT_EQ(top_outcome<std::vector<IrNodeDescription>>(mp(oj::array({oj::array({1, oj::array(), oj::array({"Invalid"}), 4})}))),
            "array had incorrect length, expected 3");
  EXPECT_EQ(top_outcome<std::vector<IrNodeDescription>>(mp(oj::array({{{"input_ids", {-2}}}}))),
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(top_outcome<std::vector<IrNodeDescription>>(mp(oj::array({1.0}))),
            "invalid type: floating point `1.0`, expected struct IrNodeDescription");
  EXPECT_EQ(top_outcome<std::vector<IrNodeDescription>>(mp(oj::array({{{"properties", nullptr}}}))),
            "invalid type: unit value, expected internally tagged enum IrPropsDescription");
  // The properties value must still be well-formed and within the nesting limit.
  EXPECT_EQ(top_outcome<std::vector<IrNodeDescription>>(Pack().array(1).map(1).str("properties").raw("\xc1").take()),
            "wrong msgpack marker Reserved");
}

// Covers the metrics record as a map and as an array, its field positions and its rejected values.
TEST(NodeMetrics, RecordForms) {
  NodeMetricsDescription m;
  ASSERT_EQ(top_outcome(mp({{"phys_node_key", 4}}), &m), "ok");
  NodeMetricsDescription want;
  want.phys_node_key = 4;
  EXPECT_EQ(m, want);

  // Entry i holds 100 + i, so a value names its position: morsels_sent at position 8 must read
  // 108. Two counters swapped in the field table would show up here.
  oj counters = oj::array();
  for (int i = 0; i < 19; ++i) counters.push_back(100 + i);
  ASSERT_EQ(top_outcome(mp(counters), &m), "ok");
  EXPECT_EQ(m.phys_node_key, 100u);
  EXPECT_EQ(m.total_polls, 101u);
  EXPECT_EQ(m.morsels_sent, 108u);
  EXPECT_EQ(m.largest_morsel_sent, 110u);
  EXPECT_EQ(m.morsels_received, 111u);
  EXPECT_EQ(m.io_total_bytes_sent, 117u);
  EXPECT_EQ(m.total_time_ns, 118u);
  // The array stops after the 19 counters, so done and custom keep their defaults.
  EXPECT_FALSE(m.done);
  EXPECT_TRUE(m.custom.empty());

  // The same record as a map in reverse order reads alike.
  oj as_map = oj::object();
  const std::size_t n_fields = mr::RecordTraits<NodeMetricsDescription>::fields().size();
  // The 19 counters plus done and custom. A new field changes this number, the positions below and
  // the length in the long array error.
  ASSERT_EQ(n_fields, 21u);
  // Runs from 18 down to 0. The test comes before the decrement, so the unsigned index does not
  // wrap inside the body.
  for (std::size_t i = 19; i-- > 0;)
    as_map[std::string(mr::RecordTraits<NodeMetricsDescription>::fields()[i].name)] = 100 + i;
  NodeMetricsDescription from_map;
  ASSERT_EQ(top_outcome(mp(as_map), &from_map), "ok");
  // Comparing whole records covers the counters not checked by name above.
  EXPECT_EQ(from_map, m);

  // A lookup returns the field's position, or the number of fields when no name matches: "Custom"
  // differs in case and gives 21.
  EXPECT_EQ(node_metrics_description_field("rows_received"), 12u);
  EXPECT_EQ(node_metrics_description_field("custom"), 20u);
  EXPECT_EQ(node_metrics_description_field("Custom"), 21u);
  EXPECT_EQ(physical_node_description_field("ir_node_id"), 2u);
  EXPECT_EQ(ir_node_description_field("properties"), 2u);
  EXPECT_EQ(custom_metric_description_field("value"), 2u);

  oj long_array = counters;
  // 19 counters and three more entries make 22, one over the 21 fields.
  long_array.insert(long_array.end(), {true, oj::array(), 0});
  ASSERT_EQ(top_outcome(mp({{"done", true}, {"custom", oj::array({oj::array({"spilled", "By", 4096})})}}), &m), "ok");
  EXPECT_TRUE(m.done);
  ASSERT_EQ(m.custom.size(), 1u);
  EXPECT_EQ(m.custom[0], (CustomMetricDescription{"spilled", {MetricUnit::Kind::Bytes}, 4096}));
  // Only a missing field takes its default. An explicit nil for done or custom is a type error,
  // and a counter must be an integer and not negative.
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"nil done", mp({{"done", nullptr}}), "invalid type: unit value, expected a boolean"},
      {"nil custom", mp({{"custom", nullptr}}), "invalid type: unit value, expected a sequence"},
      {"map custom", mp({{"custom", oj::object()}}), "invalid type: map, expected a sequence"},
      {"long array", mp(long_array), "array had incorrect length, expected 21"},
      {"negative counter", mp({{"rows_sent", -5}}), "invalid value: integer `-5`, expected u64"},
      {"float counter", mp({{"rows_sent", 2.5}}), "invalid type: floating point `2.5`, expected u64"},
      {"large float counter", mp({{"rows_sent", 1e23}}),
       "invalid type: floating point `100000000000000000000000.0`, expected u64"},
      {"not a record", mp(true), "invalid type: boolean `true`, expected struct NodeMetricsDescription"},
  };
  for (const auto& c : cases) EXPECT_EQ(top_outcome<NodeMetricsDescription>(c.bytes), c.want) << c.what;
}

// The value is optional and signed, and a missing unit falls back to K::Unit.
TEST(CustomMetrics, RecordForms) {
  using K = MetricUnit::Kind;
  CustomMetricDescription c;
  ASSERT_EQ(top_outcome(mp({{"key", "k"}, {"unit", "ns"}}), &c), "ok");
  EXPECT_EQ(c, (CustomMetricDescription{"k", {K::DurationNs}, std::nullopt}));
  ASSERT_EQ(top_outcome(mp({{"key", "k"}, {"value", nullptr}}), &c), "ok");
  EXPECT_EQ(c, (CustomMetricDescription{"k", {K::Unit}, std::nullopt}));
  ASSERT_EQ(top_outcome(mp(oj::array({"k", "ns", 12})), &c), "ok");
  EXPECT_EQ(c, (CustomMetricDescription{"k", {K::DurationNs}, 12}));
  ASSERT_EQ(top_outcome(mp(oj::array({"k", "1", -12})), &c), "ok");
  EXPECT_EQ(c.value, -12);
  // 2^63 is one more than the largest signed 64-bit integer, so it fits the encoding but not the
  // field.
  EXPECT_EQ(top_outcome<CustomMetricDescription>(Pack().map(1).str("value").u64(std::uint64_t{1} << 63).take()),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(top_outcome<CustomMetricDescription>(mp(oj::array({"k", "1", 1, 2}))), "array had incorrect length, expected 3");
  EXPECT_EQ(top_outcome<CustomMetricDescription>(mp({{"unit", "s"}})), "unknown variant `s`, expected one of `1`, `By`, `ns`");

  // The bytes are named variables so that they outlive the readers built over them. Nil is an
  // error for this list, whereas for a plan it means no plan.
  const std::string nil_bytes = mp(nullptr), scalar_bytes = mp(3);
  mr::Reader nil_list(nil_bytes);
  auto l = CustomMetricDescription::deserialize_list(nil_list);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "invalid type: unit value, expected a sequence");
  mr::Reader scalar_list(scalar_bytes);
  l = CustomMetricDescription::deserialize_list(scalar_list);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "invalid type: integer `3`, expected a sequence");
}

TEST(MetricUnits, Forms) {
  using K = MetricUnit::Kind;
  // A unit is a code or an index into the codes "1", "By", "ns", so index 1 is By and index 2 is
  // ns. Either may also be the key of a one-entry map whose value is nil. The integer's width does
  // not matter as long as its encoding is unsigned.
  const struct {
    const char* what;
    std::string bytes;
    K want;
  } accepted[] = {
      {"code", mp("By"), K::Bytes},
      {"code as bytes", Pack().bin("ns").take(), K::DurationNs},
      {"map to nil", Pack().map(1).str("By").nil().take(), K::Bytes},
      {"index", Pack().uint(1).take(), K::Bytes},
      {"uint16 index", Pack().u16(2).take(), K::DurationNs},
      {"index in map32", Pack().map32(1).u32(0).nil().take(), K::Unit},
  };
  for (const auto& c : accepted) {
    MetricUnit u{K::Unit};
    ASSERT_EQ(unit_outcome(c.bytes, &u), "ok") << c.what;
    EXPECT_EQ(u.kind, c.want) << c.what;
  }
  // The reverse direction, from kind to code.
  EXPECT_EQ(MetricUnit{K::DurationNs}.code(), "ns");

  // The marker decides, not the value: 1 in a signed encoding is refused although index 1 exists.
  // A map's length is checked before its key is read, so zero or two entries fail on the count,
  // and the text says "array" for maps too. Index 3 is the first one past the three codes.
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"map to an integer", Pack().map(1).str("By").uint(0).take(), "wrong msgpack marker FixPos(0)"},
      {"map to a text", Pack().map(1).str("By").str("x").take(), "wrong msgpack marker FixStr(1)"},
      {"two entries", Pack().map(2).str("By").nil().str("ns").nil().take(), "array had incorrect length, expected 2"},
      {"empty map", Pack().map(0).take(), "array had incorrect length, expected 0"},
      {"map ends after the key", Pack().map(1).str("By").take(),
       "IO error while reading marker: failed to fill whole buffer"},
      {"array", Pack().array(1).str("By").take(), "invalid type: sequence, expected variant identifier"},
      {"other code", mp("bytes"), "unknown variant `bytes`, expected one of `1`, `By`, `ns`"},
      {"index past the end", mp(3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"signed encoding", Pack().i8(1).take(), "invalid type: integer `1`, expected variant identifier"},
      {"negative fixint", Pack().integer(-1).take(), "invalid type: integer `-1`, expected variant identifier"},
      {"float", Pack().f64(1.0).take(), "invalid type: floating point `1.0`, expected variant identifier"},
      {"boolean", mp(false), "invalid type: boolean `false`, expected variant identifier"},
      {"nil", mp(nullptr), "invalid type: unit value, expected variant identifier"},
      {"map keyed by a signed integer", Pack().map(1).i8(0).nil().take(),
       "invalid type: integer `0`, expected variant identifier"},
      {"empty input", "", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_outcome(c.bytes), c.want) << c.what;
}

}  // namespace
}  // namespace oc_observatory_models
