#pragma once
// What a compute start, a manifest registration or a resolution asks for,
// turned into one instance specification: either a named instance type or
// explicit sizes, never a mixture. The first rule that applies decides.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api_models/compute_requests.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "client_core/error.hpp"

namespace client_core::context {

// A compute context as the caller gives it (every part optional) and as it
// is resolved: either an instance type without sizes, or sizes with a
// non-empty architecture list and no instance type. The one sizing record of
// a start, a manifest registration, a resolution and `oc compute start`.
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

inline constexpr const char* kBigInstanceOnOneNode =
    "Invalid specification big instance set while cluster size is equal to 1.";
inline constexpr const char* kInstanceTypeOrSizes =
    "Invalid parameters: either all three (cpu, memory, and cpu_architectures) parameters or just the "
    "instance_type parameter must be specified.";

// A big node on a cluster of 0 or 1 nodes (an absent size counts as 0) is
// refused first; then as instance_specs_from. Failures are Other errors.
Result<api_models::InstanceSpecsModel> instance_specs_of(ComputeContext request);

// The instance specification a context names: an instance type excludes the
// three sizes, and without one all three are needed (an Other error
// otherwise). The big part that does not fit the chosen kind (a multiplier
// beside an instance type, a big type beside sizes) is dropped. A resolved
// context always passes.
Result<api_models::InstanceSpecsModel> instance_specs_from(ComputeContext context);

// What the workspace's cluster defaults may fill in besides a missing
// instance specification, and how a failed read of them is reported.
struct DefaultsRule {
  bool big_instance_type = true;    // the defaults' big type comes with their instance type
  bool storage_and_size = true;     // a missing storage or cluster size is read from them
  bool failure_as_other = true;     // a failed read is an Other error with its text, else passed on
};

// The module's rule (resolve_compute_context_specs): the defaults fill every missing part.
inline constexpr DefaultsRule kModuleDefaults{true, true, true};
// The command line's rule (oc compute start): the defaults give the instance specification alone.
inline constexpr DefaultsRule kCommandLineDefaults{false, false, false};

// Contradictions are ComputeClusterMisspecified before any request; what is
// missing comes from the workspace's cluster defaults, read at most once and
// only when needed. A negative default where an unsigned size is needed is
// refused (an Other error naming the field and the value) rather than
// wrapped around. Without the defaults a missing cluster size is 2 with a
// big part and 1 without.
asio::awaitable<Result<ComputeContext>> resolve_compute_context_specs(
    std::shared_ptr<client_control_plane::ControlPlaneApi> client, contract_utils::Uuid workspace_id,
    ComputeContext given, DefaultsRule rule);
// By the module's rule.
asio::awaitable<Result<ComputeContext>> resolve_compute_context_specs(
    std::shared_ptr<client_control_plane::ControlPlaneApi> client, contract_utils::Uuid workspace_id,
    ComputeContext given);

}  // namespace client_core::context
