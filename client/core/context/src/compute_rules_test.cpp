#include "client_core/context/compute_rules.hpp"

#include <gtest/gtest.h>

namespace {

using api_models::DBCPUArchitectureModel;
using api_models::ExplicitSpecs;
using api_models::InstanceSpecsModel;
using api_models::InstanceTypeSpecs;
using client_core::context::ComputeSpecRequest;
using client_core::context::instance_specs_of;
using client_core::context::kBigInstanceOnOneNode;
using client_core::context::kInstanceTypeOrSizes;

using Archs = std::vector<DBCPUArchitectureModel>;

struct Case {
  const char* what;
  ComputeSpecRequest request;
  std::optional<InstanceSpecsModel> specs;  // none: refused with `error`
  const char* error = nullptr;
};

TEST(ComputeRules, PrecedenceAndDroppedParts) {
  const Case cases[] = {
      {"big type on one node beats a mixed specification",
       {1, "m5", 4, std::nullopt, std::nullopt, "big", std::nullopt}, std::nullopt, kBigInstanceOnOneNode},
      {"multiplier on zero nodes", {0, "m5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2u},
       std::nullopt, kBigInstanceOnOneNode},
      {"instance type with cpus", {2, "m5", 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, kInstanceTypeOrSizes},
      {"instance type with an empty architecture list", {2, "m5", std::nullopt, std::nullopt, Archs{}, std::nullopt,
       std::nullopt}, std::nullopt, kInstanceTypeOrSizes},
      {"sizes without architectures", {2, std::nullopt, 4, 16, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, kInstanceTypeOrSizes},
      {"nothing at all", {2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, kInstanceTypeOrSizes},
      {"instance type keeps the big type, drops the multiplier", {2, "m5", std::nullopt, std::nullopt, std::nullopt,
       "m5.big", 3u}, InstanceSpecsModel(InstanceTypeSpecs{"m5", "m5.big"})},
      {"empty instance type is given", {1, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       InstanceSpecsModel(InstanceTypeSpecs{"", std::nullopt})},
      {"sizes keep the multiplier, drop the big type", {3, std::nullopt, 0, 16, Archs{DBCPUArchitectureModel::Arm64,
       DBCPUArchitectureModel::Arm64}, "big", 2u},
       InstanceSpecsModel(ExplicitSpecs{0, 16, Archs{DBCPUArchitectureModel::Arm64, DBCPUArchitectureModel::Arm64}, 2u})},
      {"sizes with an empty architecture list", {1, std::nullopt, 4, 16, Archs{}, std::nullopt, std::nullopt},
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
