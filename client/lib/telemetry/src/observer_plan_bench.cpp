// Benchmark program for bench/observer-plan.py: what on_query_planned does
// with the physical plan on the host's thread, the node-kind map
// (oz_bench/harness.hpp).
#include "oz_bench/harness.hpp"
#include "ostrel_zurud/telemetry/metrics.hpp"

int main(int argc, char** argv) {
  return oz_bench::main(
      argc, argv, "observer_plan_bench",
      [](const std::string& bytes) { return ostrel_zurud::zurud_export::plan_node_kinds(bytes); },
      [](const auto& kinds) -> std::optional<std::size_t> {
        if (!kinds) return std::nullopt;
        return kinds->size();
      });
}
