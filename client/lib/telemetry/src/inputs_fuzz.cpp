// The host library's bytes as the telemetry reads them: both plan documents,
// and a metrics snapshot joined with the plan read from the same bytes (or
// with every node it names). Whatever is produced must be valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api_models/plan_value.hpp"
#include "api_models/report.hpp"
#include "ostrel_zurud/telemetry/documents.hpp"
#include "ostrel_zurud/telemetry/metrics.hpp"

namespace zx = ostrel_zurud::zurud_export;

namespace {
void check_json(const std::string& text) {
  if (!nlohmann::json::accept(text)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = zx::ir_document(in)) check_json(api_models::write_plan_value(*d));
  if (auto d = zx::phys_document(in)) check_json(api_models::write_plan_value(*d));
  auto snapshot = zx::read_snapshot(in);
  if (!snapshot) return 0;
  zx::PlanNodeKinds kinds = zx::plan_node_kinds(in).value_or(zx::PlanNodeKinds{});
  for (const auto& r : *snapshot) kinds.emplace(r.phys_node_key, zx::classify(size % 2 ? "FileSink" : "MultiScan"));
  auto joined = zx::attach_plan_nodes(*snapshot, kinds);
  if (!joined) std::abort();  // every node is in the map
  check_json(api_models::query_update_body({}, std::nullopt, std::move(*joined), true));
  return 0;
}
