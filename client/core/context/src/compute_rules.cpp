#include "client_core/context/compute_rules.hpp"

namespace client_core::context {

Result<api_models::InstanceSpecsModel> instance_specs_of(ComputeSpecRequest r) {
  if (r.cluster_size <= 1 && (r.big_instance_type || r.big_instance_multiplier))
    return tl::unexpected(ClientError::other(kBigInstanceOnOneNode));
  if (r.instance_type) {
    if (r.cpus || r.ram_gb || r.cpu_architectures) return tl::unexpected(ClientError::other(kInstanceTypeOrSizes));
    return api_models::InstanceSpecsModel(
        api_models::InstanceTypeSpecs{std::move(*r.instance_type), std::move(r.big_instance_type)});
  }
  if (!r.cpus || !r.ram_gb || !r.cpu_architectures) return tl::unexpected(ClientError::other(kInstanceTypeOrSizes));
  return api_models::InstanceSpecsModel(
      api_models::ExplicitSpecs{*r.cpus, *r.ram_gb, std::move(*r.cpu_architectures), r.big_instance_multiplier});
}

}  // namespace client_core::context
