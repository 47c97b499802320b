// `oc compute`: its rows of the command tree and their runners.

#include <cstdint>

#include "client_cli/text.hpp"
#include "client_core/context/compute_rules.hpp"
#include "client_core/context/context.hpp"
#include "command_group.hpp"
#include "process_life/at_load.hpp"

namespace client_cli::compute {

namespace am = api_models;

namespace {

// Neither name is required: list treats a missing one as no restriction.
tl::expected<ComputeCommand::List, std::string> list_of(const Matches& m) {
  return ComputeCommand::List{optional_value<std::string>(m, "organization_name"),
                              optional_value<std::string>(m, "workspace_name")};
}

// Options that were not given stay empty rather than becoming zero, so that start_request can tell
// a missing value from an explicit 0 and fall back to the workspace defaults only for the former.
tl::expected<ComputeCommand::Start, std::string> start_of(const Matches& m) {
  ComputeCommand::Start args;
  args.workspace = OZ_TRY(workspace_ref_of(m));
  args.cpus = optional_value<std::uint32_t>(m, "cpus");
  args.memory = optional_value<std::uint32_t>(m, "memory");
  args.instance_type = optional_value<std::string>(m, "instance_type");
  args.storage = optional_value<std::uint32_t>(m, "storage");
  // Filling in 1 here means the cluster size is always set by the time start_request reads it, and
  // a size among the workspace defaults does not replace it.
  args.cluster_size = optional_value<std::uint32_t>(m, "cluster_size").value_or(1);
  // This option can be repeated, so its values are read straight from the map. They keep their
  // order, which decides the winner when start_request meets the same key twice.
  if (auto it = m.values.find("env_override"); it != m.values.end())
    for (const auto& v : it->second)
      if (const auto* p = std::get_if<EnvOverride>(&v)) args.env_override.push_back(*p);
  args.wait = flag(m, "wait");
  return args;
}

// Stop and details: the workspace and the cluster's id.
template <class Record>
tl::expected<Record, std::string> cluster_of(const Matches& m) {
  auto ws = OZ_TRY(workspace_ref_of(m));
  const Uuid id = OZ_TRY(required_value<Uuid>(m, "id"));
  return Record{std::move(ws), id};
}

// Builds the set of workspaces first, then asks for the clusters of each in turn and prints a
// single table at the end. A failed lookup ends the command before any row is printed.
Op<Unit> list(const CommandContext& ctx, const ComputeCommand::List& args) {
  std::vector<am::WorkspaceModel> workspaces;
  if (args.workspace_name) {
    // A named workspace is resolved within the organization given, if any, so the organization
    // needs no lookup of its own on this branch.
    OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.organization_name, *args.workspace_name));
    workspaces.push_back(std::move(*ws));
  } else {
    // Stays empty when no organization was named, which lists the workspaces without that filter.
    std::optional<Uuid> org;
    if (args.organization_name) {
      OZ_CO_TRY(o, co_await organization::resolve_organization(ctx.api, *args.organization_name));
      org = o->id;
    }
    OZ_CO_TRY(all, co_await workspace::list_workspaces(ctx.api, std::nullopt, org));
    workspaces = std::move(*all);
  }
  auto t = Table::list({"ID", "INSTANCE TYPE", "WORKSPACE", "STATUS"});
  for (const auto& ws : workspaces) {
    OZ_CO_TRY(clusters, co_await ctx.api->list_compute_clusters(ws.id, std::nullopt));
    // The rows take the workspace name from the outer loop, so clusters stay grouped by workspace
    // in the order the workspaces were listed. A cluster without an instance type shows as None.
    for (const auto& c : *clusters)
      t.row({uuid_text(c.id), optional_text(c.instance_type), ws.name, std::string(am::as_str(c.status))});
  }
  // Reached both when there are no workspaces and when none of them has a cluster; the hint
  // replaces a table that would hold only headings.
  if (t.empty()) co_return ctx.out("No compute clusters found. Run `oc compute start -w <workspace>` to start one.\n");
  co_return print_table(ctx, t);
}

// The request is completed before the start call, so contradictory or missing compute options are
// refused without starting anything. With the wait flag the command then polls until the cluster
// is idle; without it, it returns as soon as the start is accepted.
Op<Unit> start(const CommandContext& ctx, const ComputeCommand::Start& args) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_TRY(request, co_await start_request(ctx, ws->id, args));
  OZ_CO_TRY(cluster, co_await ctx.api->start_compute_cluster(ws->id, std::move(*request)));
  const std::string id = uuid_text(cluster->id);
  if (!args.wait) co_return ctx.out("Starting cluster " + id + ". Run `oc compute list` to check when it is ready.\n");
  // Printed ahead of the wait so that the user already has the cluster's id if the wait fails or
  // times out.
  OZ_CO_CHECK(ctx.out("Starting cluster " + id + ". This can take a few minutes...\n"));
  const auto& w = ctx.term->waits;
  // Idle is the status that counts as ready. The delays and the time limit come from the terminal,
  // which lets tests shorten them.
  OZ_CO_CHECK(co_await client_core::context::wait_for_compute_status(ctx.api, ws->id, cluster->id,
                                                                  am::ComputeStatusModel::Idle, w.compute_initial,
                                                                  w.compute_interval, w.compute_timeout));
  co_return ctx.out("Cluster " + id + " is ready.\n");
}

// Returns once the stop request is accepted and does not wait for the cluster to go down, hence
// the pointer to the list command. The id printed is the one the user gave, as the reply carries
// no record.
Op<Unit> stop(const CommandContext& ctx, const ComputeCommand::Stop& args) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_CHECK(co_await ctx.api->stop_compute_cluster(ws->id, args.id));
  co_return ctx.out("Stopping cluster " + uuid_text(args.id) +
                    ". Run `oc compute list` to check when it has stopped.\n");
}

// The workspace is resolved first because the cluster is looked up by both ids, and its name is
// needed for the table.
Op<Unit> details(const CommandContext& ctx, const ComputeCommand::Details& args) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_TRY(c, co_await ctx.api->get_compute_cluster(ws->id, args.id));
  auto t = Table::detail();
  t.row("ID", uuid_text(c->id))
      .row("Status", std::string(am::as_str(c->status)))
      .row("Instance type", optional_text(c->instance_type))
      .row("Cluster size", std::to_string(c->cluster_size))
      .row("Workspace", ws->name)
      .row("Ostrel version", c->ostrel_version.to_string())
      .row("Requested at", time_text(c->request_time));
  co_return print_table(ctx, t);
}

}  // namespace

// Merges the options with the workspace defaults and turns the result into the body of the start
// call. Conflicting options, or no specification from either source, come back as a
// misspecified-cluster error. It is separate from start so the merge can be tested without
// starting a cluster.
Op<am::StartComputeModel> start_request(const CommandContext& ctx, Uuid workspace_id,
                                        const ComputeCommand::Start& args) {
  namespace context = client_core::context;
  context::ComputeContext given = args;
  OZ_CO_TRY(specs, co_await context::resolve_compute_context_specs(ctx.api, workspace_id, std::move(given),
                                                                context::kCommandLineDefaults));
  am::StartComputeModel body;
  // Storage and cluster size are copied out first, because the specs are moved from when the
  // instance specification is built below.
  body.storage = specs->storage;
  body.cluster_size = *specs->cluster_size;
  OZ_CO_TRY(instance, context::instance_specs_from(std::move(*specs)));
  body.instance_specs = std::move(*instance);
  body.big_instance_storage = std::nullopt;
  body.mode = am::DBClusterModeModel::Proxy;
  // The Python and host versions are those the terminal reports, so the cluster is requested to
  // match the client's environment.
  body.python_version = ctx.term->python_version;
  body.ostrel_version = ctx.term->host_version;
  // Assignment lets a later override replace an earlier one: A=1, B=x, A=2 sends A=2 and B=x.
  for (const auto& e : args.env_override) body.env_vars[e.key] = e.value;
  co_return body;
}

// Ties each subcommand to its options, its parser and its runner. The first string of an option is
// the key the parser looks up, and its value kind has to agree with the type read there, as U32
// does with std::uint32_t for cpus; change both sides together.
const CommandRow<ComputeArgs>& row() {
  const auto& tree = OZ_AT_LOAD([] {
    // Shared by stop and details, which both read it through cluster_of as a required value.
    const OptionSpec id{"id", 'i', "id", "ID", ValueKind::Uuid, true};
    return group<ComputeArgs>(
        "compute", "Manage Ostrel Zurud compute clusters",
        leaf("list", "List available compute clusters",
             {{"organization_name", 'o', "organization-name", "ORGANIZATION_NAME", ValueKind::Text, false, false,
               "Only list compute in this organization"},
              {"workspace_name", 'w', "workspace-name", "WORKSPACE_NAME", ValueKind::Text, false, false,
               "Only list compute in this workspace"}},
             list_of, list),
        leaf("start", "Start a compute cluster",
             workspace_ref({
                 {"cpus", 'c', "cpus", "CPUS", ValueKind::U32},
                 {"memory", 'm', "memory", "MEMORY", ValueKind::U32},
                 {"instance_type", 'n', "instance-type", "INSTANCE_TYPE", ValueKind::Text},
                 {"storage", 's', "storage", "STORAGE", ValueKind::U32},
                 {"cluster_size", 0, "cluster-size", "CLUSTER_SIZE", ValueKind::U32, false, false, "[default: 1]"},
                 {"env_override", 'e', "env-override", "ENV_OVERRIDE", ValueKind::EnvPair, false, true},
                 {"wait", 0, "wait", "WAIT", ValueKind::Flag},
             }),
             start_of, start),
        leaf("stop", "Stop a compute cluster", workspace_ref({id}), cluster_of<ComputeCommand::Stop>, stop),
        leaf("details", "Print details of a compute cluster", workspace_ref({id}), cluster_of<ComputeCommand::Details>,
             details));
  }());
  return tree;
}

// Dispatches through the same tree that defines the subcommands, so a runner is named in one place
// only.
Op<Unit> run(const CommandContext& ctx, const ComputeArgs& args) { return row().run(ctx, args); }

}  // namespace client_cli::compute
