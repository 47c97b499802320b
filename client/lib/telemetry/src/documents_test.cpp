// The plan documents as exact text: the frame (edges, roots), the node
// objects of both plans, and what an unreadable plan gives.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_models/plan_value.hpp"
#include "ostrel_zurud/telemetry/documents.hpp"
#include "test_support.hpp"

namespace ostrel_zurud::zurud_export {
namespace {

using oj = nlohmann::ordered_json;

using testing::mp;

// The default type is no known kind, so such a node converts to Invalid without properties and the
// expected texts stay short.
oj node(std::uint64_t id, std::vector<std::uint64_t> inputs, oj props = {{"type", "Unknown"}}) {
  return {{"id", id}, {"input_ids", inputs}, {"properties", props}};
}

// Gives the document or the error as text, so one comparison covers both outcomes.
std::string ir_text(const std::string& bytes) {
  auto d = ir_document(bytes);
  return d ? api_models::write_plan_value(*d) : "error: " + d.error().text();
}
std::string phys_text(const std::string& bytes) {
  auto d = phys_document(bytes);
  return d ? api_models::write_plan_value(*d) : "error: " + d.error().text();
}

TEST(PlanDocuments, FrameOfEdgesAndRoots) {
  struct Case {
    const char* name;
    oj nodes;
    // A piece that has to occur somewhere in the document, so most cases leave out the nodes.
    const char* edges_and_roots;
  };
  const Case cases[] = {
      {"empty", oj::array(), R"({"edges":[],"nodes":[],"num_roots":0,"title":""})"},
      {"chain", oj::array({node(1, {2}), node(2, {3}), node(3, {})}),
       R"("edges":[{"source":1,"target":2},{"source":2,"target":3}],)"},
      {"repeated input", oj::array({node(1, {2, 2}), node(2, {})}),
       R"("edges":[{"source":1,"target":2},{"source":1,"target":2}],)"},
      {"dangling inputs", oj::array({node(1, {7, 8, 9})}), R"("edges":[{"source":1,"target":7},)"},
  };
  for (const auto& c : cases) {
    const auto text = ir_text(mp(c.nodes));
    EXPECT_NE(text.find(c.edges_and_roots), std::string::npos) << c.name << ": " << text;
  }
  // The indices point into the table above, so its order matters. The chain has 3 nodes and 2
  // inputs, hence 1 root; the repeated input counts once, 2 - 1 = 1; the dangling case has 1 node
  // against 3 inputs.
  EXPECT_NE(ir_text(mp(cases[1].nodes)).find(R"("num_roots":1,"title":"")"), std::string::npos);
  EXPECT_NE(ir_text(mp(cases[2].nodes)).find(R"("num_roots":1,)"), std::string::npos);
  EXPECT_NE(ir_text(mp(cases[3].nodes)).find(R"("num_roots":0,)"), std::string::npos);  // never below 0
}

TEST(PlanDocuments, NodeObjectsOfBothPlans) {
  // Node 5 is not in the plan, yet its edge is written, and 1 node less 1 input leaves no root.
  const auto plan = mp(oj::array({node(4, {5})}));
  EXPECT_EQ(ir_text(plan),
            R"({"edges":[{"source":4,"target":5}],"nodes":[{"id":4,"subtitle":null,"title":null,"type_id":"Invalid"}],)"
            R"("num_roots":0,"title":""})");
  // The given `ir_node_id` does not show in the node object, which has `warnings` and `properties`
  // that the IR node above lacks.
  EXPECT_EQ(phys_text(mp(oj::array({{{"id", 4}, {"input_ids", {5}}, {"ir_node_id", 9}, {"properties", {{"type", "AKindOfALaterVersion"}}}}}))),
            R"({"edges":[{"source":4,"target":5}],"nodes":[{"id":4,"properties":{"type":"Default"},"subtitle":null,)"
            R"("title":null,"type_id":"Default","warnings":[]}],"num_roots":0,"title":""})");
}

TEST(PlanDocuments, UnreadablePlansAndTheNilPhysicalPlan) {
  EXPECT_EQ(ir_text(""), "error: failed to parse IR plan: IO error while reading marker: failed to fill whole buffer");
  // rfind from position 0 tests only how the message begins; its remaining words are left open.
  EXPECT_EQ(ir_text(mp(7)).rfind("error: failed to parse IR plan: invalid type: integer `7`", 0), 0u);
  // In MessagePack 0x91 opens a list of one element, and here the bytes end before that element.
  EXPECT_EQ(phys_text("\x91"), "error: failed to parse physical plan: IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(phys_text(mp(nullptr)), "null");
  // Bytes after a complete list are not looked at.
  EXPECT_EQ(ir_text(mp(oj::array()) + "\xc1"), R"({"edges":[],"nodes":[],"num_roots":0,"title":""})");
}

}  // namespace
}  // namespace ostrel_zurud::zurud_export
