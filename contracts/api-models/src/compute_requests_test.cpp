/*
 * Pins the exact error messages of the spec and defaults readers and the exact bytes of the
 * request bodies. Reading is tested with tables of input and expected message, where "ok" stands
 * for success, and then by comparing decoded values. Writing is tested against complete JSON
 * texts, so a changed member order, a dropped null or different escaping makes a test fail. The
 * body tests build on `sample_start`, which leaves the optional members unset.
 */
#include "api_models/compute_requests.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// The rows probe the borders of the reader. 4294967295 is the largest u32 and passes, while one
// more is an invalid value; 4.0 is refused as a floating point number although it is whole. An
// unknown field such as `extra` is skipped with its nested value, but a repeated `cpus` is an
// error. In the array form, four elements pass and a fifth gives "trailing characters". Tags are
// case-sensitive, so `Specs` is an unknown variant.
TEST(InstanceSpecsModel, ReadMessages) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"specs":{"cpus":4,"ram_gb":16}})", "ok"},
      {R"({"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":null}})", "invalid type: null, expected a sequence"},
      {R"({"instance_type":{"standard":"m"}})", "ok"},
      {R"({"instance_type":{"standard":"m","big":null}})", "ok"},
      {R"({"instance_type":{"big":"b"}})", "missing field `standard`"},
      {R"({"specs":{"ram_gb":1}})", "missing field `cpus`"},
      {R"({"specs":{"cpus":1}})", "missing field `ram_gb`"},
      {R"({"specs":{"cpus":1,"cpus":2,"ram_gb":1}})", "duplicate field `cpus`"},
      {R"({"specs":{"cpus":1,"ram_gb":1,"extra":[1,{}]}})", "ok"},
      {R"("specs")", "invalid type: unit variant, expected struct variant"},
      {R"("instance_type")", "invalid type: unit variant, expected struct variant"},
      {R"("other")", "unknown variant `other`, expected `instance_type` or `specs`"},
      {R"({"Specs":{}})", "unknown variant `Specs`, expected `instance_type` or `specs`"},
      {"null", "expected value"},
      {"", "EOF while parsing a value"},
      {"{}", "expected value"},
      {R"({"instance_type":{"standard":"m"},"specs":{"cpus":1,"ram_gb":1}})", "expected value"},
      {R"({"instance_type":{"standard":"m"})", "EOF while parsing an object"},
      {R"({"specs":5})", "invalid type: integer `5`, expected struct variant InstanceSpecsModel::Specs"},
      {R"({"instance_type":null})", "invalid type: null, expected struct variant InstanceSpecsModel::InstanceType"},
      {R"({"specs":{"cpus":4294967295,"ram_gb":1}})", "ok"},
      {R"({"specs":{"cpus":4294967296,"ram_gb":1}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"specs":{"cpus":-1,"ram_gb":1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"specs":{"cpus":4.0,"ram_gb":1}})", "invalid type: floating point `4.0`, expected u32"},
      {R"({"specs":[4,16,["Arm64"],null]})", "ok"},
      {R"({"specs":[4,16]})", "invalid length 3, expected struct variant InstanceSpecsModel::Specs with 4 elements"},
      {R"({"specs":[4,16,[],null,1]})", "trailing characters"},
      {R"({"instance_type":["m"]})",
       "invalid length 1, expected struct variant InstanceSpecsModel::InstanceType with 2 elements"},
  };
  // Streaming the input names the failing row, which the loop alone would not show.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_instance_specs), c.expected) << c.text;
}

// Complements the message table, which shows that an input is accepted but not what it is read as.
TEST(InstanceSpecsModel, ReadValues) {
  auto s = json_reader::decode(R"({"specs":{"cpus":4,"ram_gb":16}})", read_instance_specs);
  ASSERT_TRUE(s);
  // The input has neither `cpu_architectures` nor `multiplier`: the first gets its default of
  // X86_64, the second stays empty.
  EXPECT_EQ(*s, InstanceSpecsModel(ExplicitSpecs{4, 16, {DBCPUArchitectureModel::X86_64}, std::nullopt}));
  auto empty = json_reader::decode(R"({"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":[]}})", read_instance_specs);
  ASSERT_TRUE(empty);
  // An explicit empty list must not be replaced by the default.
  EXPECT_TRUE(std::get<ExplicitSpecs>(*empty).cpu_architectures.empty());
  auto arr = json_reader::decode(R"({"specs":[4,16,["Arm64"],null]})", read_instance_specs);
  ASSERT_TRUE(arr);
  // In the array form the elements land by position: cpus 4, ram_gb 16, the architecture list,
  // then a null multiplier.
  EXPECT_EQ(*arr, InstanceSpecsModel(ExplicitSpecs{4, 16, {DBCPUArchitectureModel::Arm64}, std::nullopt}));
  auto t = json_reader::decode(R"({"instance_type":{"standard":"m","big":null}})", read_instance_specs);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, InstanceSpecsModel(InstanceTypeSpecs{"m", std::nullopt}));
}

// Writes defaults to JSON, reads them back and compares the members, so reader and writer are
// checked against each other as well as against the fixed text.
TEST(WorkspaceClusterDefaultsModel, ReadAndWrite) {
  // Two architectures in non-alphabetical order of their enumerators and a negative storage show
  // that the list is kept as given and that -1 survives both directions.
  WorkspaceClusterDefaultsModel d{ExplicitSpecs{2, 8, {DBCPUArchitectureModel::Arm64, DBCPUArchitectureModel::X86_64}, 3},
                                  -1, 2};
  const std::string body = to_json(d);
  EXPECT_EQ(body,
            R"({"instance_specs":{"specs":{"cpus":2,"ram_gb":8,"cpu_architectures":["Arm64","X86_64"],"multiplier":3}},)"
            R"("storage":-1,"cluster_size":2})");
  // `ASSERT_TRUE` ends the test on a failed decode, before the lines below dereference the result.
  auto back = json_reader::decode(body, read_workspace_cluster_defaults);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instance_specs, d.instance_specs);
  EXPECT_EQ(back->storage, -1);
  EXPECT_EQ(back->cluster_size, 2);

  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"cluster_size":1})", "missing field `instance_specs`"},
      {R"({"instance_specs":{"instance_type":{"standard":"m"}}})", "missing field `cluster_size`"},
      {R"([{"instance_type":{"standard":"m"}},null,1])", "ok"},
      {R"([{"instance_type":{"standard":"m"}},null])",
       "invalid length 2, expected struct WorkspaceClusterDefaultsModel with 3 elements"},
      {R"({"instance_specs":{"instance_type":{"standard":"m"}},"cluster_size":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"1", "invalid type: integer `1`, expected struct WorkspaceClusterDefaultsModel"},
  };
  // The rows cover both forms of the record. The array form needs all three elements, with null in
  // the place of an absent storage: leaving out the last gives "invalid length 2". 2147483648 is
  // one above the largest i32.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_workspace_cluster_defaults), c.expected) << c.text;

  // The other variant, now with `big` set and no storage: storage must appear as null and not
  // vanish from the body.
  EXPECT_EQ(to_json(WorkspaceClusterDefaultsModel{InstanceTypeSpecs{"m", "b"}, std::nullopt, 1}),
            R"({"instance_specs":{"instance_type":{"standard":"m","big":"b"}},"storage":null,"cluster_size":1})");
}

// Sets only what the body needs and leaves the optional members empty. It returns a fresh value on
// each call, so a test can change its copy without affecting another.
StartComputeModel sample_start() {
  StartComputeModel b;
  b.instance_specs = InstanceTypeSpecs{"m", std::nullopt};
  b.cluster_size = 1;
  b.mode = DBClusterModeModel::Direct;
  b.python_version = {3, 11, 4};
  b.ostrel_version = *version_number::Version::parse("1.2.3");
  return b;
}

TEST(ComputeBodies, StartComputeIsByteExact) {
  // With the optional members unset, each must still appear as null, whereas `env_vars` appears as
  // an empty object.
  EXPECT_EQ(to_json(sample_start()),
            R"({"instance_type":{"standard":"m","big":null},"storage":null,"big_instance_storage":null,)"
            R"("cluster_size":1,"mode":"Direct","python_version":{"major":3,"minor":11,"patch":4},)"
            R"("ostrel_version":"1.2.3","labels":null,"log_level":null,"idle_timeout_mins":null,)"
            R"("requirements_txt":null,"env_vars":{}})");

  // Second pass with the optional members of the request filled; only `multiplier` stays null,
  // inside the specs.
  StartComputeModel full = sample_start();
  full.instance_specs = ExplicitSpecs{4, 16, {DBCPUArchitectureModel::X86_64}, std::nullopt};
  full.storage = 100;
  full.big_instance_storage = 200;
  full.mode = DBClusterModeModel::Proxy;
  full.ostrel_version = *version_number::Version::parse("1.2.3rc1");
  // The quote and the newline must come out escaped. In the raw string of the expected text, `\n`
  // is a backslash and an n, not a line break.
  full.labels = std::vector<std::string>{"a\"b", "line\nbreak"};
  full.log_level = LogLevelModel::Debug;
  full.idle_timeout_mins = 30;
  full.requirements_txt = "numpy\n";
  // Given as K then A but expected as A then K, so the order of insertion does not reach the body.
  // The bytes C3 A9 are the UTF-8 form of "é" and must pass through unescaped.
  full.env_vars = {{"K", "v\"1"}, {"A", "\xC3\xA9"}};
  EXPECT_EQ(to_json(full),
            R"({"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":["X86_64"],"multiplier":null},"storage":100,)"
            R"("big_instance_storage":200,"cluster_size":1,"mode":"Proxy","python_version":{"major":3,"minor":11,"patch":4},)"
            R"("ostrel_version":"1.2.3rc1","labels":["a\"b","line\nbreak"],"log_level":"Debug","idle_timeout_mins":30,)"
            R"("requirements_txt":"numpy\n","env_vars":{"A":"é","K":"v\"1"}})");
}

// Copies the shared members from the start sample, so the register body should differ from the
// first start body only by the leading name, the version and the log level.
TEST(ComputeBodies, RegisterAndStartManifest) {
  const StartComputeModel s = sample_start();
  RegisterManifestModel r;
  r.name = "nightly";
  r.instance_specs = s.instance_specs;
  r.cluster_size = s.cluster_size;
  r.mode = s.mode;
  r.python_version = s.python_version;
  r.ostrel_version = *version_number::Version::parse("1.2.3b2");
  // Trace is numbered 0, so this also shows that the lowest level is written by name and not taken
  // for an unset one.
  r.log_level = LogLevelModel::Trace;
  EXPECT_EQ(to_json(r),
            R"({"name":"nightly","instance_type":{"standard":"m","big":null},"storage":null,"big_instance_storage":null,)"
            R"("cluster_size":1,"mode":"Direct","python_version":{"major":3,"minor":11,"patch":4},)"
            R"("ostrel_version":"1.2.3b2","labels":null,"log_level":"Trace","idle_timeout_mins":null,)"
            R"("requirements_txt":null,"env_vars":{}})");

  // The patch number 0 is written as a plain 0, and the version text is rendered back as it was
  // parsed.
  EXPECT_EQ(to_json(StartManifestModel{"nightly", {3, 12, 0}, *version_number::Version::parse("0.20.1")}),
            R"({"name":"nightly","python_version":{"major":3,"minor":12,"patch":0},"ostrel_version":"0.20.1"})");
}

}  // namespace
}  // namespace api_models
