/*
 * Checks and completes a compute sizing record in two separate stages. Resolution rejects
 * contradictory combinations, then fills the type or sizes, the architectures, the storage and the
 * cluster size in that order, because the architecture and size steps look at what was chosen
 * before them. Its steps share one local slot, so the defaults are fetched lazily and kept for the
 * rest of the call. The conversion to an instance specification makes no request and goes by
 * presence, so a zero or an empty list counts as given.
 */
#include "client_core/context/compute_rules.hpp"

#include "client_core/context/context.hpp"
#include "contract_utils/try.hpp"

namespace client_core::context {

Result<api_models::InstanceSpecsModel> instance_specs_of(ComputeContext r) {
  // Tested before the type-or-sizes check, so its text wins when both rules are broken: cpus 4
  // with type "m5", a big type and size 1 reports the big instance.
  if (r.cluster_size.value_or(0) <= 1 && (r.big_instance_type || r.big_instance_multiplier))
    return tl::unexpected(ClientError::other(kBigInstanceOnOneNode));
  return instance_specs_from(std::move(r));
}

Result<api_models::InstanceSpecsModel> instance_specs_from(ComputeContext r) {
  if (r.instance_type) {
    if (r.cpus || r.memory || r.cpu_architectures) return tl::unexpected(ClientError::other(kInstanceTypeOrSizes));
    return api_models::InstanceSpecsModel(
        api_models::InstanceTypeSpecs{std::move(*r.instance_type), std::move(r.big_instance_type)});
  }
  if (!r.cpus || !r.memory || !r.cpu_architectures) return tl::unexpected(ClientError::other(kInstanceTypeOrSizes));
  return api_models::InstanceSpecsModel(
      api_models::ExplicitSpecs{*r.cpus, *r.memory, std::move(*r.cpu_architectures), r.big_instance_multiplier});
}

}  // namespace client_core::context

namespace client_core::context {
namespace {

namespace am = api_models;

ClientError misspecified(const char* text) { return ClientError::compute_cluster_misspecified(text); }

// The first rule that a combination breaks, if any.
std::optional<ClientError> broken_rule(const ComputeContext& g) {
  const bool sizes = g.cpus || g.memory;
  if (g.instance_type) {
    if (sizes || g.cpu_architectures)
      return misspecified("cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)");
    if (g.big_instance_type && g.big_instance_multiplier)
      return misspecified("cannot specify both `big_instance_type` AND `big_instance_multiplier`");
    if (g.big_instance_multiplier) return misspecified("cannot specify both `instance_type` AND `big_instance_multiplier`");
    return std::nullopt;
  }
  // Comes before the big-part checks, so cpus alone with a big type is reported as a broken pair.
  // From here on cpus and memory are both set or both absent, and `sizes` means both.
  if (g.cpus.has_value() != g.memory.has_value()) return misspecified("`cpus` and `memory` must be specified together");
  if (g.big_instance_type) {
    if (g.big_instance_multiplier)
      return misspecified("cannot specify both `big_instance_type` AND `big_instance_multiplier`");
    if (!sizes) return misspecified("cannot specify a `big_instance_type` while no `instance_type` is set");
    return misspecified("cannot specify both (`memory` or `cpus`) AND `big_instance_type`");
  }
  if (!sizes && g.big_instance_multiplier)
    return misspecified("cannot specify `big_instance_multiplier` without (`memory` AND `cpus`)");
  return std::nullopt;
}

Result<std::uint32_t> unsigned_default(const char* field, std::int32_t value) {
  // A plain cast would turn -5 into 4294967291; zero is let through.
  if (value < 0)
    return tl::unexpected(ClientError::other(std::string("The workspace's cluster defaults hold a negative ") + field +
                                             ": " + std::to_string(value)));
  return static_cast<std::uint32_t>(value);
}

}  // namespace

asio::awaitable<Result<ComputeContext>> resolve_compute_context_specs(
    std::shared_ptr<client_control_plane::ControlPlaneApi> client, contract_utils::Uuid workspace_id,
    ComputeContext given) {
  co_return co_await resolve_compute_context_specs(std::move(client), workspace_id, std::move(given), kModuleDefaults);
}

// The coroutine holds its arguments by value, so the lambda's references to them and to the slot
// stay valid across suspensions; r is edited in place and returned.
asio::awaitable<Result<ComputeContext>> resolve_compute_context_specs(
    std::shared_ptr<client_control_plane::ControlPlaneApi> client, contract_utils::Uuid workspace_id,
    ComputeContext r, DefaultsRule rule) {
  if (auto broken = broken_rule(r)) co_return tl::unexpected(std::move(*broken));
  ClusterDefaultsSlot slot;
  using Defaults = std::optional<am::WorkspaceClusterDefaultsModel>;
  // Every step asks through the slot: one request at most.
  auto defaults = [&]() -> asio::awaitable<Result<Defaults>> {
    auto d = co_await get_cluster_defaults(client, workspace_id, slot);
    if (!d && rule.failure_as_other) co_return tl::unexpected(ClientError::other(d.error().text()));
    co_return d;
  };

  // A lone architecture list, storage, big storage or cluster size is no specification, so such a
  // request still takes its type or sizes from the defaults.
  const bool nothing = !r.instance_type && !r.cpus && !r.memory && !r.big_instance_type && !r.big_instance_multiplier;
  if (nothing) {
    OZ_CO_TRY(d, co_await defaults());
    if (!*d)
      co_return tl::unexpected(misspecified("Compute specification not provided and no defaults available for workspace."));
    if (const auto* type = std::get_if<am::InstanceTypeSpecs>(&(*d)->instance_specs)) {
      r.instance_type = type->standard;
      if (rule.big_instance_type) r.big_instance_type = type->big;
    } else {
      const auto& specs = std::get<am::ExplicitSpecs>((*d)->instance_specs);
      r.cpus = specs.cpus;
      r.memory = specs.ram_gb;
      // Copied under either rule; `rule.big_instance_type` governs the big type alone.
      r.big_instance_multiplier = specs.multiplier;
    }
  }

  if (r.instance_type) {
    // A result with a type carries no architectures, so a list given alone is dropped once the
    // defaults supply a type.
    r.cpu_architectures.reset();
  } else if (!r.cpu_architectures || r.cpu_architectures->empty()) {
    OZ_CO_TRY(d, co_await defaults());
    // Defaults that name an instance type have no list to offer; then, as with no defaults or an
    // empty list, X86_64 is used.
    const am::ExplicitSpecs* specs = *d ? std::get_if<am::ExplicitSpecs>(&(*d)->instance_specs) : nullptr;
    if (specs && !specs->cpu_architectures.empty()) r.cpu_architectures = specs->cpu_architectures;
    else r.cpu_architectures = std::vector<am::DBCPUArchitectureModel>{am::DBCPUArchitectureModel::X86_64};
  }

  if (!r.storage && rule.storage_and_size) {
    OZ_CO_TRY(d, co_await defaults());
    if (*d && (*d)->storage) {
      OZ_CO_TRY(storage, unsigned_default("storage", *(*d)->storage));
      r.storage = *storage;
    }
  }

  if (!r.cluster_size) {
    std::optional<am::WorkspaceClusterDefaultsModel> d;
    if (rule.storage_and_size) {
      OZ_CO_TRY(read, co_await defaults());
      d = std::move(*read);
    }
    // Existing defaults decide the size even beside a big part: a default of 3 gives 3. The 2-or-1
    // fallback serves a workspace without defaults and a rule that does not read them.
    if (d) {
      OZ_CO_TRY(size, unsigned_default("cluster_size", d->cluster_size));
      r.cluster_size = *size;
    } else {
      r.cluster_size = (r.big_instance_type || r.big_instance_multiplier) ? 2u : 1u;
    }
  }
  co_return r;
}

}  // namespace client_core::context
