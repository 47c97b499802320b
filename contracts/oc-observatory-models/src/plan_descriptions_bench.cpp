// Benchmark program for bench/plan-descriptions.py: the typed read of a
// physical plan's node list (oz_bench/harness.hpp).
#include "oc_observatory_models/observer_inputs.hpp"
#include "oz_bench/harness.hpp"

int main(int argc, char** argv) {
  return oz_bench::main(
      argc, argv, "plan_descriptions_bench",
      [](const std::string& bytes) { return oc_observatory_models::PhysicalNodeDescription::deserialize_list(bytes); },
      [](const auto& plan) -> std::optional<std::size_t> {
        if (!plan || !*plan) return std::nullopt;
        return (*plan)->size();
      });
}
