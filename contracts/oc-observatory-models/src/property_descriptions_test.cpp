/*
 * Checks reading of both description unions by comparing text: each row gives MessagePack bytes
 * and either the canonical dump or the exact error message they must yield. Other tests pin the
 * kind order, field counts and positions that numeric tags and array forms depend on. The last
 * test measures how deep a description may nest inside a plan. Since error texts are compared
 * whole, a change in wording or in the order of checks shows up here.
 */
#include "oc_observatory_models/property_descriptions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/ir_node_properties.hpp"
#include "oc_observatory_models/observer_inputs.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::mp;
using testing::oj;
using json = nlohmann::json;

// The canonical dump of the record read from `bytes`, or the error text.
template <class D>
std::string outcome(const std::string& bytes) {
  // Reading through a Reader covers both passes: the direct one first, then the buffered one for
  // rows it gives up on.
  mr::Reader r(bytes);
  auto d = D::deserialize(r);
  if (!d) return d.error().message;
  return canonical_json(*d).dump();
}
std::string ir(const std::string& bytes) { return outcome<IrPropsDescription>(bytes); }
std::string phys(const std::string& bytes) { return outcome<PhysicalPropsDescription>(bytes); }
std::string ir(const oj& j) { return ir(mp(j)); }
std::string phys(const oj& j) { return phys(mp(j)); }

struct Case {
  const char* what;
  std::string bytes;
  std::string want;  // a dump, or an error text
};

// The type of `read` selects the overload of `ir` or `phys` that takes bytes.
void run(const std::vector<Case>& cases, std::string (*read)(const std::string&)) {
  // EXPECT lets the remaining rows run after a failure, and `what` tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.want) << c.what;
}

// Parsing into nlohmann::json sorts the object keys, as in the canonical dump. A row written as
// type, id thus becomes {"id":"c1","type":"Cache"}, whatever order its author chose.
std::string dump(const oj& j) { return json::parse(j.dump()).dump(); }

// These must match expected_text in the implementation, which ends the type errors for a value
// that is neither map nor array.
const std::string kIrExpected = "internally tagged enum IrPropsDescription";
const std::string kPhysExpected = "internally tagged enum PhysicalPropsDescription";

// Positions are part of the input format, since a tag may be a number. Inserting a kind in the
// middle would shift the meaning of later numbers, and the spot checks on names are there to catch
// that.
TEST(DescriptionKinds, ListsAndCounts) {
  const auto irk = ir_props_kinds();
  const auto phk = physical_props_kinds();
  // ASSERT, because the fixed indexes below would run past the end of a shorter list.
  ASSERT_EQ(irk.size(), 30u);
  ASSERT_EQ(phk.size(), 61u);
  EXPECT_EQ(irk[0].name, "Cache");
  EXPECT_EQ(irk[8].name, "Invalid");
  EXPECT_EQ(irk[28].name, "Window");
  EXPECT_EQ(irk[29].name, "Other");
  EXPECT_EQ(phk[0].name, "Default");
  EXPECT_EQ(phk[59].name, "IsSorted");
  EXPECT_EQ(phk[60].name, "Other");
  // Element counts of the array forms, in position order.
  const std::size_t ir_counts[] = {1, 2, 4, 1, 1, 4, 3, 2, 0, 10, 4, 1, 14, 1, 1,
                                   1, 1, 2, 4, 3, 11, 5, 10, 7, 2, 9, 2, 8, 5, 0};
  // A zero marks a kind without fields: here Invalid at 8 and Other at 29. The largest, 14 for
  // Scan at 12, is well within the 64 bits of the mask used by the direct read.
  for (std::size_t i = 0; i < irk.size(); ++i) EXPECT_EQ(irk[i].fields.size(), ir_counts[i]) << irk[i].name;
  const std::size_t phys_counts[] = {0, 2, 0, 3, 1, 2, 4, 10, 6, 3, 1, 5, 0, 2, 1, 11, 6, 2, 9, 11, 9,
                                     11, 5, 0, 13, 0, 2, 1, 1, 9, 0, 0, 1, 0, 0, 0, 2, 1, 1, 1, 1, 1,
                                     5, 1, 1, 2, 4, 2, 2, 1, 6, 4, 1, 9, 3, 1, 1, 2, 3, 3, 0};
  for (std::size_t i = 0; i < phk.size(); ++i) EXPECT_EQ(phk[i].fields.size(), phys_counts[i]) << phk[i].name;
  // Sends each name back through the hash lookup. `Other` is not in that table, yet it passes,
  // because a miss returns the last index.
  for (std::size_t i = 0; i < irk.size(); ++i) EXPECT_EQ(ir_props_variant(irk[i].name), i);
  for (std::size_t i = 0; i < phk.size(); ++i) EXPECT_EQ(physical_props_variant(phk[i].name), i);
  EXPECT_EQ(ir_props_variant(""), 29u);
  // Names are case-sensitive, so this one is unknown and falls to `Other`.
  EXPECT_EQ(ir_props_variant("cache"), 29u);
  // The same name is a kind of its own in one union and unknown in the other.
  EXPECT_EQ(physical_props_variant("MultiScan"), 24u);
  EXPECT_EQ(ir_props_variant("MultiScan"), 29u);
  // Like-named kinds differ between the unions.
  EXPECT_EQ(phk[11].fields[3].name, "ordered_eval");
  EXPECT_EQ(phk[11].fields[1].form, "optional<text>");
  EXPECT_EQ(irk[28].fields[3].name, "maintain_order");
  // One asof matcher serves kinds 15 and 21, whose field names share positions, but the forms
  // differ: field 0 is one text in the first and a list in the second.
  EXPECT_EQ(phk[15].fields[0].form, "text");
  EXPECT_EQ(phk[21].fields[0].form, "list<text>");
}

// The key matchers shared with the IR node properties give the positions
// of the description tables, and the field count for any other key.
TEST(DescriptionKinds, SharedMatchersAgreeWithTables) {
  // The cases below hold references into these two vectors, so both must outlive the table and
  // stay unresized.
  const auto irk = ir_props_kinds();
  const auto phk = physical_props_kinds();
  const struct {
    const DescriptionKindInfo& kind;
    std::size_t (*matcher)(std::string_view);
  } cases[] = {
      {irk[2], distinct_field},       {irk[6], hconcat_field},      {irk[7], hstack_field},
      {irk[9], join_field},           {irk[20], asof_join_field},   {irk[21], iejoin_field},
      {irk[12], scan_field},          {irk[25], python_scan_options_field}, {irk[18], sort_field},
      {irk[19], union_field},         {irk[26], unoptimized_dispatch_field}, {irk[28], window_field},
      {irk[10], cross_join_field},    {phk[15], asof_join_field},   {phk[21], asof_join_field},
      {phk[22], iejoin_field},        {phk[53], python_scan_options_field},
  };
  // Where one matcher is listed for several kinds, as asof_join_field is for three, passing here
  // also means that those tables name their fields in the same order.
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.kind.fields.size(); ++i)
      EXPECT_EQ(c.matcher(c.kind.fields[i].name), i) << c.kind.name << "." << c.kind.fields[i].name;
    // Returning the field count for an unknown key is the convention quick_key follows too: an
    // index at or past the count means "skip the value".
    EXPECT_EQ(c.matcher("nope"), c.kind.fields.size()) << c.kind.name;
    EXPECT_EQ(c.matcher(""), c.kind.fields.size()) << c.kind.name;
  }
}

TEST(DescriptionKinds, LengthTexts) {
  // The tag is not counted, so an array holding just the tag has length 0. The noun follows the
  // expected count: "1 element", but "10 elements" for Join.
  EXPECT_EQ(phys(oj::array({"Reduce"})),
            "invalid length 0, expected struct variant PhysicalPropsDescription::Reduce with 1 element");
  EXPECT_EQ(ir(oj::array({"Join", "inner"})),
            "invalid length 1, expected struct variant IrPropsDescription::Join with 10 elements");
  EXPECT_EQ(phys(oj::array({"FileSink"})),
            "invalid length 0, expected struct variant PhysicalPropsDescription::FileSink with 3 elements");
}

TEST(DescriptionKinds, DefaultIsOther) {
  // The implementation's `blank` relies on this default when it is given an index out of range.
  EXPECT_EQ(IrPropsDescription{}.kind_name(), "Other");
  EXPECT_EQ(PhysicalPropsDescription{}.kind_name(), "Other");
  EXPECT_EQ(IrPropsDescription::reject_integer(5).message,
            "invalid type: integer `5`, expected internally tagged enum IrPropsDescription");
  EXPECT_EQ(PhysicalPropsDescription::reject_integer(5).message,
            "invalid type: integer `5`, expected internally tagged enum PhysicalPropsDescription");
  // Ties reject_integer to the reader: a bare 5 on the wire must give the very text that the
  // shortcut builds.
  EXPECT_EQ(ir(mp(5)), IrPropsDescription::reject_integer(5).message);
  EXPECT_EQ(phys(mp(5)), PhysicalPropsDescription::reject_integer(5).message);
}

// The edge cases of the common reading rules, told for the IR union.
TEST(IrDescriptions, TaggedDispatch) {
  // Cache has a single field, `id` at position 0, so the same record can be spelt with the tag
  // first or last, as an array, with key 0, with tag 0 or with binary strings. The rows that use
  // this text show that the spelling leaves no trace.
  const std::string cache = dump({{"type", "Cache"}, {"id", "c1"}});
  // Tag 28 picks Window, which then lacks its 5 elements; 29 and 200 both become Other. An int8
  // zero is refused, because the marker's kind counts, not its value. Key 7 is past the one field
  // and is skipped, while a uint16 key is an error even for position 0. Too few elements name the
  // kind, but too many give only the expected count. A foreign kind drops its map entries, yet as
  // an array with 2 elements it fails.
  run({
          {"unit map", mp({{"type", "Invalid"}}), R"({"type":"Invalid"})"},
          {"unit array", mp(oj::array({"Invalid"})), R"({"type":"Invalid"})"},
          {"unit array with an element", mp(oj::array({"Invalid", 1})), "invalid length 1, expected 0 elements in sequence"},
          {"foreign kind", mp({{"type", "MultiScan"}, {"a", 1}, {"b", {1, 2}}}), R"({"type":"Other"})"},
          {"foreign kind array", mp(oj::array({"MultiScan"})), R"({"type":"Other"})"},
          {"foreign kind array with elements", mp(oj::array({"MultiScan", 1, 2})),
           "invalid length 2, expected 0 elements in sequence"},
          {"Other", mp({{"type", "Other"}}), R"({"type":"Other"})"},
          {"case differs", mp({{"type", "cache"}, {"id", "x"}}), R"({"type":"Other"})"},
          {"tag last", mp({{"id", "c1"}, {"type", "Cache"}}), cache},
          {"tag first", mp({{"type", "Cache"}, {"id", "c1"}}), cache},
          {"array form", mp(oj::array({"Cache", "c1"})), cache},
          {"positional key", Pack().map(2).str("type").str("Cache").uint(0).str("c1").take(), cache},
          {"no tag", mp({{"id", "c1"}}), "missing field `type`"},
          {"empty array", mp(oj::array()), "missing field `type`"},
          {"tag twice", Pack().map(2).str("type").str("Cache").str("type").str("Cache").take(), "duplicate field `type`"},
          {"tag 0", Pack().map(2).str("type").uint(0).str("id").str("c1").take(), cache},
          {"tag 28", Pack().array(1).uint(28).take(),
           "invalid length 0, expected struct variant IrPropsDescription::Window with 5 elements"},
          {"tag 29", Pack().array(1).uint(29).take(), R"({"type":"Other"})"},
          {"tag 200", Pack().array(1).u8(200).take(), R"({"type":"Other"})"},
          {"tag int8 0", Pack().array(1).i8(0).take(), "invalid type: integer `0`, expected variant identifier"},
          {"bin tag key and value", Pack().map(2).bin("type").bin("Cache").str("id").str("c1").take(), cache},
          {"uint16 field key", Pack().map(2).str("type").str("Cache").u16(0).str("c1").take(),
           "invalid type: integer `0`, expected field identifier"},
          {"key past the fields", Pack().map(3).str("type").str("Cache").uint(7).str("x").uint(0).str("c1").take(),
           cache},
          {"one short", mp(oj::array({"Cache"})),
           "invalid length 0, expected struct variant IrPropsDescription::Cache with 1 element"},
          {"one long", mp(oj::array({"Cache", "c1", "x"})), "invalid length 2, expected 1 element in sequence"},
          {"nil", mp(nullptr), "invalid type: unit value, expected " + kIrExpected},
          {"text", mp("abc"), "invalid type: string \"abc\", expected " + kIrExpected},
          {"ignored value cut short", Pack().map(2).str("type").str("Cache").str("zz").array(2).uint(1).take(),
           "IO error while reading marker: failed to fill whole buffer"},
          {"empty input", "", "IO error while reading marker: failed to fill whole buffer"},
      },
      ir);
}

TEST(IrDescriptions, RowAndColumnKinds) {
  // Absent and nil optional fields both dump as null, so one expectation serves both rows.
  const std::string distinct = dump(
      {{"type", "Distinct"}, {"subset", nullptr}, {"maintain_order", true}, {"keep_strategy", "k"}, {"slice", nullptr}});
  // Optional fields may be absent from a map but not from an array: Distinct with 3 of 4 elements
  // fails though `slice` may be nil. When several required fields are missing, the first in table
  // order is named. A slice offset may be negative (-5), its length may not (-2). Binary data is
  // not taken for a list or tuple. HStack given `exprs` and then key 0 is a duplicate, since both
  // mean field 0. Counts are not compared with lists: HConcat accepts 2 inputs with one schema
  // name.
  run({
          {"Cache without id", mp({{"type", "Cache"}}), "missing field `id`"},
          {"Distinct optional fields absent", mp({{"type", "Distinct"}, {"maintain_order", true}, {"keep_strategy", "k"}}),
           distinct},
          {"Distinct optional fields nil",
           mp({{"type", "Distinct"}, {"subset", nullptr}, {"slice", nullptr}, {"maintain_order", true},
               {"keep_strategy", "k"}}),
           distinct},
          {"Distinct one short", mp(oj::array({"Distinct", nullptr, true, "k"})),
           "invalid length 3, expected struct variant IrPropsDescription::Distinct with 4 elements"},
          {"Distinct full array", mp(oj::array({"Distinct", nullptr, true, "k", nullptr})), distinct},
          {"Distinct missing both", mp({{"type", "Distinct"}}), "missing field `maintain_order`"},
          {"Distinct negative offset", mp(oj::array({"Distinct", {"a"}, true, "k", {-5, 10}})),
           dump({{"type", "Distinct"}, {"subset", {"a"}}, {"maintain_order", true}, {"keep_strategy", "k"},
                 {"slice", {-5, 10}}})},
          {"slice not a sequence", mp(oj::array({"Distinct", nullptr, true, "k", 5})),
           "invalid type: integer `5`, expected a tuple of size 2"},
          {"slice short", mp(oj::array({"Distinct", nullptr, true, "k", {1}})),
           "invalid length 1, expected a tuple of size 2"},
          {"slice long", mp(oj::array({"Distinct", nullptr, true, "k", {1, 2, 3}})),
           "invalid length 3, expected 2 elements in sequence"},
          {"slice negative length", mp(oj::array({"Distinct", nullptr, true, "k", {1, -2}})),
           "invalid value: integer `-2`, expected usize"},
          // Tuples are sequences only, as lists are.
          {"slice bytes", mp(oj::array({"Distinct", nullptr, true, "k", oj::binary({5, 10})})),
           "invalid type: byte array, expected a tuple of size 2"},
          {"Filter empty list", mp({{"type", "Filter"}, {"predicate", oj::array()}}),
           R"({"predicate":[],"type":"Filter"})"},
          {"Filter one text", mp({{"type", "Filter"}, {"predicate", "a"}}),
           "invalid type: string \"a\", expected a sequence"},
          {"Filter bytes", Pack().map(2).str("type").str("Filter").str("predicate").bin("ab").take(),
           "invalid type: byte array, expected a sequence"},
          {"Filter element", mp({{"type", "Filter"}, {"predicate", {1}}}),
           "invalid type: integer `1`, expected a string"},
          {"Gather extra key", mp({{"type", "Gather"}, {"null_on_oob", false}, {"extra", 1}}),
           R"({"null_on_oob":false,"type":"Gather"})"},
          {"Gather integer flag", mp({{"type", "Gather"}, {"null_on_oob", 1}}),
           "invalid type: integer `1`, expected a boolean"},
          {"HConcat counts unchecked", mp({{"type", "HConcat"}, {"num_inputs", 2}, {"schema_names", {"a"}}, {"strict", true}}),
           R"({"num_inputs":2,"schema_names":["a"],"strict":true,"type":"HConcat"})"},
          {"HConcat missing all", mp({{"type", "HConcat"}}), "missing field `num_inputs`"},
          {"HConcat negative count", mp({{"type", "HConcat"}, {"num_inputs", -1}}),
           "invalid value: integer `-1`, expected usize"},
          {"HStack duplicate",
           Pack().map(4).str("type").str("HStack").str("exprs").array(1).str("x").str("exprs").array(1).str("y")
               .str("should_broadcast").boolean(true).take(),
           "duplicate field `exprs`"},
          {"HStack by name and position",
           Pack().map(3).str("type").str("HStack").str("exprs").array(0).uint(0).array(0).take(),
           "duplicate field `exprs`"},
          {"HStack missing both", mp({{"type", "HStack"}}), "missing field `exprs`"},
      },
      ir);
}

TEST(IrDescriptions, FurtherKinds) {
  // A sort key may be a map or an array, and missing parts take defaults: ["x", true] gives
  // descending true and nulls_last false. Elements are checked in order before the length, so a
  // text tolerance is reported although that array stops after 6 of 11 elements. The slice of Sort
  // needs three parts, and [-1, 2] fails where [-1, 2, nil] passes. The offset of Slice is an i64:
  // 9223372036854775808 is one past its maximum, while its `len` accepts the full u64 range. A
  // PythonScan predicate must be present.
  run({
          {"Window order_by absent",
           mp({{"type", "Window"}, {"partition_by", {"g"}}, {"exprs", {"e"}}, {"maintain_order", true},
               {"ordered_eval", false}}),
           R"({"exprs":["e"],"maintain_order":true,"order_by":null,"ordered_eval":false,"partition_by":["g"],"type":"Window"})"},
          {"Window sort key map",
           mp(oj::array({"Window", {"g"}, {{"expr", "x"}}, {"e"}, true, false})),
           R"({"exprs":["e"],"maintain_order":true,"order_by":{"descending":false,"expr":"x","nulls_last":false},"ordered_eval":false,"partition_by":["g"],"type":"Window"})"},
          {"Window sort key array", mp(oj::array({"Window", {"g"}, {"x", true}, {"e"}, true, false})),
           R"({"exprs":["e"],"maintain_order":true,"order_by":{"descending":true,"expr":"x","nulls_last":false},"ordered_eval":false,"partition_by":["g"],"type":"Window"})"},
          {"Window sort key scalar", mp(oj::array({"Window", {"g"}, 3, {"e"}, true, false})),
           "invalid type: integer `3`, expected struct SortColumnDescription"},
          {"AsOfJoin tolerance short",
           mp(oj::array({"AsOfJoin", {"a"}, {"b"}, nullptr, nullptr, "backward", {"5"}, nullptr, nullptr, "c", true, true})),
           "invalid length 1, expected an array of length 2"},
          {"AsOfJoin tolerance long",
           mp(oj::array({"AsOfJoin", {"a"}, {"b"}, nullptr, nullptr, "backward", {"5", "s", "x"}, nullptr, nullptr, "c",
                         true, true})),
           "invalid length 3, expected 2 elements in sequence"},
          {"AsOfJoin tolerance text", mp(oj::array({"AsOfJoin", {"a"}, {"b"}, nullptr, nullptr, "backward", "5"})),
           "invalid type: string \"5\", expected an array of length 2"},
          {"AsOfJoin tolerance bytes",
           mp(oj::array({"AsOfJoin", {"a"}, {"b"}, nullptr, nullptr, "backward", oj::binary({'5', 's'})})),
           "invalid type: byte array, expected an array of length 2"},
          {"Sort triple slice bytes",
           mp({{"type", "Sort"}, {"sort_columns", oj::array()}, {"slice", oj::binary({0, 2, 0})}}),
           "invalid type: byte array, expected a tuple of size 3"},
          {"Sort triple slice",
           mp({{"type", "Sort"}, {"sort_columns", oj::array()}, {"slice", {-1, 2, nullptr}}, {"maintain_order", false}}),
           R"({"limit":null,"maintain_order":false,"slice":[-1,2,null],"sort_columns":[],"type":"Sort"})"},
          {"Sort pair slice", mp({{"type", "Sort"}, {"sort_columns", oj::array()}, {"slice", {-1, 2}}}),
           "invalid length 2, expected a tuple of size 3"},
          {"Slice signed range", Pack().array(3).str("Slice").u64(9223372036854775808ull).uint(0).take(),
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"Slice extremes", Pack().array(3).str("Slice").i64(INT64_MIN).u64(UINT64_MAX).take(),
           R"({"len":18446744073709551615,"offset":-9223372036854775808,"type":"Slice"})"},
          {"Sink destination", mp({{"type", "Sink"}, {"dest", {{"File", {"parquet", "/x"}}}}}),
           R"({"dest":{"File":{"file_format":"parquet","target":"/x"}},"type":"Sink"})"},
          {"PythonScan predicate required",
           mp({{"type", "PythonScan"}, {"scan_source_type", "io"}, {"schema_names", oj::array()}, {"is_pure", true},
               {"validate_schema", false}}),
           "missing field `predicate`"},
          {"IEJoin operators are texts",
           mp(oj::array({"IEJoin", {"a"}, {"b"}, {"Lt"}, nullptr, nullptr})),
           R"({"inequality_operators":["Lt"],"left_on":["a"],"right_on":["b"],"slice":null,"suffix":null,"type":"IEJoin"})"},
          {"Scan predicate is a list", mp(oj::array({"Scan", "csv", 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, "a > 1"})),
           "invalid type: string \"a > 1\", expected a sequence"},
      },
      ir);
}

TEST(PhysicalDescriptions, TaggedDispatch) {
  // Filter sits at position 4 of this union and takes one text, unlike the IR kind of the same
  // name, which takes a list.
  const std::string filter = R"({"predicate":"x","type":"Filter"})";
  // Integer widths are judged differently by role: a uint16 4 works as a tag, but a uint16 0 fails
  // as a field key, where fixint, uint8 and uint64 pass. Invalid UTF-8 also depends on the place:
  // as a tag it is an unknown name and gives Other, as a text field it is a type-like error, and
  // as the whole description it is a UTF-8 error. In the last row the uint16 key would fail by
  // itself, but the missing tag is reported first, since fields are read only once the kind is
  // known.
  run({
          {"map", mp({{"type", "Filter"}, {"predicate", "x"}}), filter},
          {"array", mp(oj::array({"Filter", "x"})), filter},
          {"tag last", mp({{"predicate", "x"}, {"type", "Filter"}}), filter},
          {"unit kind", mp({{"type", "Map"}}), R"({"type":"Map"})"},
          {"unit kind drops entries", mp({{"type", "Map"}, {"predicate", {1, 2}}}), R"({"type":"Map"})"},
          {"unit kind drops float keys", Pack().map(2).str("type").str("Map").f64(1.5).uint(1).take(), R"({"type":"Map"})"},
          {"unit array", mp(oj::array({"Map"})), R"({"type":"Map"})"},
          {"unit array with element", mp(oj::array({"Map", 1})), "invalid length 1, expected 0 elements in sequence"},
          {"case differs", mp({{"type", "filter"}, {"predicate", "x"}}), R"({"type":"Other"})"},
          {"Other", mp({{"type", "Other"}}), R"({"type":"Other"})"},
          {"tag 4", Pack().array(2).uint(4).str("x").take(), filter},
          {"tag 59", Pack().array(4).uint(59).nil().nil().str("o").take(),
           R"({"descending":null,"nulls_last":null,"output_name":"o","type":"IsSorted"})"},
          {"tag 60", Pack().array(1).uint(60).take(), R"({"type":"Other"})"},
          {"tag uint16 4", Pack().array(2).u16(4).str("x").take(), filter},
          {"tag uint16 1000", Pack().array(1).u16(1000).take(), R"({"type":"Other"})"},
          {"tag int8 4", Pack().array(1).i8(4).take(), "invalid type: integer `4`, expected variant identifier"},
          {"tag -1", Pack().array(1).integer(-1).take(), "invalid type: integer `-1`, expected variant identifier"},
          {"tag nil", Pack().array(1).nil().take(), "invalid type: unit value, expected variant identifier"},
          {"tag float", Pack().array(1).f64(1.0).take(), "invalid type: floating point `1.0`, expected variant identifier"},
          {"tag map", Pack().array(1).map(0).take(), "invalid type: map, expected variant identifier"},
          {"tag ext", Pack().array(1).fixext1(1, 0).take(), "invalid type: newtype struct, expected variant identifier"},
          {"bin tag", Pack().map(5).str("type").bin("Sort").str("sort_columns").array(0).str("multithreaded")
                          .boolean(true).str("maintain_order").boolean(false).str("slice").nil().take(),
           R"({"limit":null,"maintain_order":false,"multithreaded":true,"slice":null,"sort_columns":[],"type":"Sort"})"},
          {"invalid UTF-8 tag", Pack().map(2).str("type").raw("\xa2\xff\xfe").str("predicate").str("x").take(),
           R"({"type":"Other"})"},
          {"invalid UTF-8 description", Pack().raw("\xa2\xff\xfe").take(),
           "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
          {"invalid UTF-8 text field", Pack().array(2).str("Filter").raw("\xa2\xff\xfe").take(),
           "invalid value: byte array, expected a string"},
          {"key fixint 0", Pack().map(2).str("type").str("Filter").uint(0).str("x").take(), filter},
          {"key uint64 0", Pack().map(2).str("type").str("Filter").u64(0).str("x").take(), filter},
          {"key uint8 0", Pack().map(2).str("type").str("Filter").u8(0).str("x").take(), filter},
          {"key uint16 0", Pack().map(2).str("type").str("Filter").u16(0).str("x").take(),
           "invalid type: integer `0`, expected field identifier"},
          {"key uint32 0", Pack().map(2).str("type").str("Filter").u32(0).str("x").take(),
           "invalid type: integer `0`, expected field identifier"},
          {"nil", mp(nullptr), "invalid type: unit value, expected " + kPhysExpected},
          {"reserved byte", "\xc1", "wrong msgpack marker Reserved"},
          {"reserved byte as a field", Pack().array(2).str("Filter").raw("\xc1").take(), "wrong msgpack marker Reserved"},
          {"no tag", mp({{"predicate", "x"}}), "missing field `type`"},
          {"tag twice", Pack().map(2).str("type").str("Map").bin("type").str("Map").take(), "duplicate field `type`"},
          {"missing tag before field errors", Pack().map(1).u16(0).str("x").take(), "missing field `type`"},
      },
      phys);
}

TEST(PhysicalDescriptions, Truncation) {
  // The message tells where input ran out: before a marker, inside a fixed-width number, or inside
  // a text or binary body. Ignored values are still parsed, so a cut there fails as well. The
  // literals are split after the escapes because a hex escape takes as many hex digits as follow,
  // and "F" or "a" would join it. The huge map declares 4294967295 entries, or 8589934590 value
  // slots when buffered, yet the read must simply end at the second key.
  run({
          {"inside a length", "\xdc\x00", "IO error while reading data: failed to fill whole buffer"},
          {"text body", Pack().map(1).str("type").raw("\xa5" "Fil").take(),
           "IO error while reading data: unexpected end of file"},
          {"ignored value", Pack().map(2).str("type").str("Map").str("x").raw("\xcd\x01").take(),
           "IO error while reading data: failed to fill whole buffer"},
          {"ignored body", Pack().map(2).str("type").str("Map").str("x").raw("\xc4\x05" "ab").take(),
           "IO error while reading data: unexpected end of file"},
          {"entry missing", Pack().map(2).str("type").str("Map").take(),
           "IO error while reading marker: failed to fill whole buffer"},
          {"huge declared map", Pack().map32(0xffffffff).str("type").str("Map").take(),
           "IO error while reading marker: failed to fill whole buffer"},
      },
      phys);
}

TEST(PhysicalDescriptions, SinkFilterGather) {
  // A nil counts as given, so `chunk_size` as nil and then as 4 is a duplicate. CallbackSink as an
  // array needs both elements even though `chunk_size` may be absent from a map. GatherEvery
  // accepts its map keys in either order, and a bad `n` is reported ahead of the missing `offset`.
  // Numbers are not converted: 2.5 is refused for a count and 1 for a flag.
  run({
          {"CallbackSink chunk absent", mp({{"type", "CallbackSink"}, {"maintain_order", true}}),
           R"({"chunk_size":null,"maintain_order":true,"type":"CallbackSink"})"},
          {"CallbackSink chunk", mp({{"type", "CallbackSink"}, {"maintain_order", true}, {"chunk_size", 65536}}),
           R"({"chunk_size":65536,"maintain_order":true,"type":"CallbackSink"})"},
          {"CallbackSink array", mp(oj::array({"CallbackSink", false, nullptr})),
           R"({"chunk_size":null,"maintain_order":false,"type":"CallbackSink"})"},
          {"CallbackSink short", mp(oj::array({"CallbackSink", false})),
           "invalid length 1, expected struct variant PhysicalPropsDescription::CallbackSink with 2 elements"},
          {"CallbackSink missing", mp({{"type", "CallbackSink"}, {"chunk_size", 8}}), "missing field `maintain_order`"},
          {"CallbackSink integer flag", mp({{"type", "CallbackSink"}, {"maintain_order", 1}}),
           "invalid type: integer `1`, expected a boolean"},
          {"CallbackSink nil then value",
           Pack().map(4).str("type").str("CallbackSink").str("maintain_order").boolean(true).str("chunk_size").nil()
               .str("chunk_size").uint(4).take(),
           "duplicate field `chunk_size`"},
          {"Filter no element", mp(oj::array({"Filter"})),
           "invalid length 0, expected struct variant PhysicalPropsDescription::Filter with 1 element"},
          {"Filter integer", mp({{"type", "Filter"}, {"predicate", 5}}), "invalid type: integer `5`, expected a string"},
          {"GatherEvery any order", mp({{"type", "GatherEvery"}, {"offset", 0}, {"n", 3}}),
           R"({"n":3,"offset":0,"type":"GatherEvery"})"},
          {"GatherEvery negative", mp({{"type", "GatherEvery"}, {"n", -3}}), "invalid value: integer `-3`, expected usize"},
          {"GatherEvery float", mp({{"type", "GatherEvery"}, {"n", 2.5}}),
           "invalid type: floating point `2.5`, expected usize"},
          {"GatherEvery missing both", mp({{"type", "GatherEvery"}}), "missing field `n`"},
          {"GatherEvery long", mp(oj::array({"GatherEvery", 3, 0, 7})), "invalid length 3, expected 2 elements in sequence"},
      },
      phys);
}

TEST(PhysicalDescriptions, FurtherKinds) {
  // Reduce with a bad first element and one too many reports the element, because the surplus is
  // noticed afterwards. Ewm's alpha widens an integer 1 to 1.0 and dumps negative infinity as the
  // text "-inf", JSON having no such number. InMemoryIEJoin operators may be a text or a one-entry
  // map, and both dump as the map {"Lt":null}. The slice offset of SortedGroupBy is unsigned, so
  // -1 fails here though Distinct in the IR union allows it. In MultiScan an empty array stands
  // for the file-skip record and yields its defaults, false and 0.
  run({
          {"Reduce empty", mp({{"type", "Reduce"}, {"exprs", oj::array()}}), R"({"exprs":[],"type":"Reduce"})"},
          {"Reduce two lists", mp(oj::array({"Reduce", {"a"}, {"b"}})), "invalid length 2, expected 1 element in sequence"},
          {"Reduce first wrong and long", mp(oj::array({"Reduce", 1, {"b"}})),
           "invalid type: integer `1`, expected a sequence"},
          {"Select keys in reverse", Pack().map(3).str("type").str("Select").uint(1).boolean(true).uint(0).array(0).take(),
           R"({"extend_original":true,"selectors":[],"type":"Select"})"},
          {"Select integer flag", mp(oj::array({"Select", {"a"}, 1})), "invalid type: integer `1`, expected a boolean"},
          {"Select only selectors", mp({{"type", "Select"}, {"selectors", oj::array()}}),
           "missing field `extend_original`"},
          {"ForwardFill empty", mp({{"type", "ForwardFill"}}), R"({"limit":null,"type":"ForwardFill"})"},
          {"BackwardFill max", Pack().map(2).str("type").str("BackwardFill").str("limit").u64(UINT64_MAX).take(),
           R"({"limit":18446744073709551615,"type":"BackwardFill"})"},
          {"ForwardFill negative", mp({{"type", "ForwardFill"}, {"limit", -1}}),
           "invalid value: integer `-1`, expected u64"},
          {"BackwardFill short", mp(oj::array({"BackwardFill"})),
           "invalid length 0, expected struct variant PhysicalPropsDescription::BackwardFill with 1 element"},
          {"Shift nil flag", mp({{"type", "Shift"}, {"has_fill", nullptr}}),
           "invalid type: unit value, expected a boolean"},
          {"Interpolate bytes", Pack().map(2).str("type").str("Interpolate").str("method").bin("linear").take(),
           R"({"method":"linear","type":"Interpolate"})"},
          {"Ewm integer alpha", mp(oj::array({"Ewm", "mean", 1, true, false, 0, true})),
           R"({"adjust":true,"alpha":1.0,"bias":false,"ignore_nulls":true,"min_periods":0,"type":"Ewm","variant":"mean"})"},
          {"Ewm f32 alpha", Pack().array(7).str("Ewm").str("m").f32(0.5f).boolean(true).boolean(false).uint(0)
                                .boolean(true).take(),
           R"({"adjust":true,"alpha":0.5,"bias":false,"ignore_nulls":true,"min_periods":0,"type":"Ewm","variant":"m"})"},
          {"Ewm non-finite", Pack().array(7).str("Ewm").str("m").f64(-INFINITY).boolean(true).boolean(false).uint(0)
                                 .boolean(true).take(),
           R"({"adjust":true,"alpha":"-inf","bias":false,"ignore_nulls":true,"min_periods":0,"type":"Ewm","variant":"m"})"},
          {"Ewm text alpha", mp(oj::array({"Ewm", "m", "x"})), "invalid type: string \"x\", expected f64"},
          {"TopK flags", mp(oj::array({"TopK", {"a"}, {true}, {1}, nullptr})),
           "invalid type: integer `1`, expected a boolean"},
          {"InMemoryIEJoin operators",
           mp(oj::array({"InMemoryIEJoin", {"a"}, {"b"}, {"Lt", {{"GtEq", nullptr}}}, nullptr, nullptr})),
           R"({"inequality_operators":[{"Lt":null},{"GtEq":null}],"left_on":["a"],"right_on":["b"],"slice":null,"suffix":null,"type":"InMemoryIEJoin"})"},
          {"InMemoryIEJoin operator bytes",
           Pack().array(6).str("InMemoryIEJoin").array(0).array(0).bin("Lt").nil().nil().take(),
           "invalid type: byte array, expected a sequence"},
          {"AsOfJoin key is one text", mp(oj::array({"AsOfJoin", {"a"}})), "invalid type: sequence, expected a string"},
          {"InMemoryAsOfJoin key is a list", mp(oj::array({"InMemoryAsOfJoin", "a"})),
           "invalid type: string \"a\", expected a sequence"},
          {"group-by slice unsigned", mp({{"type", "SortedGroupBy"}, {"key", "k"}, {"aggs", oj::array()}, {"slice", {-1, 2}}}),
           "invalid value: integer `-1`, expected u64"},
          {"GroupBy per input", mp(oj::array({"GroupBy", 1, {{"k"}}, {oj::array()}, {{"sum"}}})),
           R"({"aggs_per_input":[["sum"]],"fused_agg_inputs_per_input":[[]],"key_per_input":[["k"]],"num_inputs":1,"type":"GroupBy"})"},
          {"PartitionSink provider",
           mp(oj::array({"PartitionSink", "/b", {{"Hive", {"parquet"}}}, "parquet", "s", nullptr, nullptr, true, 1, 2})),
           R"({"approximate_bytes_per_file":2,"base_path":"/b","file_format":"parquet","file_path_provider":{"Hive":{"extension":"parquet"}},"include_keys":null,"maintain_order":true,"max_rows_per_file":1,"partition_key_exprs":null,"partition_strategy":"s","type":"PartitionSink"})"},
          {"MultiScan file skip", mp(oj::array({"MultiScan", "p", 1, nullptr, oj::array(), nullptr, nullptr, nullptr,
                                                nullptr, oj::array(), true, nullptr, nullptr, nullptr})),
           R"({"deletion_files_type":null,"first_source":null,"has_table_statistics":true,"hive_columns":null,"include_file_paths":null,"num_sources":1,"pre_slice":null,"predicate":null,"predicate_file_skip_applied":{"no_residual_predicate":false,"original_len":0},"projected_file_columns":[],"row_index_name":null,"row_index_offset":null,"scan_type":"p","type":"MultiScan"})"},
          {"PythonScan predicate", mp(oj::array({"PythonScan", "io", nullptr, nullptr, {{"PyArrow", {"p", true}}},
                                                 oj::array(), true, false, nullptr, nullptr})),
           R"({"explain_detail":null,"explain_name":null,"is_pure":true,"n_rows":null,"predicate":{"PyArrow":{"has_residual":true,"predicate":"p"}},"projection":null,"scan_source_type":"io","schema_names":[],"type":"PythonScan","validate_schema":false})"},
          {"IsSorted all optional", mp({{"type", "IsSorted"}, {"output_name", "o"}}),
           R"({"descending":null,"nulls_last":null,"output_name":"o","type":"IsSorted"})"},
      },
      phys);
}

TEST(PhysicalDescriptions, JoinScanSinkAndOrderingKinds) {
  // Eight values follow the tag where EquiJoin has nine fields; the missing last one could be nil
  // but cannot be left out.
  const oj equi = oj::array({"EquiJoin", "inner", {"a"}, {"b"}, nullptr, false, "c", "m", "v"});
  // A copy with a nil appended reaches nine elements and reads well, so the pair of rows differs
  // in that element alone.
  oj equi_nil = equi;
  equi_nil.push_back(nullptr);
  // All nine elements are there, so the nil at index 3, the predicate, is the sole cause of the
  // error.
  const oj python_scan = oj::array({"PythonScan", "io", nullptr, nullptr, nullptr, oj::array(), true, true, nullptr, nullptr});
  // A name known to one join kind means nothing to another: `fused_predicate` is a field of
  // EquiJoin, but InMemoryJoin skips it, even with a value of 5. Sort has 5 fields here against 4
  // in the IR union, so four elements are one short. OrderedUnion given just key 1 still lacks
  // field 0, `num_inputs`. A nil `partition_key_exprs` followed by a list is a duplicate. An unfit
  // element, such as the map given as a MultiScan predicate, is reported before the missing rest
  // of its array.
  run({
          {"EquiJoin eight elements", mp(equi),
           "invalid length 8, expected struct variant PhysicalPropsDescription::EquiJoin with 9 elements"},
          {"EquiJoin nil suffix", mp(equi_nil),
           R"({"coalesce":"c","fused_predicate":null,"how":"inner","left_on":["a"],"maintain_order":"m","nulls_equal":false,"right_on":["b"],"suffix":null,"type":"EquiJoin","validation":"v"})"},
          {"SemiAntiJoin surplus", mp(oj::array({"SemiAntiJoin", {"a"}, {"b"}, true, false, 1})),
           "invalid length 5, expected 4 elements in sequence"},
          {"InMemoryJoin drops fused_predicate",
           mp({{"type", "InMemoryJoin"}, {"how", "h"}, {"left_on", oj::array()}, {"right_on", oj::array()},
               {"nulls_equal", true}, {"coalesce", "c"}, {"maintain_order", "m"}, {"validation", "v"},
               {"fused_predicate", 5}}),
           R"({"coalesce":"c","how":"h","left_on":[],"maintain_order":"m","nulls_equal":true,"right_on":[],"slice":null,"suffix":null,"type":"InMemoryJoin","validation":"v"})"},
          {"CrossJoin flag where text", mp(oj::array({"CrossJoin", true, nullptr})),
           "invalid type: boolean `true`, expected a string"},
          {"CrossJoin empty", mp(oj::array({"CrossJoin"})),
           "invalid length 0, expected struct variant PhysicalPropsDescription::CrossJoin with 2 elements"},
          {"MergeJoin flag list", mp(oj::array({"MergeJoin", "h", oj::array(), oj::array(), false, false, {true}})),
           "invalid type: sequence, expected a boolean"},
          {"PythonScan nil predicate", mp(python_scan), "invalid type: unit value, expected string or map"},
          {"MultiScan predicate map", mp(oj::array({"MultiScan", "p", 1, nullptr, oj::array(), nullptr, nullptr,
                                                    nullptr, oj::object()})),
           "invalid type: map, expected a string"},
          {"MultiScan pre_slice length", mp(oj::array({"MultiScan", "p", 1, nullptr, oj::array(), nullptr, nullptr,
                                                       {0, -1}})),
           "invalid value: integer `-1`, expected u64"},
          {"PartitionSink nil then again",
           Pack().map(3).str("type").str("PartitionSink").str("partition_key_exprs").nil().str("partition_key_exprs")
               .array(0).take(),
           "duplicate field `partition_key_exprs`"},
          {"Sort four elements", mp(oj::array({"Sort", oj::array(), nullptr, true, true})),
           "invalid length 4, expected struct variant PhysicalPropsDescription::Sort with 5 elements"},
          {"OrderedUnion key 1 only", Pack().map(2).str("type").str("OrderedUnion").uint(1).uint(3).take(),
           "missing field `num_inputs`"},
          {"UnorderedUnion surplus", mp(oj::array({"UnorderedUnion", 1, 2})),
           "invalid length 2, expected 1 element in sequence"},
          {"WithRowIndex short", mp(oj::array({"WithRowIndex", "idx"})),
           "invalid length 1, expected struct variant PhysicalPropsDescription::WithRowIndex with 2 elements"},
      },
      phys);
}

// Nesting: the plan list and the node record count towards the budget.
TEST(IrDescriptions, DepthLimit) {
  // Builds a plan with one node that holds nothing but its properties. That is enough, as both
  // expected errors arise inside the description.
  auto plan = [](int nested) {
    Pack p;
    p.array(1).map(1).str("properties").array(2).str("Filter");
    // With `nested` at least 1, the first of these arrays is the predicate list itself; the empty
    // array below closes the chain as its innermost value.
    for (int i = 0; i < nested; ++i) p.array(1);
    p.array(0);
    std::string s = p.take();
    return s;
  };
  auto read = [](const std::string& bytes) {
    auto r = msgpack_reader::read_top<std::vector<IrNodeDescription>>(bytes);
    // An unexpected success becomes "ok", so it shows as a mismatch instead of reading an error
    // that is not there.
    return r ? std::string("ok") : r.error().message;
  };
  // Open containers: plan list, node, description, then the predicate list
  // and `nested` arrays inside it (their elements fail the text form only
  // after the depth check).
  EXPECT_EQ(read(plan(1019)), "invalid type: sequence, expected a string");
  // One more array makes 1024, the first depth refused. The same misplaced array is present here
  // too, so the text also shows that depth is checked before the element types are.
  EXPECT_EQ(read(plan(1020)), "depth limit exceeded");
}

}  // namespace
}  // namespace oc_observatory_models
