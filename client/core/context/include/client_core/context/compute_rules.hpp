#pragma once
// What a compute start or a manifest registration asks for, turned into one
// instance specification: either a named instance type or explicit sizes,
// never a mixture. The first rule that applies decides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_models/compute_requests.hpp"
#include "client_core/error.hpp"

namespace client_core::context {

struct ComputeSpecRequest {
  std::uint32_t cluster_size = 0;
  std::optional<std::string> instance_type;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint32_t> ram_gb;
  std::optional<std::vector<api_models::DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> big_instance_type;
  std::optional<std::uint32_t> big_instance_multiplier;
};

inline constexpr const char* kBigInstanceOnOneNode =
    "Invalid specification big instance set while cluster size is equal to 1.";
inline constexpr const char* kInstanceTypeOrSizes =
    "Invalid parameters: either all three (cpu, memory, and cpu_architectures) parameters or just the "
    "instance_type parameter must be specified.";

// A big node on a cluster of 0 or 1 nodes is refused first; then an instance
// type excludes the three sizes, and without one all three are needed. The
// big part that does not fit the chosen kind (a multiplier beside an instance
// type, a big type beside sizes) is dropped. Failures are ValueError texts.
Result<api_models::InstanceSpecsModel> instance_specs_of(ComputeSpecRequest request);

}  // namespace client_core::context
