#pragma once
// What a compute start or a manifest registration asks for, turned into one
// instance specification: either a named instance type or explicit sizes,
// never a mixture. The first rule that applies decides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include <asio/awaitable.hpp>

#include "api_models/compute_requests.hpp"
#include "client_core/client_control_plane/api.hpp"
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

// A compute context as the caller gives it (every part optional) and as it
// is resolved: either an instance type without sizes, or sizes with a
// non-empty architecture list and no instance type.
struct ComputeContext {
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint32_t> memory;
  std::optional<std::vector<api_models::DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> instance_type;
  std::optional<std::string> big_instance_type;
  std::optional<std::uint32_t> big_instance_multiplier;
  std::optional<std::uint32_t> storage;
  std::optional<std::uint32_t> big_instance_storage;
  std::optional<std::uint32_t> cluster_size;  // always present in a result
};

// Contradictions are ComputeClusterMisspecified before any request; what is
// missing comes from the workspace's cluster defaults, read at most once and
// only when needed. A failed read is an Other error with the read's text;
// a negative default where an unsigned size is needed is refused (ValueError
// text naming the field and the value) rather than wrapped around.
asio::awaitable<Result<ComputeContext>> resolve_compute_context_specs(
    std::shared_ptr<client_control_plane::ControlPlaneApi> client, contract_utils::Uuid workspace_id,
    ComputeContext given);

}  // namespace client_core::context
