/*
 * Checks read_manifest against exact messages and decoded values. Both tests derive their inputs
 * from kManifest, a complete record, changing a key or dropping some and then rendering the result
 * as an object or an array. The messages cover refusals and limits, and the values cover what
 * optional fields and the env_vars map hold afterwards.
 */
#include "api_models/manifest.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// Values are raw JSON text, and the pairs stand in the order that the array form needs.
const Obj kManifest{{"id", q(kId)},
                    {"workspace_id", q(kId2)},
                    {"name", q("nightly")},
                    {"instance_type", "null"},
                    {"cpu_architectures", "null"},
                    {"big_instance_type", "null"},
                    {"req_ram_gb", "null"},
                    {"req_cpu_cores", "null"},
                    {"req_storage", "null"},
                    {"req_big_instance_multiplier", "null"},
                    {"req_big_instance_storage", "null"},
                    {"cluster_size", "2"},
                    {"mode", q("proxy")},
                    {"idle_timeout_mins", "null"},
                    {"ostrel_version", q("1.2.3")},
                    {"python_version", q("3.11.4")},
                    {"log_level", q("Info")},
                    {"requirements_txt", "null"},
                    {"env_vars", R"({"A":"1"})"},
                    {"live_cluster_id", "null"}};

// Drops the 11 keys that are null above, leaving the 9 that are required.
Obj required_only() {
  Obj o = kManifest;
  for (auto k : {"instance_type", "cpu_architectures", "big_instance_type", "req_ram_gb", "req_cpu_cores", "req_storage",
                 "req_big_instance_multiplier", "req_big_instance_storage", "idle_timeout_mins", "requirements_txt",
                 "live_cluster_id"})
    o = o.without(k);
  return o;
}

TEST(ManifestModel, Messages) {
  // env_vars may be empty but neither absent nor null, and its values must be strings, so the
  // number 1 is refused. idle_timeout_mins is signed: -5 passes, while 2147483648 exceeds the i32
  // maximum by one. python_version is a plain string, unlike ostrel_version, whose text is parsed.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kManifest.str(), "ok"},
      {required_only().str(), "ok"},
      {kManifest.with("env_vars", "{}").str(), "ok"},
      {kManifest.without("env_vars").str(), "missing field `env_vars`"},
      {kManifest.with("env_vars", "null").str(), "invalid type: null, expected a map"},
      {kManifest.with("env_vars", R"({"A":1})").str(), "invalid type: integer `1`, expected a string"},
      {kManifest.with("cpu_architectures", "[]").str(), "ok"},
      {kManifest.with("cluster_size", "4294967295").str(), "ok"},
      {kManifest.with("cluster_size", "-1").str(), "invalid value: integer `-1`, expected u32"},
      {kManifest.with("idle_timeout_mins", "-5").str(), "ok"},
      {kManifest.with("idle_timeout_mins", "2147483648").str(), "invalid value: integer `2147483648`, expected i32"},
      {kManifest.with("live_cluster_id", q("x")).str(), "UUID parsing failed: invalid character: found `x` at 1"},
      {kManifest.with("ostrel_version", q("a.b.c")).str(), "Invalid major version number"},
      {kManifest.with("python_version", R"({"major":3,"minor":11,"patch":4})").str(),
       "invalid type: map, expected a string"},
      {required_only().without("id").without("env_vars").str(), "missing field `id`"},
      {kManifest.array(), "ok"},
      {kManifest.array(1), "invalid length 19, expected struct ManifestModel with 20 elements"},
      {"null", "invalid type: null, expected struct ManifestModel"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_manifest), c.expected) << c.text;
}

TEST(ManifestModel, Values) {
  EXPECT_TRUE(same_in_both_forms(kManifest, read_manifest));
  // Fills three optional fields, one of them with a negative number, so the comparison does not
  // rest on nulls alone.
  EXPECT_TRUE(same_in_both_forms(kManifest.with("cpu_architectures", R"(["X86_64"])").with("live_cluster_id", q(kId)).with("req_storage", "-3"), read_manifest));
  auto m = json_reader::decode(kManifest.with("env_vars", R"({"A":"1","B":"2","A":"3"})").str(), read_manifest);
  ASSERT_TRUE(m);
  // A repeated key in env_vars is no error, unlike a repeated record field: the last value wins,
  // so A ends up as 3.
  EXPECT_EQ(m->env_vars, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));
  EXPECT_EQ(m->mode, DBClusterModeModel::Proxy);
  EXPECT_EQ(m->python_version, "3.11.4");
  EXPECT_FALSE(m->cpu_architectures || m->live_cluster_id || m->instance_type);

  // Absent keys leave their optionals empty, just as the nulls did above.
  auto bare = json_reader::decode(required_only().str(), read_manifest);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->req_ram_gb || bare->requirements_txt || bare->idle_timeout_mins);

  auto empty = json_reader::decode(kManifest.with("cpu_architectures", "[]").array(), read_manifest);
  // The list must be present before it can be tested for being empty; null would have left no list
  // at all.
  ASSERT_TRUE(empty && empty->cpu_architectures);
  EXPECT_TRUE(empty->cpu_architectures->empty());
  EXPECT_EQ(empty->env_vars.at("A"), "1");
}

}  // namespace
}  // namespace api_models
