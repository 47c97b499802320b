/*
 * Exercises the compute commands against scripted API answers. One test calls start_request
 * directly to check how options and workspace defaults combine; the others pass ready-made
 * arguments to compute::run and compare the captured text exactly. Parsing of command-line options
 * is not involved, so arguments such as the cluster size rely on the defaults of the argument
 * structs.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

// Storage 500 and cluster size 7 differ from what the requests are expected to carry, so a default
// that leaked into a request would show up.
am::WorkspaceClusterDefaultsModel defaults_of(am::InstanceSpecsModel specs) {
  am::WorkspaceClusterDefaultsModel d;
  d.instance_specs = std::move(specs);
  d.storage = 500;
  d.cluster_size = 7;
  return d;
}

// Each case gives options and workspace defaults, then the specification or the refusal expected.
// Instance type, or cpus with memory, takes priority over the defaults, and mixing the two kinds
// is an error.
TEST(Compute, StartRequestFromOptionsOrDefaults) {
  using A = am::DBCPUArchitectureModel;
  using Defaults = std::optional<am::WorkspaceClusterDefaultsModel>;
  struct Case {
    const char* name;
    ComputeCommand::Start args;
    Defaults defaults;
    // How often the workspace defaults may be fetched. It is 0 when the options settle the matter
    // alone, by naming a type or by being invalid, and 1 when a default is needed, if only for the
    // architecture.
    std::size_t reads;
    std::optional<am::InstanceSpecsModel> specs;  // none: refused
    std::string error;
  };
  ComputeCommand::Start none;
  ComputeCommand::Start type;
  type.instance_type = "m5.xlarge";
  ComputeCommand::Start specs;
  // Zero is a given value, not a missing one: these options yield 0 and 0 even though the arm
  // defaults hold 2 and 4.
  specs.cpus = 0;
  specs.memory = 0;
  ComputeCommand::Start cpus_only;
  cpus_only.cpus = 4;
  ComputeCommand::Start mixed = type;
  // Starts as a copy of the instance type case, so adding memory makes the two kinds of
  // specification clash.
  mixed.memory = 8;
  // With explicit cpus and memory only the Arm64 list is taken from these defaults and the
  // trailing 3 is dropped; with no options at all the whole specification is used, 3 included.
  const Defaults arm = defaults_of(am::ExplicitSpecs{2, 4, {A::Arm64}, 3u});
  // An empty architecture list is treated like absent defaults and falls back to X86_64.
  const Defaults empty_list = defaults_of(am::ExplicitSpecs{2, 4, {}, std::nullopt});
  // Only the first type, c5.large, reaches the request; the second is expected to be left out.
  const Defaults types = defaults_of(am::InstanceTypeSpecs{"c5.large", "c5.4xlarge"});
  const std::string both = "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)";
  const Case cases[] = {
      {"type alone", type, arm, 0, am::InstanceTypeSpecs{"m5.xlarge", std::nullopt}, ""},
      {"specs with arm defaults", specs, arm, 1, am::ExplicitSpecs{0, 0, {A::Arm64}, std::nullopt}, ""},
      {"specs without defaults", specs, std::nullopt, 1, am::ExplicitSpecs{0, 0, {A::X86_64}, std::nullopt}, ""},
      {"specs with type defaults", specs, types, 1, am::ExplicitSpecs{0, 0, {A::X86_64}, std::nullopt}, ""},
      {"specs with an empty list", specs, empty_list, 1, am::ExplicitSpecs{0, 0, {A::X86_64}, std::nullopt}, ""},
      {"type defaults", none, types, 1, am::InstanceTypeSpecs{"c5.large", std::nullopt}, ""},
      {"specs defaults, read once", none, arm, 1, am::ExplicitSpecs{2, 4, {A::Arm64}, 3u}, ""},
      {"no defaults", none, std::nullopt, 1, std::nullopt,
       "Compute specification not provided and no defaults available for workspace."},
      {"cpus alone", cpus_only, arm, 0, std::nullopt, "`cpus` and `memory` must be specified together"},
      {"type with memory", mixed, arm, 0, std::nullopt, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api->on_get_workspace_cluster_defaults = [&](Uuid) -> Result<Defaults> { return c.defaults; };
    auto args = c.args;
    // Key A appears twice to show that the last value wins and that the map holds one entry for
    // it.
    args.env_override = {{"A", "1"}, {"B", "x"}, {"A", "2"}};
    auto r = run_sync(compute::start_request(h.ctx(), uuid_of(10), args));
    // Checked before the outcome, so refused cases also prove that they made no needless read.
    EXPECT_EQ(h.api->count("get_workspace_cluster_defaults"), c.reads);
    if (!c.specs) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ClientError::Kind::ComputeClusterMisspecified);
      EXPECT_EQ(r.error().text(), c.error);
      // A refused request has no body, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->instance_specs, *c.specs);
    // The default storage of 500 is not copied, even when the instance specification itself comes
    // from the defaults.
    EXPECT_EQ(r->storage, std::nullopt);
    // The argument's own size of 1 beats the workspace's 7.
    EXPECT_EQ(r->cluster_size, 1u);
    EXPECT_EQ(r->mode, am::DBClusterModeModel::Proxy);
    EXPECT_EQ(r->env_vars, (am::EnvVars{{"A", "2"}, {"B", "x"}}));
    EXPECT_EQ(r->python_version, (am::PythonVersionModel{3, 11, 4}));
    EXPECT_EQ(r->ostrel_version.to_string(), "1.30.0");
    // These fields have no matching command-line option, so they must stay unset in the request.
    EXPECT_FALSE(r->labels || r->log_level || r->idle_timeout_mins || r->requirements_txt || r->big_instance_storage);
  }
}

// The fixed size, version and request time are the values the details table is later expected to
// print.
am::ComputeModel cluster(std::uint8_t n, am::ComputeStatusModel s, std::optional<std::string> type = std::nullopt) {
  am::ComputeModel c;
  c.id = uuid_of(n);
  c.status = s;
  c.instance_type = std::move(type);
  c.cluster_size = 2;
  c.ostrel_version = *version_number::Version::parse("1.2.3");
  c.request_time = json_reader::DateTime::from_civil(2024, 5, 1, 10);
  return c;
}

// Starts the same cluster with and without waiting and compares the messages. The start call
// answers Starting, so the ready message can only come from a later status read.
TEST(Compute, StartWaitsWhenAsked) {
  Harness h;
  h.workspaces({ws("main")});
  h.api->on_start_compute_cluster = [](Uuid, am::StartComputeModel) -> Result<am::ComputeModel> {
    return cluster(0x20, am::ComputeStatusModel::Starting);
  };
  // The first status read already reports Idle, so one poll is enough to end the wait, which the
  // count below confirms.
  h.api->on_get_compute_cluster = [](Uuid, Uuid) -> Result<am::ComputeModel> {
    return cluster(0x20, am::ComputeStatusModel::Idle);
  };
  ComputeCommand::Start args;
  args.workspace = ref("main");
  args.instance_type = "m5";
  args.wait = true;
  ASSERT_TRUE(h.run(compute::run(h.ctx(), {args})));
  EXPECT_EQ(h.out(), "Starting cluster 00000000-0000-0000-0000-000000000020. This can take a few minutes...\n"
                     "Cluster 00000000-0000-0000-0000-000000000020 is ready.\n");
  EXPECT_EQ(h.api->count("get_compute_cluster"), 1u);
  args.wait = false;
  // A new harness starts with empty output. It scripts no status read, since a start without
  // waiting has no use for one.
  Harness n;
  n.workspaces({ws("main")});
  n.api->on_start_compute_cluster = h.api->on_start_compute_cluster;
  ASSERT_TRUE(n.run(compute::run(n.ctx(), {args})));
  EXPECT_EQ(n.out(), "Starting cluster 00000000-0000-0000-0000-000000000020. Run `oc compute list` to check when it is "
                     "ready.\n");
}

// Four harnesses keep the output of each command separate: a filled list, an empty list, a stop
// and a details view.
TEST(Compute, ListStopDetails) {
  Harness h;
  h.workspaces({ws("main", 10), ws("other", 11)});
  h.api->on_list_compute_clusters = [](Uuid w, auto) -> Result<std::vector<am::ComputeModel>> {
    // Each workspace answers with its own cluster, so the table shows that rows carry the right
    // workspace name. The second cluster has no instance type and prints None.
    if (w == uuid_of(10)) return std::vector{cluster(0x20, am::ComputeStatusModel::Idle, "m5")};
    return std::vector{cluster(0x21, am::ComputeStatusModel::Failed)};
  };
  ASSERT_TRUE(h.run(compute::run(h.ctx(), {ComputeCommand::List{}})));
  EXPECT_EQ(h.out(),
            " ID                                    INSTANCE TYPE  WORKSPACE  STATUS \n"
            " 00000000-0000-0000-0000-000000000020  m5             main       Idle   \n"
            " 00000000-0000-0000-0000-000000000021  None           other      Failed \n");

  Harness e;
  // With no workspaces there is nothing to ask clusters for, so no cluster answer is scripted.
  e.workspaces({});
  ASSERT_TRUE(e.run(compute::run(e.ctx(), {ComputeCommand::List{}})));
  EXPECT_EQ(e.out(), "No compute clusters found. Run `oc compute start -w <workspace>` to start one.\n");

  Harness s;
  s.workspaces({ws("main")});
  s.api->on_stop_compute_cluster = [](Uuid, Uuid) -> Result<Unit> { return Unit{}; };
  // The stop answer holds no id, so 2f in the message has to come from the arguments.
  ASSERT_TRUE(s.run(compute::run(s.ctx(), {ComputeCommand::Stop{ref("main"), uuid_of(0x2f)}})));
  EXPECT_EQ(s.out(), "Stopping cluster 00000000-0000-0000-0000-00000000002f. Run `oc compute list` to check when it has "
                     "stopped.\n");

  Harness d;
  d.workspaces({ws("main")});
  d.api->on_get_compute_cluster = [](Uuid, Uuid) -> Result<am::ComputeModel> {
    return cluster(0x20, am::ComputeStatusModel::Running);
  };
  ASSERT_TRUE(d.run(compute::run(d.ctx(), {ComputeCommand::Details{ref("main"), uuid_of(0x20)}})));
  // The cluster id is the longest value, and the other rows are padded to its width.
  EXPECT_EQ(d.out(),
            " ID              00000000-0000-0000-0000-000000000020 \n"
            " Status          Running                              \n"
            " Instance type   None                                 \n"
            " Cluster size    2                                    \n"
            " Workspace       main                                 \n"
            " Ostrel version  1.2.3                                \n"
            " Requested at    2024-05-01 10:00:00 UTC              \n");
}

}  // namespace
