// The node objects of both plan documents, kind by kind: every field carried
// by name over a plan of every kind, the fields that change form, and the
// subtitles, as exact text.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_models/plan_value.hpp"
#include "ostrel_zurud/telemetry/documents.hpp"
#include "test_support.hpp"

namespace ostrel_zurud::zurud_export {
namespace {

using json = nlohmann::json;
using oj = nlohmann::ordered_json;

using testing::mp;

// The plans of one node per kind that the descriptions are checked against.
std::string golden(const std::string& name) {
  // A file that cannot be opened is not reported here: the text stays empty and the caller fails
  // when it parses it. Binary mode keeps the packed files free of line end translation.
  std::ifstream in(std::string(OZ_DESCRIPTIONS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The golden description of kind `type`, with `patch` merged over it.
oj props_of(const std::string& type, const oj& patch = oj::object()) {
  // Parsed at the first call and shared by the later ones. It stays unchanged because the
  // properties are copied before the patch is applied.
  static const oj plan = oj::parse(golden("ir_descriptions.json"));
  for (const auto& n : plan) {
    if (n["properties"]["type"] != type) continue;
    oj p = n["properties"];
    // Replaces whole top-level values and does not merge deeper: a patch for `dest` drops
    // everything the golden `dest` held.
    for (const auto& [k, v] : patch.items()) p[k] = v;
    return p;
  }
  // Marks the test as failed but lets it run on, with a node that has nothing but its type.
  ADD_FAILURE() << "no golden node of kind " << type;
  return {{"type", type}};
}

// The node object of a one-node IR plan, as the upload writes it.
std::string ir_node(const oj& props) {
  // An error becomes a text starting with "error: ", so a failed comparison shows the message
  // instead of reading an absent document.
  auto d = ir_document(mp(oj::array({{{"id", 1}, {"input_ids", oj::array()}, {"properties", props}}})));
  return d ? api_models::write_plan_value(d->at("nodes").at(0)) : "error: " + d.error().text();
}

// The error text of ir_node is not JSON, so a plan that fails to convert throws from this parse
// and fails the test.
json subtitle_of(const oj& props) { return json::parse(ir_node(props)).at("subtitle"); }

// The packed file and the JSON file are compared position by position, so both must list the same
// nodes in the same order.
TEST(IrNodes, EveryKindCarriesEachFieldUnderItsName) {
  auto doc = ir_document(golden("ir_descriptions.msgpack"));
  ASSERT_TRUE(doc) << doc.error().text();
  const json described = json::parse(golden("ir_descriptions.json"));
  const auto& nodes = doc->at("nodes");
  ASSERT_EQ(nodes.size(), described.size());
  // 28 kinds keep their name, and Resolver and Other make 30. A new row in the kind table needs a
  // golden node and a new number here.
  ASSERT_EQ(nodes.size(), 30u);  // one node per description kind
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    json fields = described[i]["properties"];
    const std::string type = fields["type"];
    // The type moves to `type_id` on the node and is no property there, so it must leave the
    // expected fields before they are compared.
    fields.erase("type");
    EXPECT_EQ(node["id"], described[i]["id"]);
    if (type == "Resolver" || type == "Other") {
      EXPECT_EQ(node["type_id"], "Invalid");
      // With no fields left, the key is missing altogether; it is neither null nor an empty
      // object.
      EXPECT_FALSE(node.contains("properties")) << type;
      continue;
    }
    EXPECT_EQ(node["type_id"], type);
    if (type == "Sink") {
      // The golden `dest` is one nested value while the upload has three flat fields, so this kind
      // cannot be compared field by field.
      EXPECT_EQ(node["properties"], json::parse(R"({"file_format":"parquet","location":"dest","sink_type":"File"})"));
      continue;
    }
    // The upload holds the predicate as rendered text in a list of one; the other fields of this
    // kind still compare as they are.
    if (type == "PythonScan") fields["predicate"] = {"predicate: predicate, has_residual: true"};
    if (fields.empty()) {
      EXPECT_FALSE(node.contains("properties")) << type;
    } else {
      EXPECT_EQ(node["properties"], fields) << type;
    }
  }
}

// Compares the complete text of a node, so the order of keys and the presence of nulls are checked
// as well.
TEST(IrNodes, FieldsThatChangeForm) {
  struct Case {
    const char* name;
    oj props;
    const char* node;
  };
  // Sink fields without a value are written as null, whereas a node that became Invalid has no
  // `properties` key at all.
  const Case cases[] = {
      {"memory sink", props_of("Sink", {{"dest", "Memory"}}),
       R"({"id":1,"properties":{"file_format":null,"location":null,"sink_type":"Memory"},"subtitle":null,"title":null,"type_id":"Sink"})"},
      {"callback sink", props_of("Sink", {{"dest", {{"Callback", nullptr}}}}),
       R"({"id":1,"properties":{"file_format":null,"location":null,"sink_type":"Callback"},"subtitle":null,"title":null,"type_id":"Sink"})"},
      {"file sink", props_of("Sink", {{"dest", {{"File", {{"target", "s3://b/out.csv"}, {"file_format", "csv"}}}}}}),
       R"({"id":1,"properties":{"file_format":"csv","location":"s3://b/out.csv","sink_type":"File"},"subtitle":null,"title":null,"type_id":"Sink"})"},
      {"partitioned sink",
       props_of("Sink", {{"dest", {{"Partitioned", {{"file_format", "parquet"}, {"base_path", "/data/p"}}}}}}),
       R"({"id":1,"properties":{"file_format":"parquet","location":"/data/p","sink_type":"Partitioned"},"subtitle":null,"title":null,"type_id":"Sink"})"},
      {"resolver", props_of("Resolver"), R"({"id":1,"subtitle":null,"title":null,"type_id":"Invalid"})"},
      {"unknown kind", {{"type", "AKindOfALaterVersion"}, {"x", 1}},
       R"({"id":1,"subtitle":null,"title":null,"type_id":"Invalid"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ir_node(c.props), c.node) << c.name;

  // The Python scan predicate: a list of at most one text, or null.
  struct Predicate {
    oj given;
    const char* predicate;
  };
  // The PyArrow form puts its two values into one text, and the Ostrel form passes its text on
  // unchanged. Both arrive in a list of one, while None gives null and not an empty list.
  const Predicate predicates[] = {
      {"None", "null"},
      {{{"PyArrow", {{"predicate", "(pa.field('a') > 1)"}, {"has_residual", false}}}},
       R"(["predicate: (pa.field('a') > 1), has_residual: false"])"},
      {{{"Ostrel", {{"predicate", "[(col(\"a\")) > (1)]"}}}}, R"(["[(col(\"a\")) > (1)]"])"},
  };
  for (const auto& p : predicates) {
    // The node is parsed again so that only the predicate is compared, whatever the golden node
    // holds in its other fields.
    const auto node = json::parse(ir_node(props_of("PythonScan", {{"predicate", p.given}})));
    EXPECT_EQ(api_models::write_plan_value(node["properties"]["predicate"]), p.predicate) << p.given.dump();
  }
}

TEST(IrNodes, Subtitles) {
  // A source of 32 bytes is kept whole, while one of 40 bytes is cut to its first 29 and three
  // dots, which makes 32 again.
  const std::string forty(40, 'x');
  // Byte 29 is the second byte of a two-byte character: the cut moves before it.
  const std::string cut_inside = std::string(28, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // cut_inside has 28 + 2 + 10 = 40 bytes, so it has to be cut. Keeping 29 bytes would leave half
  // a character, which is not valid UTF-8, so 28 bytes and the dots remain, 31 in all.
  struct Case {
    const char* name;
    oj props;
    json subtitle;
  };
  // In the select case four names take 25 bytes, and the fifth gives way to three dots, 30 bytes
  // in all. A first key of 30 bytes fills the subtitle alone and gets no dots. Join lists are
  // paired by position: {a, c, d} with {a, x} gives a for the equal pair, then c = x, and d has no
  // partner and is not shown. An empty name is skipped together with its separator.
  const Case cases[] = {
      {"distinct without subset", props_of("Distinct", {{"subset", nullptr}}), nullptr},
      {"distinct", props_of("Distinct", {{"subset", {"a", "b"}}}), "a, b"},
      {"filter", props_of("Filter", {{"predicate", {"a", "b"}}}), "a, b"},
      {"first key of 30 bytes alone", props_of("GroupBy", {{"keys", {std::string(30, 'k'), "b"}}}),
       std::string(30, 'k')},
      {"rolling keys", props_of("RollingGroupBy", {{"keys", {"k"}}}), "k"},
      {"dynamic group_by", props_of("DynamicGroupBy", {{"group_by", {"g", "h"}}}), "g, h"},
      {"join", props_of("Join", {{"left_on", {"a"}}, {"right_on", {"b"}}}), "a = b"},
      {"join on equal names", props_of("Join", {{"left_on", {"a"}}, {"right_on", {"a"}}}), "a"},
      {"join pairs up to the shorter list", props_of("Join", {{"left_on", {"a", "c", "d"}}, {"right_on", {"a", "x"}}}),
       "a, c = x"},
      {"iejoin", props_of("IEJoin", {{"left_on", {"t"}}, {"right_on", {"u"}}}), "t = u"},
      {"scan of 32 bytes", props_of("Scan", {{"first_source", std::string(32, 's')}}), std::string(32, 's')},
      {"scan of 40 bytes", props_of("Scan", {{"first_source", forty}}), std::string(29, 'x') + "..."},
      {"scan cut inside a character", props_of("Scan", {{"first_source", cut_inside}}), std::string(28, 'a') + "..."},
      {"scan without source", props_of("Scan", {{"first_source", nullptr}}), nullptr},
      {"scan of an empty source", props_of("Scan", {{"first_source", ""}}), nullptr},
      {"select stops when full", props_of("Select", {{"exprs", {"alpha", "beta", "gamma", "delta", "eps"}}}),
       "alpha, beta, gamma, delta, ..."},
      {"projection", props_of("SimpleProjection", {{"columns", {"", "c"}}}), "c"},
      {"sort", props_of("Sort", {{"sort_columns", {{{"expr", "a"}, {"descending", false}, {"nulls_last", true}},
                                                   {{"expr", "b"}, {"descending", true}, {"nulls_last", false}}}}}),
       "a, b"},
      {"window", props_of("Window", {{"partition_by", {"p"}}}), "p"},
      {"no subtitle for its kind", props_of("Union"), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle_of(c.props), c.subtitle) << c.name;
}

// The physical nodes are checked against a golden file of their own, then once more for their
// exact set of keys.
TEST(PhysNodes, EachNodeIsItsConvertedRecord) {
  auto doc = phys_document(golden("phys_descriptions.msgpack"));
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& nodes = doc->at("nodes");
  EXPECT_EQ(nodes, json::parse(golden("phys_nodes.json")));
  // Plain json objects are walked in sorted key order, so this list must stay alphabetical. It is
  // compared for equality: a null title or an empty list of warnings still has its key.
  const json keys = {"id", "properties", "subtitle", "title", "type_id", "warnings"};
  for (const auto& n : nodes) {
    json got = json::array();
    for (const auto& [k, v] : n.items()) got.push_back(k);
    EXPECT_EQ(got, keys) << n.dump();  // never ir_node_id
  }
}

TEST(PhysNodes, PythonScanPredicateAndKindsThatBecomeDefault) {
  // The plan gives an `ir_node_id` of 7 that the expected texts do not contain, so the helper also
  // shows that it is dropped.
  auto node = [](const oj& props) {
    auto d = phys_document(mp(oj::array({{{"id", 2}, {"input_ids", oj::array()}, {"ir_node_id", 7}, {"properties", props}}})));
    return d ? api_models::write_plan_value(d->at("nodes").at(0)) : "error: " + d.error().text();
  };
  // Expected both for Window, which has fields, and for a kind name no build knows; in either case
  // the given fields vanish.
  const std::string as_default =
      R"({"id":2,"properties":{"type":"Default"},"subtitle":null,"title":null,"type_id":"Default","warnings":[]})";
  EXPECT_EQ(node({{"type", "Window"}, {"partition_by", {"p"}}, {"exprs", oj::array()}, {"ordered_eval", true},
                  {"maintain_order", false}}),
            as_default);
  EXPECT_EQ(node({{"type", "AKindOfALaterVersion"}}), as_default);
  const auto scan = [&](const oj& predicate) {
    oj p = {{"type", "PythonScan"}, {"scan_source_type", "io"}, {"predicate", predicate}, {"schema_names", {"a"}},
            {"is_pure", true}, {"validate_schema", false}};
    return json::parse(node(p))["properties"]["predicate"];
  };
  // Here the predicate is a plain text or null, unlike in the IR upload, where the same predicate
  // is a list of texts.
  EXPECT_EQ(scan("None"), nullptr);
  EXPECT_EQ(scan({{"Ostrel", {{"predicate", "a > 1"}}}}), "a > 1");
  EXPECT_EQ(scan({{"PyArrow", {{"predicate", "p"}, {"has_residual", true}}}}), "predicate: p, has_residual: true");
}

}  // namespace
}  // namespace ostrel_zurud::zurud_export
