/*
 * Checks the conversion by packing nodes as msgpack, decoding them through node_of and comparing
 * the serialized record with expected JSON. One test walks the table of kinds and fills each field
 * with a generated sample, so it follows the table as kinds are added. The others pin down single
 * rules: key order, integer limits, shuffle paths, warnings, subtitles and changed forms. The last
 * test reads golden files from testdata and compares both the decoded descriptions and the
 * converted records with stored dumps.
 */
#include "oc_observatory_models/physical_node_conversion.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/property_descriptions.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::mp;
using testing::oj;
using json = nlohmann::json;

// A value of the given form; `seed` tells fields of one kind apart.
oj sample(const std::string& form, const std::string& seed) {
  // Texts are the field's own name, so no sample path matches the shuffle rule and paths can be
  // compared unchanged.
  if (form == "text") return seed;
  if (form == "bool") return true;
  // Numbers come from the length of the name: "offset" gives 106 here and -6 as a signed value.
  // Names of equal length therefore share a value.
  if (form == "unsigned") return seed.size() + 100;
  if (form == "signed") return -static_cast<std::int64_t>(seed.size());
  if (form == "float") return 1.5;
  if (form == "slice") return oj::array({-1, 2});
  if (form == "unsigned pair") return oj::array({1, 2});
  if (form == "sort slice") return oj::array({-1, 2, "s"});
  if (form == "text pair") return oj::array({"a", "b"});
  if (form == "record SortColumnDescription") return {{"expr", seed}, {"descending", true}, {"nulls_last", false}};
  if (form == "record PredicateFileSkipDescription") return {{"no_residual_predicate", true}, {"original_len", 4}};
  if (form == "variant PythonPredicateDescription") return {{"PyArrow", {{"predicate", "p"}, {"has_residual", true}}}};
  if (form == "variant SinkDestDescription") return {{"File", {{"file_format", "f"}, {"target", "t"}}}};
  if (form == "variant FileProviderDescription") return {{"Hive", {{"extension", "parquet"}}}};
  // Has to be tested before the general list case below, which would build a list of one element;
  // two operators also show that their order is kept.
  if (form == "list<variant InequalityOperator>") return oj::array({"GtEq", "Lt"});
  // Strips the wrapper and recurses: "list<" is 5 characters and the closing bracket 1, hence size
  // - 6. For optionals it is 9 and 1, hence size - 10. So "optional<list<text>>" becomes
  // "list<text>", then "text".
  if (form.starts_with("list<")) return oj::array({sample(form.substr(5, form.size() - 6), seed)});
  if (form.starts_with("optional<")) return sample(form.substr(9, form.size() - 10), seed);
  // A form without a sample fails the test, so an addition to the table cannot go by unnoticed.
  ADD_FAILURE() << "no sample for " << form;
  return nullptr;
}

PhysicalNodeDescription node_of(const std::string& bytes) {
  mr::Reader r(bytes);
  auto d = PhysicalPropsDescription::deserialize(r);
  // A failed decode is recorded but does not stop the test; the node then keeps its default
  // properties, which is why the move below is guarded.
  EXPECT_TRUE(d) << (d ? "" : d.error().message);
  PhysicalNodeDescription n;
  // Fixed ids: 3 shows up in the expected record, while 9 is there to prove that ir_node_id stays
  // out of it.
  n.id = 3;
  n.ir_node_id = 9;
  if (d) n.properties = std::move(*d);
  return n;
}

// Every field reaches the properties field of the same name; only the forms
// that change are rendered.
TEST(PhysicalNodeConversion, CarriesEveryFieldByName) {
  const std::set<std::string> becomes_default = {"Window", "RollingFixedWindowFunction", "Other"};
  // Only these three fields should differ from the canonical JSON. Other fields whose type changes
  // still print the same for the samples used.
  const std::map<std::string, json> rendered = {
      {"PythonScan.predicate", "predicate: p, has_residual: true"},
      {"PartitionSink.file_path_provider", "parquet"},
      {"InMemoryIEJoin.inequality_operators", json::array({"GreaterThanOrEqualTo", "LessThan"})},
  };
  std::set<std::string> dropped;
  for (const auto& kind : physical_props_kinds()) {
    // The positional form: the kind's name, then its fields in table order.
    oj packed = oj::array({std::string(kind.name)});
    for (const auto& f : kind.fields) packed.push_back(sample(f.form, std::string(f.name)));
    const auto node = node_of(mp(packed));
    const json canonical = canonical_json(node.properties);
    const json out = convert_physical_node(node).serialize();
    const json& props = out["properties"];
    const std::string name(kind.name);
    if (becomes_default.count(name)) {
      EXPECT_EQ(props, json({{"type", "Default"}})) << name;
      // The type id has to follow the converted kind and not the source name.
      EXPECT_EQ(out["type_id"], "Default");
      continue;
    }
    EXPECT_EQ(props["type"], name);
    EXPECT_EQ(out["type_id"], name);
    for (const auto& f : kind.fields) {
      const std::string key(f.name);
      if (!props.contains(key)) {
        // Collected instead of failed at once. The exact comparison after the loop then catches
        // both a newly lost field and one that has started to be carried.
        dropped.insert(name + "." + key);
        continue;
      }
      auto r = rendered.find(name + "." + key);
      // The canonical JSON of the source is the expected value unless the field is listed as
      // rendered.
      EXPECT_EQ(props[key], r == rendered.end() ? canonical[key] : r->second) << name << "." << key;
    }
    // Nothing but the shuffle number is added.
    for (const auto& [key, value] : props.items())
      if (key != "type" && key != "shuffle_id") EXPECT_TRUE(canonical.contains(key)) << name << "." << key;
  }
  // The upload has no place for the scan's slice.
  EXPECT_EQ(dropped, (std::set<std::string>{"MultiScan.pre_slice"}));
}

TEST(PhysicalNodeConversion, RecordAndKeyOrder) {
  // The map form of the properties, with a quote, a newline, a control character and a four-byte
  // UTF-8 character to exercise escaping.
  auto node = node_of(mp({{"type", "Filter"}, {"predicate", "a \"q\"\n\x01 \xF0\x9F\x98\x80"}}));
  const json out = convert_physical_node(node).serialize();
  // Compared as text because the key order matters here: json objects sort their keys, so "id"
  // comes first and "warnings" last. The control character is escaped, while the emoji stays as
  // raw UTF-8.
  EXPECT_EQ(out.dump(),
            R"({"id":3,"properties":{"predicate":"a \"q\"\n\u0001 😀","type":"Filter"},"subtitle":"a \"q\"\n\u0001 😀","title":null,"type_id":"Filter","warnings":[]})");
  EXPECT_FALSE(out.contains("ir_node_id"));
  EXPECT_EQ(json::parse(out.dump()), out);

  // Packed by hand to fix the integer's width. The largest unsigned value would be lost on a
  // detour through a signed or floating type.
  node = node_of(Pack().array(3).str("WithRowIndex").str("i").u64(UINT64_MAX).take());
  EXPECT_EQ(convert_physical_node(node).serialize()["properties"]["offset"].get<std::uint64_t>(), UINT64_MAX);
  // The same check at the other end, for a signed offset.
  node = node_of(Pack().array(3).str("Slice").i64(INT64_MIN).uint(1).take());
  EXPECT_EQ(convert_physical_node(node).serialize()["properties"]["offset"].get<std::int64_t>(), INT64_MIN);
}

TEST(PhysicalNodeConversion, ShuffleRule) {
  const std::string q = "123e4567-e89b-12d3-a456-426614174000";
  // Has text both before "query=" and after the shuffle number, so the test shows that both ends
  // are cut off.
  const std::string shuffled = "s3://b/query=" + q + "/shuffle=7/part-0.parquet";
  auto info = convert_physical_node(node_of(mp(oj::array({"FileSink", shuffled, "parquet", true}))));
  EXPECT_EQ(info.serialize()["properties"],
            json({{"type", "FileSink"}, {"target", "query=" + q + "/shuffle=7"}, {"file_format", "parquet"},
                  {"maintain_order", true}, {"shuffle_id", 7}}));
  // The shortened path lands in the properties only; a file sink has no subtitle.
  EXPECT_EQ(info.subtitle, std::nullopt);
  // An ordinary path must come through untouched, with the number present as null.
  info = convert_physical_node(node_of(mp(oj::array({"FileSink", "/tmp/out.parquet", "parquet", true}))));
  EXPECT_EQ(info.serialize()["properties"]["target"], "/tmp/out.parquet");
  EXPECT_EQ(info.serialize()["properties"]["shuffle_id"], nullptr);

  // The provider variant has no payload here, which is packed as a null under its name.
  info = convert_physical_node(node_of(
      mp(oj::array({"PartitionSink", shuffled, {{"Function", nullptr}}, "csv", "s", nullptr, nullptr, false, 1, 2}))));
  EXPECT_EQ(info.serialize()["properties"]["base_path"], "query=" + q + "/shuffle=7");
  EXPECT_EQ(info.serialize()["properties"]["shuffle_id"], 7);
  EXPECT_EQ(info.serialize()["properties"]["file_path_provider"], "Function");

  oj scan = oj::array({"MultiScan", "parquet", 1, nullptr, oj::array(), nullptr, nullptr, nullptr, nullptr, nullptr,
                       false, nullptr, nullptr, nullptr});
  // With no first source there is nothing to match, and both fields are null.
  info = convert_physical_node(node_of(mp(scan)));
  EXPECT_EQ(info.serialize()["properties"]["shuffle_id"], nullptr);
  EXPECT_EQ(info.serialize()["properties"]["first_source"], nullptr);
  // Element 0 is the kind's name, so index 3 is the third field, first_source.
  scan[3] = shuffled;
  info = convert_physical_node(node_of(mp(scan)));
  EXPECT_EQ(info.serialize()["properties"]["first_source"], "query=" + q + "/shuffle=7");
  EXPECT_EQ(info.serialize()["properties"]["shuffle_id"], 7);
}

TEST(PhysicalNodeConversion, WarningsByKind) {
  // Packed positionally. The Window case gives no warnings because it is looked up as Default, and
  // Filter has no entry in the warning table.
  const struct {
    oj packed;
    json warnings;
  } cases[] = {
      {oj::array({"InMemoryJoin", "inner", {"a"}, {"b"}, false, "c", "m", "v", nullptr, nullptr}),
       json::array({{{"id", "InMemoryFallback"}}})},
      {oj::array({"EquiJoin", "inner", {"a"}, {"b"}, nullptr, false, "c", "m", "v", nullptr}),
       json::array({{{"id", "MemoryIntensive"}}})},
      {oj::array({"Filter", "x"}), json::array()},
      {oj::array({"InMemorySink"}), json::array({{{"id", "MemoryIntensive"}}})},
      {oj::array({"Multiplexer"}), json::array({{{"id", "MemoryIntensive"}}})},
      {oj::array({"InMemoryMap", "f"}), json::array({{{"id", "InMemoryFallback"}}})},
      {oj::array({"NegativeSlice", -1, 2}), json::array({{{"id", "MemoryIntensive"}}})},
      {oj::array({"MergeSorted", true}), json::array({{{"id", "MemoryIntensive"}}})},
      {oj::array({"Window", {"g"}, nullptr, {"e"}, true, true}), json::array()},
  };
  // The packed form is printed on failure, since the cases have no names.
  for (const auto& c : cases)
    EXPECT_EQ(convert_physical_node(node_of(mp(c.packed))).serialize()["warnings"], c.warnings) << c.packed.dump();
}

TEST(PhysicalNodeConversion, Subtitles) {
  // Longer than the limit for shortened subtitles: Filter cuts it to 29 characters plus "...", 32
  // in all, while the group-by index column and key keep all 40. An empty text likewise gives null
  // for Filter but "" for DynamicGroupBy. The Sort case mixes a map and an array form of its
  // columns and leaves out trailing fields.
  const std::string forty(40, 'x');
  const struct {
    oj packed;
    json subtitle;
  } cases[] = {
      {oj::array({"Filter", forty}), std::string(29, 'x') + "..."},
      {oj::array({"Filter", ""}), nullptr},
      {oj::array({"DynamicGroupBy", forty, "p", "e", "o", "s", "l", false, "c", oj::array(), nullptr}), forty},
      {oj::array({"DynamicGroupBy", "", "p", "e", "o", "s", "l", false, "c", oj::array(), nullptr}), ""},
      {oj::array({"RollingGroupBy", "idx", "p", "o", "c", nullptr, oj::array()}), "idx"},
      {oj::array({"SortedGroupBy", forty, oj::array(), nullptr}), forty},
      {oj::array({"GroupBy", 1, oj::array(), oj::array(), oj::array()}), nullptr},
      {oj::array({"GroupBy", 2, {{"k1", "k2"}, {"z"}}, oj::array(), oj::array()}), "k1, k2"},
      {oj::array({"Select", {"a", "b"}, false}), "a, b"},
      {oj::array({"InputIndependentSelect", {"a"}}), "a"},
      {oj::array({"EquiJoin", "inner", {"a", "b"}, {"a", "c"}, nullptr, false, "c", "m", "v", nullptr}), "a, b = c"},
      {oj::array({"MergeJoin", "inner", {"a"}, {"b"}, false, false, false, false, "c", "m", "v", nullptr}), "a = b"},
      {oj::array({"SemiAntiJoin", {"a"}, {"a"}, false, false}), "a"},
      {oj::array({"Reduce", {"sum(a)"}}), "sum(a)"},
      {oj::array({"SimpleProjection", {"c"}}), "c"},
      {oj::array({"Sort", {{{"expr", "s1"}}, {"s2", true}}, nullptr, false, false, nullptr}), "s1, s2"},
      {oj::array({"TopK", {"t"}, {true}, {false}, nullptr}), "t"},
      {oj::array({"FileSink", forty, "f", true}), nullptr},
      {oj::array({"CallbackSink", true, nullptr}), nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert_physical_node(node_of(mp(c.packed))).serialize()["subtitle"], c.subtitle) << c.packed.dump();
}

TEST(PhysicalNodeConversion, ChangingForms) {
  // The deduced return type makes this return a copy, which is needed because the serialized
  // record is a temporary.
  auto props = [](const oj& packed) { return convert_physical_node(node_of(mp(packed))).serialize()["properties"]; };
  // For this sink a null chunk size must stay null and not turn into 0.
  EXPECT_EQ(props(oj::array({"CallbackSink", true, nullptr}))["chunk_size"], nullptr);
  EXPECT_EQ(props(oj::array({"CallbackSink", true, 8}))["chunk_size"], 8);
  // The target is nullable, but a count of zero is still a value and must not become null.
  EXPECT_EQ(props(oj::array({"Zip", 0, "b"}))["num_inputs"], 0);
  // Index 4 is the predicate. A variant without payload is packed as its bare name, and the cases
  // below replace just that element.
  const oj scan = oj::array({"PythonScan", "io", nullptr, nullptr, "None", oj::array(), true, true, nullptr, nullptr});
  EXPECT_EQ(props(scan)["predicate"], nullptr);
  oj ostrel = scan;
  ostrel[4] = {{"Ostrel", {"col(a)"}}};
  EXPECT_EQ(props(ostrel)["predicate"], "col(a)");
  oj pyarrow = scan;
  pyarrow[4] = {{"PyArrow", {"a", false}}};
  EXPECT_EQ(props(pyarrow)["predicate"], "predicate: a, has_residual: false");

  // A default-constructed predicate is expected to be of kind None.
  PythonPredicateDescription p;
  EXPECT_EQ(render_python_predicate(p), std::nullopt);
  p.kind = PythonPredicateDescription::Kind::Ostrel;
  p.predicate = "x";
  EXPECT_EQ(render_python_predicate(p), (StringList{"x"}));
  // The text "x" is kept from the step above, so only the kind and the residual flag change.
  p.kind = PythonPredicateDescription::Kind::PyArrow;
  p.has_residual = true;
  EXPECT_EQ(render_python_predicate(p), (StringList{"predicate: x, has_residual: true"}));

  // The short names are used in the packed input and the long ones in the upload; all four
  // operators are covered, in order.
  const oj ops = oj::array({"InMemoryIEJoin", oj::array(), oj::array(), {"Lt", "LtEq", "Gt", "GtEq"}, nullptr, nullptr});
  EXPECT_EQ(props(ops)["inequality_operators"],
            json::array({"LessThan", "LessThanOrEqualTo", "GreaterThan", "GreaterThanOrEqualTo"}));
  const oj iceberg = oj::array({"PartitionSink", "/b", "Iceberg", "csv", "s", nullptr, nullptr, false, 1, 2});
  EXPECT_EQ(props(iceberg)["file_path_provider"], "Iceberg");
}

std::string testdata(const std::string& name) {
  // Opened as binary so that the msgpack bytes arrive unaltered. The path is relative, so the
  // tests depend on the working directory. A missing file records a failure and returns an empty
  // string.
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The goldens hold one node per kind of each union, packed by the Python
// generator, with the dumps it computed and the upload's node records.
TEST(DescriptionGoldens, ReadToTheirDumps) {
  auto ir = mr::read_top<std::vector<IrNodeDescription>>(testdata("ir_descriptions.msgpack"));
  // Stops the test here, because the lines below dereference the result.
  ASSERT_TRUE(ir) << ir.error().message;
  json ir_dump = json::array();
  for (const auto& n : *ir)
    ir_dump.push_back({{"id", n.id}, {"input_ids", n.input_ids}, {"properties", canonical_json(n.properties)}});
  EXPECT_EQ(ir_dump, json::parse(testdata("ir_descriptions.json")));
  // Fixes the number of nodes, so a golden pair that shrank together would still be noticed.
  ASSERT_EQ(ir->size(), 30u);

  auto phys = PhysicalNodeDescription::deserialize_list(testdata("phys_descriptions.msgpack"));
  // Two levels to check: the outer result may hold an error, and the inner one may be nil. Only
  // after both is the list reached with a double dereference.
  ASSERT_TRUE(phys && *phys) << (phys ? "nil" : phys.error().message);
  json phys_dump = json::array();
  json records = json::array();
  for (const auto& n : **phys) {
    // This dump covers the decoded description, so it includes input_ids and ir_node_id, which the
    // upload record below leaves out.
    phys_dump.push_back({{"id", n.id},
                         {"input_ids", n.input_ids},
                         {"ir_node_id", n.ir_node_id ? json(*n.ir_node_id) : json(nullptr)},
                         {"properties", canonical_json(n.properties)}});
    records.push_back(convert_physical_node(n).serialize());
  }
  EXPECT_EQ(phys_dump, json::parse(testdata("phys_descriptions.json")));
  EXPECT_EQ(records, json::parse(testdata("phys_nodes.json")));
  ASSERT_EQ((*phys)->size(), 61u);
  // Ids and kinds alone, every kind skimmed.
  auto kinds = PhysicalNodeDescription::kinds_of_list(testdata("phys_descriptions.msgpack"));
  ASSERT_TRUE(kinds && *kinds);
  ASSERT_EQ((*kinds)->size(), 61u);
  for (std::size_t i = 0; i < 61; ++i) {
    // The golden list is in kind order, so the node at position i must have kind index i.
    EXPECT_EQ((**kinds)[i], (PhysicalNodeKind{(**phys)[i].id, i}));
    // Ties the index back to a name: a value built from the index alone must report the same kind
    // as the fully decoded node.
    EXPECT_EQ(PhysicalPropsDescription::of_kind(i).kind_name(), (**phys)[i].properties.kind_name());
  }
}

}  // namespace
}  // namespace oc_observatory_models
