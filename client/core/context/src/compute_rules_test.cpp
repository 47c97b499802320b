/*
 * Exercises both stages of compute sizing against a fake control plane. The conversion test walks
 * a table of requests; the resolution tests run the coroutine to its end with a chosen defaults
 * answer and count the calls to see whether the defaults were read. Two shared fixtures, one with
 * an instance type and one with explicit sizes, supply the expected numbers. The last test puts
 * the same defaults under the two front ends' rules to show where the results differ.
 */
#include "client_core/context/compute_rules.hpp"

#include <gtest/gtest.h>

#include "oz_test/fake_api.hpp"

namespace {

using api_models::DBCPUArchitectureModel;
using api_models::ExplicitSpecs;
using api_models::InstanceSpecsModel;
using api_models::InstanceTypeSpecs;
using client_core::context::ComputeContext;
using client_core::context::instance_specs_of;
using client_core::context::kBigInstanceOnOneNode;
using client_core::context::kInstanceTypeOrSizes;

using Archs = std::vector<DBCPUArchitectureModel>;

// A row without specs expects a refusal and must set `error`; a row with specs leaves it null, and
// it is not read there.
struct Case {
  const char* what;
  ComputeContext request;
  std::optional<InstanceSpecsModel> specs;  // none: refused with `error`
  const char* error = nullptr;
};

// The first row breaks both rules and so pins their order: the big part on one node is reported,
// not the mix of type and sizes. Later rows show that presence counts and not value: an empty
// type, zero cpus and an empty or repeated architecture list pass through unchanged.
TEST(ComputeRules, PrecedenceAndDroppedParts) {
  const Case cases[] = {
      {"big type on one node beats a mixed specification",
       {.cpus = 4, .instance_type = "m5", .big_instance_type = "big", .cluster_size = 1}, std::nullopt,
       kBigInstanceOnOneNode},
      {"multiplier on zero nodes", {.instance_type = "m5", .big_instance_multiplier = 2u, .cluster_size = 0},
       std::nullopt, kBigInstanceOnOneNode},
      {"instance type with cpus", {.cpus = 4, .instance_type = "m5", .cluster_size = 2}, std::nullopt,
       kInstanceTypeOrSizes},
      {"instance type with an empty architecture list",
       {.cpu_architectures = Archs{}, .instance_type = "m5", .cluster_size = 2}, std::nullopt, kInstanceTypeOrSizes},
      {"sizes without architectures", {.cpus = 4, .memory = 16, .cluster_size = 2}, std::nullopt,
       kInstanceTypeOrSizes},
      {"nothing at all", {.cluster_size = 2}, std::nullopt, kInstanceTypeOrSizes},
      {"instance type keeps the big type, drops the multiplier",
       {.instance_type = "m5", .big_instance_type = "m5.big", .big_instance_multiplier = 3u, .cluster_size = 2},
       InstanceSpecsModel(InstanceTypeSpecs{"m5", "m5.big"})},
      {"empty instance type is given", {.instance_type = "", .cluster_size = 1},
       InstanceSpecsModel(InstanceTypeSpecs{"", std::nullopt})},
      {"sizes keep the multiplier, drop the big type",
       {.cpus = 0, .memory = 16, .cpu_architectures = Archs{DBCPUArchitectureModel::Arm64, DBCPUArchitectureModel::Arm64},
        .big_instance_type = "big", .big_instance_multiplier = 2u, .cluster_size = 3},
       InstanceSpecsModel(ExplicitSpecs{0, 16, Archs{DBCPUArchitectureModel::Arm64, DBCPUArchitectureModel::Arm64}, 2u})},
      {"sizes with an empty architecture list", {.cpus = 4, .memory = 16, .cpu_architectures = Archs{}, .cluster_size = 1},
       InstanceSpecsModel(ExplicitSpecs{4, 16, Archs{}, std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = instance_specs_of(c.request);
    if (c.specs) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.specs);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace

namespace {

using client_core::ClientError;
using oz_test::FakeApi;

// Storage 100 and cluster size 3. The size differs from the built-in 1 and 2, so a test can tell
// which source was used.
std::optional<api_models::WorkspaceClusterDefaultsModel> instance_type_defaults() {
  return api_models::WorkspaceClusterDefaultsModel{InstanceTypeSpecs{"m5", "m5.big"}, 100, 3};
}
// An empty `archs` gives defaults with sizes but no architecture, the case that falls back to
// X86_64. Storage is absent here, so a resolved context has none unless the caller gave one.
std::optional<api_models::WorkspaceClusterDefaultsModel> specs_defaults(Archs archs = {DBCPUArchitectureModel::Arm64}) {
  return api_models::WorkspaceClusterDefaultsModel{ExplicitSpecs{4, 16, std::move(archs), 2u}, std::nullopt, 5};
}

// The callback holds its own copy of d and gives the same answer however often it is called. An
// empty d is a successful "no defaults", distinct from a failed read.
std::shared_ptr<FakeApi> answering(std::optional<api_models::WorkspaceClusterDefaultsModel> d) {
  auto api = std::make_shared<FakeApi>();
  api->on_get_workspace_cluster_defaults =
      [d](oz_test::Uuid) -> client_core::Result<std::optional<api_models::WorkspaceClusterDefaultsModel>> { return d; };
  return api;
}

// A status error rather than Other, so the kind shows whether the failure was rewrapped.
ClientError not_found() { return ClientError::status(404, "https://x/cluster-defaults", "gone"); }

// Takes the overload without a rule, hence the module's defaults, and returns once the coroutine
// has ended.
client_core::Result<ComputeContext> resolve(const std::shared_ptr<FakeApi>& api, ComputeContext given) {
  return oz_test::run_sync(client_core::context::resolve_compute_context_specs(api, oz_test::uuid_of(1), given));
}

// Every combination of given and absent inputs, against no defaults and
// both kinds: the result keeps its invariant and at most one read is made.
TEST(ComputeContextResolution, EveryCombinationKeepsTheInvariant) {
  const std::optional<api_models::WorkspaceClusterDefaultsModel> kinds[] = {std::nullopt, instance_type_defaults(),
                                                                          specs_defaults()};
  for (const auto& defaults : kinds) {
    // Nine optional inputs give 512 masks, so 1536 resolutions over the three kinds of defaults.
    for (unsigned mask = 0; mask < (1u << 9); ++mask) {
      // Mask 9 has bits 0 and 3 set: cpus 2 with type "c6", which is refused. Mask 3 gives cpus 2
      // and memory 8, which passes.
      auto bit = [&](unsigned i) { return (mask >> i & 1u) != 0; };
      ComputeContext g;
      if (bit(0)) g.cpus = 2;
      if (bit(1)) g.memory = 8;
      if (bit(2)) g.cpu_architectures = Archs{DBCPUArchitectureModel::Arm64};
      if (bit(3)) g.instance_type = "c6";
      if (bit(4)) g.storage = 10;
      if (bit(5)) g.big_instance_type = "c6.big";
      if (bit(6)) g.big_instance_multiplier = 3;
      if (bit(7)) g.big_instance_storage = 20;
      if (bit(8)) g.cluster_size = 4;
      SCOPED_TRACE(testing::Message() << "mask " << mask << " defaults " << defaults.has_value());
      // A fresh fake per combination keeps the count to this one resolution.
      auto api = answering(defaults);
      auto r = resolve(api, g);
      EXPECT_LE(api->count("get_workspace_cluster_defaults"), 1u);
      if (!r) {
        // The fakes answer successfully and hold no negative number, so a contradiction or a
        // missing specification is the only failure left.
        EXPECT_EQ(r.error().kind(), ClientError::Kind::ComputeClusterMisspecified);
        continue;
      }
      ASSERT_TRUE(r->cluster_size.has_value());
      EXPECT_EQ(r->big_instance_storage, g.big_instance_storage);
      // With a type, the sizes, architectures and multiplier must be gone, though a big type may
      // stay. With sizes, the big type must be gone, a multiplier may stay, and the architecture
      // list must hold something.
      if (r->instance_type) {
        EXPECT_FALSE(r->cpus || r->memory || r->cpu_architectures || r->big_instance_multiplier);
      } else {
        EXPECT_FALSE(r->big_instance_type);
        EXPECT_TRUE(r->cpus && r->memory);
        ASSERT_TRUE(r->cpu_architectures);
        EXPECT_FALSE(r->cpu_architectures->empty());
      }
      // Nothing is left to fill when a type or all three sizes come with storage and cluster size,
      // so even the single read must not happen.
      const bool complete = (g.instance_type || (g.cpus && g.memory && g.cpu_architectures)) && g.storage &&
                            g.cluster_size;
      if (complete) EXPECT_EQ(api->count("get_workspace_cluster_defaults"), 0u);
    }
  }
}

ComputeContext sizes(std::optional<std::uint32_t> cpus, std::optional<std::uint32_t> memory,
                     std::optional<Archs> architectures, std::optional<std::string> instance_type,
                     std::optional<std::string> big_instance_type, std::optional<std::uint32_t> multiplier) {
  ComputeContext c;
  c.cpus = cpus;
  c.memory = memory;
  c.cpu_architectures = std::move(architectures);
  c.instance_type = std::move(instance_type);
  c.big_instance_type = std::move(big_instance_type);
  c.big_instance_multiplier = multiplier;
  return c;
}

TEST(ComputeContextResolution, RuleTexts) {
  constexpr auto no = std::nullopt;
  struct RuleCase {
    ComputeContext given;
    const char* text;
  };
  // Some rows break several rules and so fix the order of the checks: cpus alone with a big type
  // reports the unpaired cpus and memory, and a big type with a multiplier but no sizes reports
  // those two before the missing instance type. The second row shows that an empty architecture
  // list still counts as given.
  const RuleCase cases[] = {
      {sizes(2, no, no, "c6", no, no), "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)"},
      {sizes(no, no, Archs{}, "c6", no, no), "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)"},
      {sizes(no, no, no, "c6", "big", 2u), "cannot specify both `big_instance_type` AND `big_instance_multiplier`"},
      {sizes(no, no, no, "c6", no, 2u), "cannot specify both `instance_type` AND `big_instance_multiplier`"},
      {sizes(2, no, no, no, "big", no), "`cpus` and `memory` must be specified together"},
      {sizes(no, no, no, no, "big", 2u), "cannot specify both `big_instance_type` AND `big_instance_multiplier`"},
      {sizes(no, no, no, no, "big", no), "cannot specify a `big_instance_type` while no `instance_type` is set"},
      {sizes(2, 8, no, no, "big", no), "cannot specify both (`memory` or `cpus`) AND `big_instance_type`"},
      {sizes(no, no, no, no, no, 2u), "cannot specify `big_instance_multiplier` without (`memory` AND `cpus`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // These defaults could fill a missing specification, so the refusal and the zero count
    // together show that contradictions are caught before the read.
    auto api = answering(specs_defaults());
    auto r = resolve(api, c.given);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::ComputeClusterMisspecified);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(api->count("get_workspace_cluster_defaults"), 0u);
  }
}

TEST(ComputeContextResolution, FillingFromTheDefaults) {
  // Storage stays absent because these defaults have none, and their size 5 wins over the 2 that
  // the multiplier would give without defaults.
  auto from_specs = resolve(answering(specs_defaults()), {});
  ASSERT_TRUE(from_specs.has_value());
  EXPECT_EQ(from_specs->cpus, 4u);
  EXPECT_EQ(from_specs->memory, 16u);
  EXPECT_EQ(from_specs->cpu_architectures, Archs{DBCPUArchitectureModel::Arm64});
  EXPECT_EQ(from_specs->big_instance_multiplier, 2u);
  EXPECT_EQ(from_specs->storage, std::nullopt);
  EXPECT_EQ(from_specs->cluster_size, 5u);

  auto empty_list = resolve(answering(specs_defaults({})), {});
  EXPECT_EQ(empty_list->cpu_architectures, Archs{DBCPUArchitectureModel::X86_64});

  // An architecture list alone is no specification: the defaults' "m5" is taken and the given
  // Arm64 list is dropped, since a type excludes it.
  ComputeContext arch_only;
  arch_only.cpu_architectures = Archs{DBCPUArchitectureModel::Arm64};
  auto typed = resolve(answering(instance_type_defaults()), arch_only);
  EXPECT_EQ(typed->instance_type, "m5");
  EXPECT_EQ(typed->big_instance_type, "m5.big");
  EXPECT_EQ(typed->cpu_architectures, std::nullopt);
  EXPECT_EQ(typed->storage, 100u);

  // The workspace has no defaults, so the size follows from the big part: 2 with "c6.big", 1 after
  // the reset.
  ComputeContext big;
  big.instance_type = "c6";
  big.big_instance_type = "c6.big";
  auto no_defaults = resolve(answering(std::nullopt), big);
  EXPECT_EQ(no_defaults->cluster_size, 2u);
  big.big_instance_type.reset();
  EXPECT_EQ(resolve(answering(std::nullopt), big)->cluster_size, 1u);

  // Without defaults an empty request fails, because neither a type nor cpus and memory have a
  // built-in fallback.
  auto none = resolve(answering(std::nullopt), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Compute specification not provided and no defaults available for workspace.");
}

TEST(ComputeContextResolution, FailedOrNegativeDefaults) {
  auto api = std::make_shared<FakeApi>();
  api->on_get_workspace_cluster_defaults =
      [](oz_test::Uuid) -> client_core::Result<std::optional<api_models::WorkspaceClusterDefaultsModel>> {
    return tl::unexpected(not_found());
  };
  auto failed = resolve(api, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(failed.error().text(), not_found().text());

  // The specification is filled from these defaults first, then the storage is refused; the
  // cluster size step is not reached.
  auto negative = specs_defaults();
  negative->storage = -5;
  auto r = resolve(answering(negative), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(r.error().text(), "The workspace's cluster defaults hold a negative storage: -5");
}

// The two front ends' rules over the same defaults: the command line takes
// the instance specification alone from them and hears a failed read as it
// was; the module takes every missing part and rewraps the failure.
TEST(ComputeContextResolution, EachFrontEndsDefaultsRule) {
  using client_core::context::DefaultsRule;
  using client_core::context::kCommandLineDefaults;
  using client_core::context::kModuleDefaults;
  auto run = [](std::shared_ptr<FakeApi> api, ComputeContext given, DefaultsRule rule) {
    return oz_test::run_sync(client_core::context::resolve_compute_context_specs(api, oz_test::uuid_of(1), given, rule));
  };
  auto cli = run(answering(instance_type_defaults()), {}, kCommandLineDefaults);
  ASSERT_TRUE(cli.has_value()) << cli.error().text();
  EXPECT_EQ(cli->instance_type, "m5");
  EXPECT_EQ(cli->big_instance_type, std::nullopt);
  EXPECT_EQ(cli->storage, std::nullopt);
  // The big type was not copied, so no big part remains and the size is 1, not the defaults' 3 or
  // the 2 of a context with a big part.
  EXPECT_EQ(cli->cluster_size, 1u);
  auto module = run(answering(instance_type_defaults()), {}, kModuleDefaults);
  EXPECT_EQ(module->big_instance_type, "m5.big");
  EXPECT_EQ(module->storage, 100u);
  EXPECT_EQ(module->cluster_size, 3u);

  // A given type needs no architectures and the command line's rule reads no storage or size, so
  // the fake is not asked at all.
  ComputeContext sized;
  sized.instance_type = "c6";
  auto api = answering(instance_type_defaults());
  EXPECT_EQ(run(api, sized, kCommandLineDefaults)->cluster_size, 1u);
  EXPECT_EQ(api->count("get_workspace_cluster_defaults"), 0u);

  auto failing = std::make_shared<FakeApi>();
  failing->on_get_workspace_cluster_defaults =
      [](oz_test::Uuid) -> client_core::Result<std::optional<api_models::WorkspaceClusterDefaultsModel>> {
    return tl::unexpected(not_found());
  };
  // The same failing fake serves both rules: the first keeps the StatusError kind, the second
  // turns it into Other.
  auto passed_on = run(failing, {}, kCommandLineDefaults);
  ASSERT_FALSE(passed_on.has_value());
  EXPECT_EQ(passed_on.error().kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(run(failing, {}, kModuleDefaults).error().kind(), ClientError::Kind::Other);
}

}  // namespace
