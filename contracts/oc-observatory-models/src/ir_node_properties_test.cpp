/*
 * Builds IR nodes as MessagePack bytes, reads them through IRNodeInfo::deserialize_list and
 * compares either the decoded fields or the exact error text. Literal name and field tables come
 * first, and their positions matter: a kind's place in the list is the index k used by the later
 * tests, and a field's place in its row is the integer key that can stand for its name. The middle
 * tests cover the envelope (id, title, type_id, properties) and the properties of single kinds,
 * mostly as tables run through one loop. The last ones check that a node reads alike whether
 * type_id comes before or after properties, and that values reach the right members.
 */
#include "oc_observatory_models/ir_node_properties.hpp"

#include <gtest/gtest.h>

#include "contract_utils/try.hpp"
#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/visualization.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::kind_properties;
using testing::mp;
using testing::node;
using testing::oj;

// Reads one node map (given as MessagePack bytes) through the node list reader.
Result<IRNodeInfo> read_node_bytes(const std::string& node_bytes) {
  // The reader's entry point takes a list, so the node is wrapped in a one-element array. Its
  // bytes are spliced in as given, which lets a case hold duplicate keys, odd integer widths or a
  // node that is not a map at all.
  std::string list = Pack().array(1).raw(node_bytes).take();
  mr::Reader r(list);
  auto l = OZ_TRY(IRNodeInfo::deserialize_list(r));
  return l.at(0);
}
// Folds success and failure into one string, "ok" or the error message, so a table row needs a
// single expected text for both outcomes.
std::string node_error(const oj& n) {
  auto r = read_node_bytes(mp(n));
  return r ? "ok" : r.error().message;
}
// The id is fixed at 1, so an error comes from the kind or its properties. Null props on a kind
// that has fields give "missing field `properties`", as the Slice row further down shows.
std::string props_error(std::string_view kind, const oj& props) { return node_error(node(1, kind, props)); }

// The names are written out rather than derived from the library's table, so reordering or
// renaming a kind fails here. Order is part of the format, because a type_id may also carry the
// index.
TEST(IrKinds, NamesAndUnknownKindTextAreTheLiteralLists) {
  // Counting from 0, Filter is 4, GroupBy 6, Invalid 9, Sort 19 and Window 35. Inserting a kind in
  // the middle shifts the bare indices used throughout these tests.
  const std::vector<std::string_view> want = {
      "Cache", "DataFrameScan", "Distinct", "ExtContext", "Filter", "Gather", "GroupBy", "HConcat", "HStack",
      "Invalid", "Join", "CrossJoin", "MapFunction", "Scan", "Select", "SimpleProjection", "Sink", "SinkMultiple",
      "Slice", "Sort", "Union", "AsOfJoin", "IEJoin", "DynamicGroupBy", "RollingGroupBy", "MergeSorted",
      "PythonScan", "PythonMultiScan", "ShuffleRead", "ShuffleWrite", "Sink2", "CallbackSink", "FlightSink",
      "UnoptimizedDispatch", "RemoveOverlap", "Window"};
  auto names = ir_kind_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), want);
  // Kind names match case-sensitively, so `sort` is unknown although `Sort` exists. The node has
  // null properties as well, yet the kind is what gets reported.
  EXPECT_EQ(node_error(node(1, "sort", nullptr)),
            "unknown variant `sort`, expected one of `Cache`, `DataFrameScan`, `Distinct`, `ExtContext`, `Filter`, "
            "`Gather`, `GroupBy`, `HConcat`, `HStack`, `Invalid`, `Join`, `CrossJoin`, `MapFunction`, `Scan`, "
            "`Select`, `SimpleProjection`, `Sink`, `SinkMultiple`, `Slice`, `Sort`, `Union`, `AsOfJoin`, `IEJoin`, "
            "`DynamicGroupBy`, `RollingGroupBy`, `MergeSorted`, `PythonScan`, `PythonMultiScan`, `ShuffleRead`, "
            "`ShuffleWrite`, `Sink2`, `CallbackSink`, `FlightSink`, `UnoptimizedDispatch`, `RemoveOverlap`, `Window`");
  for (std::size_t k = 0; k < want.size(); ++k) {
    // Invalid (9) and RemoveOverlap (34) are the kinds without fields. They match the two empty
    // rows of the field table in the next test.
    const bool unit = k == 9 || k == 34;
    EXPECT_EQ(ir_kind_is_unit(k), unit);
    // These phrases end up inside type errors, for example "invalid type: sequence, expected
    // struct variant IRNodeProperties::Slice".
    EXPECT_EQ(ir_kind_expected(k),
              std::string(unit ? "unit variant IRNodeProperties::" : "struct variant IRNodeProperties::") + std::string(want[k]));
  }
}

TEST(IrKinds, FieldTablesAreTheLiteralLists) {
  using L = std::vector<std::string_view>;
  // Rows follow the kind order and columns follow the field order. In the Slice row `offset` is 0
  // and `len` is 1, and those numbers are accepted as map keys, so swapping two names changes what
  // existing integer-keyed data means.
  const L want[] = {
      {"id"},
      {"n_rows", "schema_names"},
      {"subset", "maintain_order", "keep_strategy", "slice"},
      {"num_contexts", "schema_names"},
      {"predicate"},
      {"null_on_oob"},
      {"keys", "aggs", "maintain_order", "slice"},
      {"num_inputs", "schema_names", "strict"},
      {"exprs", "should_broadcast"},
      {},
      {"how", "left_on", "right_on", "fused_predicate", "nulls_equal", "coalesce", "maintain_order", "validation", "suffix", "slice"},
      {"maintain_order", "slice", "predicate", "suffix"},
      {"function"},
      {"scan_type", "num_sources", "first_source", "file_columns", "projection", "row_index_name", "row_index_offset",
       "pre_slice", "predicate", "predicate_file_skip_applied", "has_table_statistics", "include_file_paths",
       "column_mapping_type", "hive_columns"},
      {"exprs"},
      {"columns"},
      {"sink_type", "file_format", "location"},
      {"num_inputs"},
      {"offset", "len"},
      {"sort_columns", "slice", "maintain_order", "limit"},
      {"num_inputs", "maintain_order", "slice"},
      {"left_on", "right_on", "left_by", "right_by", "strategy", "tolerance", "suffix", "slice", "coalesce", "allow_eq",
       "check_sortedness"},
      {"left_on", "right_on", "inequality_operators", "suffix", "slice"},
      {"index_column", "aggs", "every", "period", "offset", "label", "include_boundaries", "closed_window", "group_by", "start_by"},
      {"keys", "aggs", "index_column", "period", "offset", "closed_window", "slice"},
      {"keys", "maintain_order"},
      {"scan_source_type", "n_rows", "projection", "predicate", "schema_names", "is_pure", "validate_schema",
       "explain_name", "explain_detail"},
      {"n_scans", "maintain_order"},
      {"shuffle_number", "partitioning", "is_local", "schema_names"},
      {"shuffle_number", "partitioning", "collect_samples_col", "add_order_tag"},
      {"sink_type", "file_format", "location", "partition_strategy"},
      {"maintain_order"},
      {"maintain_order"},
      {"num_inputs", "operation"},
      {},
      {"partition_by", "order_by", "exprs", "maintain_order", "ordered_eval"},
  };
  // An assertion that stops the test, since the loop below indexes `want` up to kIrKindCount and
  // would run past the array if a kind had been added without a row.
  ASSERT_EQ(std::size(want), kIrKindCount);
  for (std::size_t k = 0; k < kIrKindCount; ++k) EXPECT_EQ(ir_kind_field_names(k), want[k]) << ir_kind_names()[k];
  // A field lookup returns the position in the row, or the row's length when the name is unknown.
  // Join has ten fields, so `slice` gives 9 and `other` gives 10; Scan has fourteen, so the
  // miscased `Scan_type` gives 14.
  EXPECT_EQ(join_field("slice"), 9u);
  EXPECT_EQ(join_field("other"), 10u);
  EXPECT_EQ(scan_field("hive_columns"), 13u);
  EXPECT_EQ(scan_field("Scan_type"), 14u);
  EXPECT_EQ(sink2_field("partition_strategy"), 3u);
  EXPECT_EQ(ext_context_field("schema_names"), 1u);
  EXPECT_EQ(python_scan_options_field("explain_detail"), 8u);
}

// Takes the sample properties of each kind, reads them by name, then reads them again with
// positions as keys and expects equal results.
TEST(IrKinds, EveryKindReadsAndIntegerKeysReadLikeNames) {
  for (std::size_t k = 0; k < kIrKindCount; ++k) {
    const auto name = ir_kind_names()[k];
    auto by_name = read_node_bytes(mp(node(1, name, kind_properties(k))));
    // Stops at the first kind that cannot be read, because the lines after it dereference the
    // result.
    ASSERT_TRUE(by_name) << name << ": " << by_name.error().message;
    EXPECT_EQ(by_name->properties.kind(), k);
    const oj props = kind_properties(k);
    // GroupBy (6), DynamicGroupBy (23) and RollingGroupBy (24) pass over integer keys instead of
    // resolving them, so the positional form would fail for them. Kinds whose sample properties
    // are null have no keys to replace.
    const bool group_by = k == 6 || k == 23 || k == 24;
    if (props.is_null() || group_by) continue;
    // The same properties with every key given as its position.
    Pack p;
    // Packed by hand because the JSON-like value has only string keys. The inner map header must
    // state exactly as many entries as the loop writes.
    p.map(3).str("id").uint(1).str("type_id").str(name).str("properties").map(static_cast<std::uint32_t>(props.size()));
    for (auto it = props.begin(); it != props.end(); ++it) {
      // The position comes from the kind's own row, so the same name can map to different numbers:
      // `slice` is 3 for Distinct but 9 for Join.
      std::size_t pos = field_position(k, it.key());
      p.uint(pos).raw(mp(it.value()));
    }
    auto by_pos = read_node_bytes(p.bytes());
    ASSERT_TRUE(by_pos) << name << ": " << by_pos.error().message;
    EXPECT_EQ(by_pos->properties, by_name->properties) << name;
  }
}

// One envelope as raw bytes, with a label printed on failure and the expected text. Bytes are
// needed because repeated keys, binary keys and chosen integer widths cannot be expressed as an
// ordinary object.
struct Case {
  const char* what;
  std::string bytes;
  std::string want;
};

// Pins which problem is reported when a node has several. A bad type_id value fails as soon as it
// is met, so integer 3 is reported ahead of the repeated type_id after it. A missing id is
// reported ahead of the unknown kind `Nope`, and a missing type_id ahead of missing properties.
TEST(IrNodeEnvelope, OrderDuplicatesAndMissingEntries) {
  // A minimal valid property map, reused where the row is about the envelope and the properties
  // must not be the cause of an error.
  auto filter = oj{{"predicate", "p"}};
  // A type_id is a string or a map with exactly one entry, whose key is a name or an index and
  // whose value is nil or an empty map. The index form depends on its encoding: 16 as u8 selects
  // Sink and then fails on the absent properties, while 16 as u16 is refused as an identifier. 36
  // is one past the last kind. Unknown string or integer keys in the envelope are skipped with
  // their values, but a map or array as key is an error. A byte 0xff in a binary name is shown as
  // the replacement character, ef bf bd in UTF-8.
  const Case cases[] = {
      {"unit kind, id after", Pack().map(2).str("type_id").str("Invalid").str("id").uint(3).take(), "ok"},
      {"properties first", Pack().map(3).str("properties").raw(mp(filter)).str("id").uint(1).str("type_id").str("Filter").take(), "ok"},
      {"no properties", mp(node(1, "Filter", nullptr)), "missing field `properties`"},
      {"no type_id", mp(oj{{"id", 1}, {"properties", filter}}), "missing field `type_id`"},
      {"neither", mp(oj{{"id", 1}}), "missing field `type_id`"},
      {"type_id twice", Pack().map(3).str("id").uint(1).str("type_id").str("Invalid").str("type_id").str("Invalid").take(),
       "duplicate field `type_id`"},
      {"type_id twice around properties",
       Pack().map(4).str("id").uint(1).str("type_id").str("Filter").str("properties").raw(mp(filter)).str("type_id").str("Filter").take(),
       "duplicate field `type_id`"},
      {"properties twice", Pack().map(3).str("id").uint(1).str("properties").map(0).str("properties").map(0).take(),
       "duplicate field `properties`"},
      {"bad first type_id before duplicate",
       Pack().map(3).str("id").uint(1).str("type_id").uint(3).str("type_id").str("Invalid").take(),
       "invalid type: integer `3`, expected string or map"},
      {"no id, bad kind", mp(oj{{"type_id", "Nope"}}), "missing field `id`"},
      {"title nil", mp(oj{{"id", 1}, {"title", nullptr}, {"type_id", "Invalid"}}), "ok"},
      {"title twice", Pack().map(3).str("id").uint(1).str("title").str("a").str("title").nil().take(), "duplicate field `title`"},
      {"id twice", Pack().map(2).str("id").uint(1).str("id").uint(2).take(), "duplicate field `id`"},
      {"extra entries", Pack().map(5).str("id").uint(1).str("explain").map(1).str("x").array(0).uint(7).nil()
                            .str("Type_id").str("x").str("type_id").str("Invalid").take(), "ok"},
      {"bin keys", Pack().map(2).bin("id").uint(1).bin("type_id").str("RemoveOverlap").take(), "ok"},
      {"map key", Pack().map(2).str("id").uint(1).map(0).nil().take(), "invalid type: map, expected field identifier"},
      {"array key", Pack().map(1).array(0).nil().take(), "invalid type: sequence, expected field identifier"},
      {"array node", Pack().array(2).uint(1).str("x").take(), "invalid type: sequence, expected struct IRNodeInfo"},
      {"bin node", Pack().bin("ab").take(), "invalid type: byte array, expected struct IRNodeInfo"},
      {"unit with nil", mp(node(1, "RemoveOverlap", nullptr)), "ok"},
      {"unit with empty map", mp(oj{{"id", 1}, {"type_id", "Invalid"}, {"properties", oj::object()}}),
       "invalid type: map, expected unit variant IRNodeProperties::Invalid"},
      {"tag map Sort->nil", Pack().map(3).str("id").uint(1).str("type_id").map(1).str("Sort").nil().str("properties")
                                .raw(mp(kind_properties(19))).take(), "ok"},
      {"tag map 19->{}", Pack().map(3).str("id").uint(1).str("type_id").map(1).uint(19).map(0).str("properties")
                             .raw(mp(kind_properties(19))).take(), "ok"},
      {"tag map u8 16", Pack().map(2).str("id").uint(1).str("type_id").map(1).u8(16).nil().take(), "missing field `properties`"},
      {"tag map 36", Pack().map(2).str("id").uint(1).str("type_id").map(1).uint(36).nil().take(),
       "invalid value: integer `36`, expected variant index 0 <= i < 36"},
      {"tag map u16", Pack().map(2).str("id").uint(1).str("type_id").map(1).u16(16).nil().take(),
       "invalid type: integer `16`, expected variant identifier"},
      {"tag map payload 1", Pack().map(2).str("id").uint(1).str("type_id").map(1).str("Sink").uint(1).take(),
       "invalid type: integer `1`, expected unit"},
      {"tag map payload map", Pack().map(2).str("id").uint(1).str("type_id").map(1).str("Sink").map(1).str("a").nil().take(),
       "invalid type: map, expected unit"},
      {"tag empty map", Pack().map(2).str("id").uint(1).str("type_id").map(0).take(),
       "invalid value: map, expected map with a single key"},
      {"tag two entries", Pack().map(2).str("id").uint(1).str("type_id").map(2).str("Sink").nil().str("Sort").nil().take(),
       "invalid value: map, expected map with a single key"},
      {"bare integer tag", Pack().map(2).str("id").uint(1).str("type_id").uint(19).take(),
       "invalid type: integer `19`, expected string or map"},
      {"bin tag", Pack().map(2).str("id").uint(1).str("type_id").bin("Sink").take(),
       "invalid type: byte array, expected string or map"},
      {"bin tag name in map", Pack().map(2).str("id").uint(1).str("type_id").map(1).bin("\xff").nil().take(),
       "unknown variant `\xef\xbf\xbd`, expected one of `Cache`, `DataFrameScan`, `Distinct`, `ExtContext`, `Filter`, "
       "`Gather`, `GroupBy`, `HConcat`, `HStack`, `Invalid`, `Join`, `CrossJoin`, `MapFunction`, `Scan`, "
       "`Select`, `SimpleProjection`, `Sink`, `SinkMultiple`, `Slice`, `Sort`, `Union`, `AsOfJoin`, `IEJoin`, "
       "`DynamicGroupBy`, `RollingGroupBy`, `MergeSorted`, `PythonScan`, `PythonMultiScan`, `ShuffleRead`, "
       "`ShuffleWrite`, `Sink2`, `CallbackSink`, `FlightSink`, `UnoptimizedDispatch`, `RemoveOverlap`, `Window`"},
      {"third envelope entry", Pack().map(4).str("id").uint(1).str("type_id").str("Filter").str("properties")
                                   .raw(mp(filter)).str("properties").nil().take(), "duplicate field `properties`"},
  };
  for (const auto& c : cases) {
    auto r = read_node_bytes(c.bytes);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.what;
  }
  // The table only proves that this node is accepted. Here the id that follows type_id must be
  // kept, the absent title must stay empty, and the kind must be Invalid.
  auto n = read_node_bytes(Pack().map(2).str("type_id").str("Invalid").str("id").uint(3).take());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, 3u);
  EXPECT_FALSE(n->title);
  EXPECT_EQ(n->properties.kind(), 9u);
}

// Unlike Case, the properties are a structured value, since these rows need no repeated keys or
// special widths. The envelope around them is supplied by props_error.
struct PropCase {
  const char* kind;
  oj props;
  std::string want;
};

// Fixes the error wording per field form and which absent fields are tolerated. When several
// required fields are absent the earliest in the row is named: ShuffleRead without
// `shuffle_number` and `is_local` reports `shuffle_number`.
TEST(IrKindProperties, FieldFormsAndTheirTexts) {
  // Tuples give different texts by direction: a slice of three values says "expected 2 elements in
  // sequence", a slice of one says "expected a tuple of size 2". Bytes used as a tuple turn into
  // integers, so the tolerance bytes '5','s' fail with 53, the code of '5', where a string is
  // wanted. 4294967296 is 2^32, one more than u32 holds. The same field name can follow different
  // rules: Sink may omit `file_format`, Sink2 may not, and AsOfJoin takes a plain string for
  // `left_on` where IEJoin insists on a list.
  const PropCase cases[] = {
      {"Slice", oj::array({0, 5}), "invalid type: sequence, expected struct variant IRNodeProperties::Slice"},
      {"Slice", nullptr, "missing field `properties`"},
      {"Slice", {{"offset", -3}, {"len", -1}}, "invalid value: integer `-1`, expected u64"},
      {"Slice", {{"offset", 1.5}, {"len", 1}}, "invalid type: floating point `1.5`, expected i64"},
      {"Filter", {{"predicate", nullptr}}, "invalid type: unit value, expected string or list of strings"},
      {"Filter", oj::object(), "missing field `predicate`"},
      {"Distinct", {{"maintain_order", true}, {"keep_strategy", "Any"}, {"slice", {0, 10, 3}}},
       "invalid length 3, expected 2 elements in sequence"},
      {"Distinct", {{"maintain_order", true}, {"keep_strategy", "Any"}, {"slice", oj::array({0})}},
       "invalid length 1, expected a tuple of size 2"},
      // A byte string where a tuple is expected is the list of its bytes.
      {"Distinct", {{"maintain_order", true}, {"keep_strategy", "Any"}, {"slice", oj::binary({5, 10})}}, "ok"},
      {"Distinct", {{"maintain_order", true}, {"keep_strategy", "Any"}, {"slice", oj::binary({5})}},
       "invalid length 1, expected a tuple of size 2"},
      {"Sort", {{"sort_columns", oj::array()}, {"slice", oj::binary({0, 10, 7})}, {"maintain_order", false}},
       "invalid type: integer `7`, expected a string"},
      {"Sort", {{"sort_columns", oj::array()}, {"slice", {0, 10}}, {"maintain_order", false}},
       "invalid length 2, expected a tuple of size 3"},
      {"Sort", {{"sort_columns", oj::array({oj::array({"a", true})})}, {"maintain_order", false}},
       "invalid length 2, expected struct SortColumn with 3 elements"},
      {"Sort", {{"sort_columns", oj::array({{{"expr", "a"}, {"descending", 1}, {"nulls_last", true}}})}, {"maintain_order", false}},
       "invalid type: integer `1`, expected a boolean"},
      {"Union", {{"maintain_order", true}}, "ok"},
      {"Union", {{"maintain_order", true}, {"other", {{"deep", oj::array()}}}}, "ok"},
      {"Window", {{"order_by", nullptr}, {"maintain_order", true}, {"ordered_eval", true}}, "missing field `partition_by`"},
      {"Join", {{"how", "Inner"}, {"left_on", {"a"}}, {"right_on", {"b"}}, {"nulls_equal", true}, {"coalesce", "c"},
                {"maintain_order", true}, {"validation", "v"}}, "invalid type: boolean `true`, expected a string"},
      {"Join", {{"right_on", {"b"}}}, "missing field `how`"},
      {"CrossJoin", {{"slice", nullptr}}, "missing field `maintain_order`"},
      {"AsOfJoin", {{"left_on", "t"}, {"right_on", "t"}, {"strategy", "s"}, {"tolerance", {"a"}}, {"coalesce", "c"},
                    {"allow_eq", true}, {"check_sortedness", true}}, "invalid length 1, expected an array of length 2"},
      {"AsOfJoin", {{"left_on", "t"}, {"right_on", "t"}, {"strategy", "s"}, {"tolerance", {"a", "b", "c"}},
                    {"coalesce", "c"}, {"allow_eq", true}, {"check_sortedness", true}},
       "invalid length 3, expected 2 elements in sequence"},
      {"AsOfJoin", {{"left_on", "t"}, {"right_on", "t"}, {"strategy", "s"}, {"coalesce", "c"}, {"check_sortedness", true}},
       "missing field `allow_eq`"},
      {"AsOfJoin", {{"left_on", "t"}, {"right_on", "t"}, {"strategy", "s"}, {"tolerance", oj::binary({'5', 's'})},
                    {"coalesce", "c"}, {"allow_eq", true}, {"check_sortedness", true}},
       "invalid type: integer `53`, expected a string"},
      {"IEJoin", {{"left_on", "a"}}, "invalid type: string \"a\", expected a sequence"},
      {"IEJoin", {{"left_on", {"a"}}, {"right_on", {"b"}}}, "missing field `inequality_operators`"},
      {"GroupBy", {{"keys", {"a"}}, {"maintain_order", false}}, "no variant of enum AggKind found in flattened data"},
      {"GroupBy", {{"maintain_order", false}}, "missing field `keys`"},
      {"GroupBy", {{"keys", {"a"}}, {"maintain_order", false}, {"apply", 0}}, "invalid type: integer `0`, expected unit"},
      {"DynamicGroupBy", {{"index_column", "t"}, {"aggs", oj::array()}, {"every", "1"}, {"period", "1"}, {"offset", "0"},
                          {"include_boundaries", true}, {"closed_window", "l"}, {"group_by", oj::array()}, {"start_by", "w"}},
       "missing field `label`"},
      {"ShuffleWrite", {{"shuffle_number", 3}, {"partitioning", {{"partition_type", "Single"}}}, {"add_order_tag", nullptr}},
       "invalid type: unit value, expected a boolean"},
      {"ShuffleRead", {{"shuffle_number", 4294967296}, {"partitioning", {{"partition_type", "Single"}}}},
       "invalid value: integer `4294967296`, expected u32"},
      {"ShuffleRead", {{"shuffle_number", 1}, {"schema_names", oj::array()}}, "missing field `partitioning`"},
      {"ShuffleRead", {{"partitioning", {{"partition_type", "Single"}}}, {"schema_names", oj::array()}},
       "missing field `shuffle_number`"},
      {"ShuffleRead", {{"shuffle_number", 1}, {"partitioning", {{"partition_type", "Single"}}}, {"schema_names", oj::array()}},
       "missing field `is_local`"},
      {"Scan", {{"scan_type", "t"}, {"num_sources", 2}}, "missing field `has_table_statistics`"},
      {"Scan", {{"scan_type", "t"}, {"has_table_statistics", true}}, "missing field `num_sources`"},
      {"Scan", {{"scan_type", "t"}, {"num_sources", 2}, {"has_table_statistics", true}, {"pre_slice", {1, 2, 3}}},
       "invalid length 3, expected 2 elements in sequence"},
      {"Sink2", {{"sink_type", "file"}}, "missing field `file_format`"},
      {"Sink", {{"sink_type", "file"}}, "ok"},
      {"SinkMultiple", oj::object(), "ok"},
      {"DataFrameScan", {{"n_rows", -1}, {"schema_names", oj::array()}}, "invalid value: integer `-1`, expected u64"},
      {"DataFrameScan", {{"n_rows", 1}, {"schema_names", "a"}}, "invalid type: string \"a\", expected a sequence"},
      {"CallbackSink", oj::object(), "missing field `maintain_order`"},
      {"PythonScan", {{"is_pure", true}}, "missing field `scan_source_type`"},
  };
  // The kind and the dumped properties identify the failing row, as these cases carry no label.
  for (const auto& c : cases) EXPECT_EQ(props_error(c.kind, c.props), c.want) << c.kind << " " << c.props.dump();
}

TEST(IrKindProperties, AByteStringTupleIsTheListOfItsBytes) {
  // The matching table row only shows that the bytes are accepted. This checks the values: byte 5
  // becomes the offset and byte 10 the length.
  auto n = read_node_bytes(
      mp(node(1, "Distinct", {{"maintain_order", true}, {"keep_strategy", "Any"}, {"slice", oj::binary({5, 10})}})));
  ASSERT_TRUE(n) << n.error().message;
  const auto& d = std::get<ir_kind::Distinct>(n->properties.value);
  ASSERT_TRUE(d.slice);
  EXPECT_EQ(d.slice->offset, 5);
  EXPECT_EQ(d.slice->len, 10u);
}

TEST(IrKindProperties, KeyRulesOfTheBufferedMode) {
  // Takes a packed map rather than a JSON-like value, because the cases depend on the exact
  // integer encoding of a key. The kind is placed before the properties.
  auto with_props = [](std::string_view kind, Pack props) {
    auto r = read_node_bytes(Pack().map(3).str("id").uint(1).str("type_id").str(kind).str("properties").raw(props.bytes()).take());
    return r ? std::string("ok") : r.error().message;
  };
  // Key 0 is `sink_type`. Key 7 lies beyond Sink's three fields and is skipped with its value, the
  // same as an unknown name.
  EXPECT_EQ(with_props("Sink", Pack().map(2).uint(0).str("s").uint(7).nil()), "ok");
  EXPECT_EQ(with_props("Sink", Pack().map(1).boolean(true).str("s")), "invalid type: boolean `true`, expected field identifier");
  // The value 0 alone does not decide: written as u16 or i8 it is refused as a key, while u64 is
  // accepted two lines down.
  EXPECT_EQ(with_props("Sink", Pack().map(1).u16(0).str("s")), "invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(with_props("Sink", Pack().map(1).i8(0).str("s")), "invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(with_props("Sink", Pack().map(1).u64(0).str("s")), "ok");
  // A nil counts as having given the field, so the second `slice` is a duplicate even though the
  // first one held no value.
  EXPECT_EQ(with_props("Union", Pack().map(2).str("slice").nil().str("slice").array(2).uint(0).uint(1)),
            "duplicate field `slice`");
  EXPECT_EQ(with_props("GroupBy", Pack().map(2).str("keys").array(0).str("keys").array(0)), "duplicate field `keys`");
  // Integer keys never name a group-by field.
  EXPECT_EQ(with_props("GroupBy", Pack().map(3).uint(0).array(1).str("a").str("maintain_order").boolean(false)
                                      .str("aggs").array(1).str("b")),
            "missing field `keys`");
  // The aggregation may come before `keys`, and the unknown key 9 between the entries does no
  // harm. With no `slice` entry the field stays empty.
  auto ok = read_node_bytes(Pack().map(3).str("id").uint(1).str("type_id").str("GroupBy").str("properties")
                                .map(4).str("aggs").array(1).str("b").str("keys").array(1).str("a").uint(9).nil()
                                .str("maintain_order").boolean(false).take());
  ASSERT_TRUE(ok) << ok.error().message;
  const auto& g = std::get<ir_kind::GroupBy>(ok->properties.value);
  EXPECT_EQ(g.aggs.aggs, StringList{"b"});
  EXPECT_FALSE(g.slice);
}

// Nodes whose "type_id" comes first are read as they come, the others after
// buffering their entries: both must read every kind alike, and a value only
// the buffered rules accept (a text of invalid UTF-8 is a list of its bytes
// there) must fail with the buffered text.
TEST(IrKindProperties, EnvelopeOrderReadsTheSame) {
  for (std::size_t k = 0; k < kIrKindCount; ++k) {
    const std::string kind(ir_kind_names()[k]);
    // Both packs hold the same three entries and differ only in whether type_id stands before or
    // after properties, so a difference in the results can only come from the order.
    Pack first, last;
    first.map(3).str("id").uint(1).str("type_id").str(kind);
    last.map(3).str("id").uint(1);
    // Unit kinds accept nil here but not an empty map, so they cannot share the branch that packs
    // a property map.
    if (ir_kind_is_unit(k)) {
      first.str("properties").nil();
      last.str("properties").nil();
    } else {
      const std::string props = mp(kind_properties(k));
      first.str("properties").raw(props);
      last.str("properties").raw(props);
    }
    last.str("type_id").str(kind);
    auto a = read_node_bytes(first.take());
    auto b = read_node_bytes(last.take());
    ASSERT_TRUE(a && b) << kind;
    EXPECT_EQ(a->properties, b->properties) << kind;
    // Equality of the two results would also hold if both were read as the same wrong kind, so the
    // index is checked on its own.
    EXPECT_EQ(a->properties.kind(), k);
  }
  // A unit kind may also leave out the properties entry altogether, not just set it to nil.
  auto unit = read_node_bytes(Pack().map(2).str("id").uint(1).str("type_id").str("RemoveOverlap").take());
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->properties.kind(), 34u);
  // The text "\xff" is not valid UTF-8. The buffered rules take it as a list holding the byte 255,
  // whose first element is then not a string. The same message must appear here although type_id
  // comes first.
  auto bytes_as_list = read_node_bytes(Pack().map(3).str("id").uint(1).str("type_id").str("DataFrameScan").str("properties")
                                           .map(2).str("n_rows").uint(1).str("schema_names").str("\xff").take());
  ASSERT_FALSE(bytes_as_list);
  EXPECT_EQ(bytes_as_list.error().message, "invalid type: integer `255`, expected a string");
}

// The group-by kinds read as they come too: the first aggregation entry wins,
// other entries are passed over, and what the one pass cannot take reads the
// buffered way with its error.
TEST(IrKindProperties, GroupByEntriesReadAlikeInEitherEnvelopeOrder) {
  // Reads one property map in both envelope orders, expects the same text and, on success, equal
  // properties. It returns the text of the first order, so each call below checks the outcome of
  // both.
  auto both = [](const std::string& props) {
    auto a = read_node_bytes(Pack().map(3).str("id").uint(1).str("type_id").str("GroupBy").str("properties").raw(props).take());
    auto b = read_node_bytes(Pack().map(3).str("id").uint(1).str("properties").raw(props).str("type_id").str("GroupBy").take());
    auto text = [](const Result<IRNodeInfo>& r) { return r ? std::string("ok") : r.error().message; };
    EXPECT_EQ(text(a), text(b));
    if (a && b) EXPECT_EQ(a->properties, b->properties);
    return text(a);
  };
  // Appends `keys` and `maintain_order` to a map whose header is already written. The caller's
  // count must include these two, so map(4) leaves room for two more entries and map(2) for none.
  auto keys = [](Pack p) { return p.str("keys").array(1).str("k").str("maintain_order").boolean(false); };
  // A repeated `aggs` is accepted, unlike a repeated `keys`, which is a duplicate field error.
  EXPECT_EQ(both(keys(Pack().map(4)).str("aggs").array(1).str("a").str("aggs").array(0).take()), "ok");
  EXPECT_EQ(both(keys(Pack().map(4)).str("apply").map(0).str("aggs").array(1).str("a").take()), "ok");
  // Neither an unknown name nor an integer key uses up the aggregation slot; the `aggs` entry
  // behind it is still found.
  EXPECT_EQ(both(keys(Pack().map(4)).str("other").array(1).nil().str("aggs").array(1).str("a").take()), "ok");
  EXPECT_EQ(both(keys(Pack().map(4)).uint(7).nil().str("aggs").array(1).str("a").take()), "ok");
  // Once an entry is recognised as the aggregation, its value must fit: a list for `aggs`, a unit
  // for `apply`. A wrong value is an error of its own and not the "no variant" text, which is for
  // maps without such an entry.
  EXPECT_EQ(both(keys(Pack().map(3)).str("aggs").str("a").take()), "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(both(keys(Pack().map(3)).str("apply").boolean(true).take()), "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(both(keys(Pack().map(2)).take()), "no variant of enum AggKind found in flattened data");
  // An absent `keys` is reported although the aggregation itself is fine.
  EXPECT_EQ(both(Pack().map(1).str("aggs").array(0).take()), "missing field `keys`");
  // Shows which entry is kept when two different kinds of aggregation are present: `aggs` comes
  // first, so the later `apply` leaves no trace in the result.
  auto first = read_node_bytes(Pack().map(3).str("id").uint(1).str("type_id").str("GroupBy").str("properties")
                                   .raw(keys(Pack().map(4)).str("aggs").array(1).str("a").str("apply").nil().take()).take());
  ASSERT_TRUE(first);
  const auto& g = std::get<ir_kind::GroupBy>(first->properties.value);
  EXPECT_EQ(g.aggs.kind, AggKind::Kind::Aggs);
  EXPECT_EQ(g.aggs.aggs, StringList{"a"});
}

TEST(IrKindProperties, ValuesLandInTheirFields) {
  // Takes a kind index, which must agree with the type named in the std::get around each call; for
  // a std::variant a mismatch throws std::bad_variant_access.
  auto read = [](std::size_t k, const oj& props) {
    auto r = read_node_bytes(mp(node(1, ir_kind_names()[k], props)));
    EXPECT_TRUE(r) << r.error().message;
    return r->properties;
  };
  // A bare string is accepted for a list of strings and becomes a list of one element.
  auto f = std::get<ir_kind::Filter>(read(4, {{"predicate", "a"}}).value);
  EXPECT_EQ(f.predicate, StringList{"a"});
  // The offset is signed and keeps -3, whereas a negative `len` is rejected in the table above.
  auto s = std::get<ir_kind::Slice>(read(18, {{"offset", -3}, {"len", 2}}).value);
  EXPECT_EQ(s.offset, -3);
  EXPECT_EQ(s.len, 2u);
  // Both trailing fields may be left out and then read as false or empty. That differs from an
  // explicit nil for `add_order_tag`, which is an error.
  auto w = std::get<ir_kind::ShuffleWrite>(read(29, {{"shuffle_number", 3}, {"partitioning", {{"partition_type", "Single"}}}}).value);
  EXPECT_FALSE(w.add_order_tag);
  EXPECT_FALSE(w.collect_samples_col);
  // The third element of a Sort slice may be nil but must be present: a two-element slice fails
  // with "expected a tuple of size 3".
  auto sort = std::get<ir_kind::Sort>(read(19, {{"sort_columns", oj::array()}, {"slice", {0, 10, nullptr}}, {"maintain_order", false}}).value);
  ASSERT_TRUE(sort.slice);
  EXPECT_FALSE(sort.slice->text);
  // The sample properties must hold `t` as the left key and the pair `5`, `i64` as tolerance, so
  // changing that fixture breaks these lines.
  auto asof = std::get<ir_kind::AsOfJoin>(read(21, kind_properties(21)).value);
  EXPECT_EQ(asof.left_on, StringList{"t"});
  EXPECT_EQ(asof.tolerance, (TextPair{"5", "i64"}));
  auto rd = std::get<ir_kind::ShuffleRead>(read(28, kind_properties(28)).value);
  EXPECT_EQ(rd.partitioning.kind, PartitioningModel::Kind::Hash);
  EXPECT_EQ(rd.partitioning.by, "k");
  // `fused_predicate` is given as nil and `slice` is not given at all; both must end up empty.
  auto j = std::get<ir_kind::Join>(read(10, {{"how", "Inner"}, {"left_on", {"a"}}, {"right_on", {"b"}}, {"nulls_equal", true},
                                             {"coalesce", "c"}, {"maintain_order", "m"}, {"validation", "v"},
                                             {"fused_predicate", nullptr}}).value);
  EXPECT_FALSE(j.fused_predicate);
  EXPECT_FALSE(j.slice);
}

}  // namespace
}  // namespace oc_observatory_models
