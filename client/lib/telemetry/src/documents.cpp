/*
 * Builds the two plan documents of a query and sends them with the query's update. Each plan is
 * read into node records, its nodes are converted to JSON objects, and a common frame adds the
 * edges and the number of roots. A plan that cannot be read or converted is logged and left out,
 * and the update is sent without it. Only a failure of the update itself reaches the caller, as
 * one line of text with its causes.
 */
#include "ostrel_zurud/telemetry/documents.hpp"

#include <set>
#include <vector>

#include "api_models/plan_value.hpp"
#include "client_core/log.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/visualization.hpp"
#include "ostrel_zurud/telemetry/conversion.hpp"

namespace ostrel_zurud::zurud_export {

namespace oom = oc_observatory_models;
namespace mr = msgpack_reader;
namespace ccp = client_core::client_control_plane;

namespace {

constexpr const char* kClientTarget = "ostrel_zurud::zurud_export::client";

template <class Node>
nlohmann::json frame(const std::vector<Node>& nodes, std::vector<nlohmann::json> objects) {
  // Edges keep repeats while the set does not: node 1 with inputs {2, 2} gives two edges but one
  // distinct input.
  std::vector<oom::Edge> edges;
  std::set<std::uint64_t> inputs;
  for (const auto& n : nodes) {
    for (auto in : n.input_ids) {
      // The edge runs from the node to its input, and the input need not be a node of the plan.
      edges.push_back({n.id, in});
      inputs.insert(in);
    }
  }
  nlohmann::json doc = nlohmann::json::object();
  oom::Edge::serialize_list(doc, edges);
  doc["nodes"] = nlohmann::json(std::move(objects));
  // Nodes less distinct inputs: a chain 1, 2, 3 has two inputs and so one root. Inputs outside the
  // plan count too, so one node with inputs 7, 8 and 9 would give 1 - 3 and wrap around; the
  // comparison keeps it at 0.
  doc["num_roots"] = nodes.size() > inputs.size() ? static_cast<std::uint64_t>(nodes.size() - inputs.size()) : 0u;
  doc["title"] = "";
  return doc;
}

}  // namespace

namespace {
// "a" with the causes "b" and "c" gives "a: b: c".
std::string with_causes(std::string out, const std::vector<std::string>& causes) {
  for (const auto& c : causes) out += ": " + c;
  return out;
}
}  // namespace

std::string DocumentError::text() const { return with_causes(message, causes); }

// Errors of kind Other bring a list of causes. The rest have at most one source, which is left out
// when it only repeats the text.
std::string alternate_text(const client_core::ClientError& e) {
  if (e.kind() == client_core::ClientError::Kind::Other) return with_causes(e.text(), e.general().causes);
  std::string out = e.text();
  if (auto s = e.source(); s && *s != out) out += ": " + *s;
  return out;
}

tl::expected<nlohmann::json, DocumentError> ir_document(std::string_view ir_plan) {
  auto nodes = mr::read_top<std::vector<oom::IrNodeDescription>>(ir_plan);
  if (!nodes) return tl::unexpected(DocumentError{"failed to parse IR plan", {nodes.error().message}});
  std::vector<nlohmann::json> objects;
  objects.reserve(nodes->size());
  for (const auto& n : *nodes) {
    auto o = convert_ir_node(n);
    // One node that does not convert gives up the whole document, so no partial plan is uploaded.
    if (!o) return tl::unexpected(DocumentError{"failed to serialize IR plan", {o.error()}});
    objects.push_back(std::move(*o));
  }
  return frame(*nodes, std::move(objects));
}

tl::expected<nlohmann::json, DocumentError> phys_document(std::string_view phys_plan) {
  auto nodes = oom::PhysicalNodeDescription::deserialize_list(phys_plan);
  if (!nodes) return tl::unexpected(DocumentError{"failed to parse physical plan", {nodes.error().message}});
  // A nil plan is valid input and no error; settle later turns this null into an absent plan.
  if (!*nodes) return nlohmann::json(nullptr);
  std::vector<nlohmann::json> objects;
  objects.reserve((*nodes)->size());
  for (const auto& n : **nodes) objects.push_back(convert_phys_node(n));
  return frame(**nodes, std::move(objects));
}

namespace {

// Gives no text in two cases: an error, which is logged with the query id, and a null document,
// which passes silently.
std::optional<std::string> settle(tl::expected<nlohmann::json, DocumentError> doc, const char* event,
                                  const client_core::Uuid& query_id) {
  if (!doc) {
    client_core::log::warn(kClientTarget, event, {{"query_id", query_id.to_string()}, {"error", doc.error().text()}});
    return std::nullopt;
  }
  if (doc->is_null()) return std::nullopt;
  return api_models::write_plan_value(*doc);
}

}  // namespace

// An asio awaitable does not run before it is awaited or spawned, so the client and the plans,
// taken by reference, must outlive the call that creates it.
asio::awaitable<tl::expected<void, std::string>> submit_plan(ccp::ControlPlaneApi& client, client_core::Uuid workspace_id,
                                                             client_core::Uuid query_id,
                                                             json_reader::DateTime timestamp,
                                                             const std::string& ir_plan,
                                                             const std::optional<std::string>& phys_plan) {
  api_models::PlanReport plan;
  plan.ir_plan = settle(ir_document(ir_plan), "failed to serialize IR plan", query_id);
  if (phys_plan) plan.phys_plan = settle(phys_document(*phys_plan), "failed to serialize physical plan", query_id);
  // Made before it is awaited (see the observer task).
  auto op = client.update_query(workspace_id, query_id, {timestamp, std::move(plan), std::nullopt, false});
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::string(kSubmitPlanFailure) + alternate_text(r.error()));
  co_return tl::expected<void, std::string>{};
}

}  // namespace ostrel_zurud::zurud_export
