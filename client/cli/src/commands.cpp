#include "client_cli/commands.hpp"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_cli/table.hpp"
#include "client_cli/text.hpp"
#include "client_core/context/compute_rules.hpp"
#include "client_core/context/context.hpp"
#include "client_core/client_control_plane/workspace_aws.hpp"
#include "client_core/log.hpp"
#include "contract_utils/try.hpp"

// GCC 12 destroys temporaries of a co_await expression twice: awaited calls
// take named values (or values of trivially destructible types) only.

namespace client_cli {
namespace {

namespace am = api_models;
namespace log = client_core::log;

tl::unexpected<ClientError> other(std::string text) { return tl::unexpected(ClientError::other(std::move(text))); }

Result<Unit> print_table(const CommandContext& ctx, const Table& t) { return ctx.out(t.render() + "\n"); }

}  // namespace

Op<std::string> prompt(const CommandContext& ctx, std::string_view message) {
  OZ_CO_CHECK(ctx.out(message));
  auto line = co_await ctx.term->read_line();
  if (!line) co_return other(line.error());
  co_return std::string(trim_white_space(*line));
}

Op<Unit> authenticate(const CommandContext& ctx) {
  OZ_CO_CHECK(co_await ctx.api->authenticate(std::nullopt, std::nullopt, true));
  co_return ctx.out("Successfully logged in.\n");
}

Op<Unit> login(const CommandContext& ctx) {
  OZ_CO_CHECK(co_await ctx.api->login());
  co_return ctx.out("Successfully logged in.\n");
}

// --- organizations ---------------------------------------------------------

namespace organization {

std::string tier_name(am::OrganizationTierModel tier) {
  return tier == am::OrganizationTierModel::FreeTier ? "FreeTier" : "PayAsYouGo";
}

Op<Unit> run(const CommandContext& ctx, const OrganizationArgs& cmd) {
  if (std::holds_alternative<OrganizationCommand::List>(cmd.command)) {
    OZ_CO_TRY(all, co_await list_organizations(ctx.api, std::nullopt));
    if (all->empty())
      co_return ctx.out("No organizations yet. Run `oc organization setup --name <name>` to create one.\n");
    auto t = Table::list({"NAME", "ID"});
    for (const auto& o : *all) t.row({o.name, uuid_text(o.id)});
    co_return print_table(ctx, t);
  }
  if (const auto* s = std::get_if<OrganizationCommand::Setup>(&cmd.command)) {
    std::string name;
    if (s->name) {
      name = *s->name;
    } else {
      OZ_CO_TRY(answer, co_await prompt(ctx, "Enter organization name: "));
      name = std::move(*answer);
    }
    OZ_CO_TRY(created, co_await ctx.api->create_organization(name));
    co_return ctx.out("Created organization " + safe_text(created->name) + ".\n");
  }
  if (const auto* d = std::get_if<OrganizationCommand::Delete>(&cmd.command)) {
    OZ_CO_TRY(org, co_await resolve_organization(ctx.api, d->name));
    OZ_CO_CHECK(co_await ctx.api->delete_organization(org->id));
    co_return ctx.out("Deleted organization " + safe_text(org->name) + ".\n");
  }
  const auto& details = std::get<OrganizationCommand::Details>(cmd.command);
  OZ_CO_TRY(org, co_await resolve_organization(ctx.api, details.name));
  auto t = Table::detail();
  t.row("Name", org->name)
      .row("ID", uuid_text(org->id))
      .row("Description", org->description)
      .row("Tier", tier_name(org->tier))
      .row("Created at", time_text(org->created_at));
  co_return print_table(ctx, t);
}

}  // namespace organization

// --- workspaces ------------------------------------------------------------

namespace workspace {

Result<Unit> warn_verify_deprecated(const CommandContext& ctx) {
  return ctx.term->output->err(
      "warning: `oc workspace verify` is deprecated since 0.11.0, use `oc workspace aws verify` instead\n");
}

namespace {

bool is_bad_request(const ClientError& e) {
  if (e.kind() == ClientError::Kind::StatusError) return e.status_error().status == 400;
  if (e.kind() == ClientError::Kind::HttpTransportError)
    return e.http_error().kind == client_core::error::HttpClientError::Kind::Status && e.http_error().status == 400;
  return false;
}

// Cancels the other operations of a group once one ends in a failure.
struct CancelOnFailure {
  template <class T>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<T>& r) const {
    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

Op<Unit> list(const CommandContext& ctx, const WorkspaceCommand::List& args) {
  std::optional<am::OrganizationModel> org;
  if (args.organization_name) {
    OZ_CO_TRY(o, co_await organization::resolve_organization(ctx.api, *args.organization_name));
    org = std::move(*o);
  }
  std::optional<Uuid> org_id;
  if (org) org_id = org->id;
  // Both at once; the first failure of either ends the command, and the
  // other listing is abandoned where it stands.
  auto ex = co_await asio::this_coro::executor;
  auto org_listing = organization::list_organizations(ctx.api, std::nullopt);
  auto workspace_listing = list_workspaces(ctx.api, std::nullopt, org_id);
  auto both = asio::experimental::make_parallel_group(
                  asio::co_spawn(ex, std::move(org_listing), asio::experimental::deferred),
                  asio::co_spawn(ex, std::move(workspace_listing), asio::experimental::deferred))
                  .async_wait(CancelOnFailure{}, asio::use_awaitable);
  auto [order, orgs_thrown, orgs, workspaces_thrown, workspaces] = co_await std::move(both);
  for (const std::size_t i : order) {
    if (const auto& thrown = i == 0 ? orgs_thrown : workspaces_thrown) std::rethrow_exception(thrown);
    if (i == 0 && !orgs) co_return tl::unexpected(std::move(orgs.error()));
    if (i == 1 && !workspaces) co_return tl::unexpected(std::move(workspaces.error()));
  }
  std::map<Uuid, std::string> names;
  for (const auto& o : *orgs) names[o.id] = o.name;
  if (workspaces->empty()) {
    if (!org) co_return ctx.out("No workspaces yet. Run `oc workspace create -o <org> -w <name>` to create one.\n");
    const std::string n = safe_text(org->name);
    co_return ctx.out("Organization " + n + " has no workspaces yet. Run `oc workspace create -o " + n +
                      " -w <name>` to create one.\n");
  }
  auto t = Table::list({"NAME", "ID", "ORGANIZATION"});
  for (const auto& w : *workspaces) {
    auto it = names.find(w.organization_id);
    t.row({w.name, uuid_text(w.id), it != names.end() ? it->second : uuid_text(w.organization_id)});
  }
  co_return print_table(ctx, t);
}

Op<Unit> create(const CommandContext& ctx, const WorkspaceCommand::Create& args) {
  am::OrganizationModel org;
  if (args.workspace.organization_name) {
    OZ_CO_TRY(o, co_await organization::resolve_organization(ctx.api, *args.workspace.organization_name));
    org = std::move(*o);
  } else {
    OZ_CO_TRY(all, co_await organization::list_organizations(ctx.api, std::nullopt));
    if (all->empty())
      co_return other("You have no organizations yet. Run `oc organization setup --name <name>` first.");
    if (all->size() > 1) {
      std::string names;
      for (const auto& o : *all) names += (names.empty() ? "" : ", ") + o.name;
      co_return other("You have several organizations. Add `-o <name>` to say which one: " + names + ".");
    }
    org = std::move(all->front());
    OZ_CO_CHECK(ctx.out("Using organization " + safe_text(org.name) + ".\n"));
  }
  log::debug("client_cli::workspace", "creating workspace");
  client_core::client_control_plane::CreateWorkspaceBody body{org.id, args.workspace.workspace_name};
  OZ_CO_TRY(created, co_await ctx.api->create_workspace(std::move(body)));
  OZ_CO_CHECK(ctx.out("Created workspace " + safe_text(created->name) + ".\n"));
  co_return co_await workspace_aws::after_create(ctx, *created, args.connect_aws, args.no_verify);
}

Op<Unit> remove(const CommandContext& ctx, const WorkspaceRef& ref) {
  OZ_CO_TRY(ws, co_await resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  OZ_CO_CHECK(co_await workspace_aws::ensure_setup_finished(ctx, ws->id));
  auto deleted = co_await ctx.api->delete_workspace(ws->id);
  if (!deleted) {
    if (!is_bad_request(deleted.error())) co_return tl::unexpected(std::move(deleted.error()));
    co_return other(deleted.error().text() +
                    "\n\nRun `oc workspace aws disconnect` and delete the returned ZurudFormation stack in AWS first, "
                    "then delete the workspace.");
  }
  co_return ctx.out("Deleted workspace " + safe_text(ws->name) + ".\n");
}

Op<Unit> details(const CommandContext& ctx, const WorkspaceRef& ref) {
  OZ_CO_TRY(ws, co_await resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  OZ_CO_TRY(connected, co_await client_core::workspace_aws::is_aws_connected(ctx.api, ws->id));
  auto t = Table::detail();
  t.row("Name", ws->name)
      .row("ID", uuid_text(ws->id))
      .row("Description", ws->description)
      .row("Organization ID", uuid_text(ws->organization_id))
      .row("AWS connected", yes_no(*connected))
      .row("Idle timeout (mins)", std::to_string(ws->idle_timeout_mins))
      .row("Created at", time_text(ws->created_at));
  co_return print_table(ctx, t);
}

}  // namespace

Op<Unit> run(const CommandContext& ctx, const WorkspaceArgs& cmd) {
  if (const auto* l = std::get_if<WorkspaceCommand::List>(&cmd.command)) co_return co_await list(ctx, *l);
  if (const auto* c = std::get_if<WorkspaceCommand::Create>(&cmd.command)) co_return co_await create(ctx, *c);
  if (const auto* a = std::get_if<WorkspaceCommand::Aws>(&cmd.command)) {
    const auto& aws = a->args.command;
    if (const auto* c = std::get_if<WorkspaceAwsCommand::Connect>(&aws))
      co_return co_await workspace_aws::connect_command(ctx, c->workspace, c->no_verify);
    if (const auto* d = std::get_if<WorkspaceAwsCommand::Disconnect>(&aws))
      co_return co_await workspace_aws::disconnect(ctx, d->workspace);
    co_return co_await workspace_aws::verify(ctx, std::get<WorkspaceAwsCommand::Verify>(aws).workspace);
  }
  if (const auto* v = std::get_if<WorkspaceCommand::Verify>(&cmd.command)) {
    OZ_CO_CHECK(warn_verify_deprecated(ctx));
    co_return co_await workspace_aws::verify(ctx, v->workspace);
  }
  if (const auto* d = std::get_if<WorkspaceCommand::Delete>(&cmd.command)) co_return co_await remove(ctx, d->workspace);
  co_return co_await details(ctx, std::get<WorkspaceCommand::Details>(cmd.command).workspace);
}

}  // namespace workspace

// --- AWS connection --------------------------------------------------------

namespace workspace_aws {
namespace {

constexpr const char* kTarget = "client_cli::workspace_aws";
using am::AwsConnectionStatusModel;

std::string debug_status(const std::optional<AwsConnectionStatusModel>& s) {
  return s ? "Some(" + std::string(am::as_str(*s)) + ")" : "None";
}

}  // namespace

std::string status_link_message(const std::optional<WorkspaceAwsConnectionModel>& connection) {
  std::string s = " Check the status of the deployment in your AWS ZurudFormation dashboard";
  if (connection && connection->console_url) s += " or by following this link: " + *connection->console_url;
  return s;
}

Op<Unit> wait_for_connection(const CommandContext& ctx, Uuid workspace_id, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds timeout) {
  if (interval.count() <= 0) interval = std::chrono::nanoseconds(1);
  const long long attempts = (timeout.count() > 0 ? timeout / interval : 0) + 1;
  log::debug(kTarget, "polling workspace AWS connection endpoint");
  std::optional<AwsConnectionStatusModel> previous;
  std::optional<WorkspaceAwsConnectionModel> last;
  for (long long n = 0; n < attempts; ++n) {
    if (n == 1) OZ_CO_CHECK(ctx.out("Waiting for AWS to finish setting up. This can take a few minutes...\n"));
    if (n >= 1 && !co_await client_core::context::pause(interval)) co_return other("the wait for the AWS connection was cancelled");
    OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, workspace_id));
    last = std::move(*connection);
    std::optional<AwsConnectionStatusModel> status;
    if (last) status = last->status;
    log::debug(kTarget, "current AWS connection status", {{"status", debug_status(status)}});
    const bool changed = n >= 1 && status != previous;
    if (status == AwsConnectionStatusModel::Completed) {
      log::event(log::Level::Info, kTarget, "AWS connection successfully verified");
      co_return Unit{};
    }
    if (changed && status == AwsConnectionStatusModel::Failed)
      co_return other("Connecting AWS failed." + status_link_message(last));
    if (changed && status == AwsConnectionStatusModel::Deleted)
      co_return other("The AWS connection was removed while we were connecting it.");
    previous = status;
  }
  co_return other("Verifying the AWS connection has timed out." + status_link_message(last));
}

Op<Unit> connect(const CommandContext& ctx, Uuid workspace_id, bool verify) {
  OZ_CO_TRY(urls, co_await ctx.api->get_aws_workspace_setup_url(workspace_id));
  const std::string& url = urls->full_setup_url;
  OZ_CO_CHECK(ctx.out(
      "Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to complete "
      "after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the following "
      "URL:\n" +
      safe_text(url) + "\n"));
  if (auto opened = co_await ctx.term->open_browser(url); !opened)
    log::warn(kTarget, "Could not open browser", {{"error", opened.error()}});
  if (!verify) co_return Unit{};
  OZ_CO_CHECK(
      co_await wait_for_connection(ctx, workspace_id, ctx.term->waits.aws_interval, ctx.term->waits.aws_timeout));
  co_return ctx.out("Workspace is successfully connected to AWS.\n");
}

Op<Unit> connect_command(const CommandContext& ctx, const WorkspaceRef& ref, bool no_verify) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  OZ_CO_TRY(connected, co_await client_core::workspace_aws::is_aws_connected(ctx.api, ws->id));
  if (*connected) {
    const std::string n = safe_text(ws->name);
    co_return ctx.out("Workspace '" + n + "' is already connected to AWS.\nRun `oc workspace aws disconnect -w " + n +
                      "` first if you want to reconnect it.\n");
  }
  co_return co_await connect(ctx, ws->id, !no_verify);
}

Op<Unit> disconnect(const CommandContext& ctx, const WorkspaceRef& ref) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, ws->id));
  if (!*connection)
    co_return ctx.out("Workspace '" + safe_text(ws->name) +
                      "' has no AWS account connected, so there is nothing to disconnect.\n");
  OZ_CO_TRY(deleted, co_await ctx.api->delete_workspace_aws_connection(ws->id));
  co_return ctx.out("To finish removing the AWS connection, delete the " + safe_text(deleted->stack_name) +
                    " ZurudFormation stack in AWS.\n" + safe_text(deleted->url) + "\n");
}

Op<Unit> verify(const CommandContext& ctx, const WorkspaceRef& ref) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, ws->id));
  const std::string& n = ws->name;
  if (!*connection)
    co_return other("Workspace '" + n + "' has no AWS account connected.\nRun `oc workspace aws connect -w " + n +
                    "` to connect one.");
  switch ((*connection)->status) {
    case AwsConnectionStatusModel::Pending:
      co_return other("Workspace '" + n +
                      "' is still connecting to AWS. Check the ZurudFormation setup in your browser, then run this "
                      "again." +
                      status_link_message(*connection));
    case AwsConnectionStatusModel::Completed:
      co_return ctx.out("Workspace '" + safe_text(n) + "' is connected to AWS.\n");
    case AwsConnectionStatusModel::Failed:
      co_return other("The AWS connection for workspace '" + n + "' failed." + status_link_message(*connection));
    case AwsConnectionStatusModel::Deleted:
      break;
  }
  co_return other("The AWS connection for workspace '" + n + "' was removed.\nRun `oc workspace aws connect -w " + n +
                  "` to connect an account again.");
}

Op<Unit> ensure_setup_finished(const CommandContext& ctx, Uuid workspace_id) {
  OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, workspace_id));
  if (*connection && (*connection)->status == AwsConnectionStatusModel::Pending)
    co_return other(
        "This workspace is still setting up its AWS connection. Wait for it to finish, then run `oc workspace aws "
        "disconnect` before deleting the workspace.");
  co_return Unit{};
}

Op<Unit> after_create(const CommandContext& ctx, const am::WorkspaceModel& created, bool connect_aws, bool no_verify) {
  if (connect_aws) co_return co_await connect(ctx, created.id, !no_verify);
  co_return ctx.out("Run `oc workspace aws connect -w " + safe_text(created.name) +
                    "` to connect an AWS account to it.\n");
}

}  // namespace workspace_aws

// --- compute ---------------------------------------------------------------

namespace compute {
namespace {

Op<Unit> list(const CommandContext& ctx, const ComputeCommand::List& args) {
  std::vector<am::WorkspaceModel> workspaces;
  if (args.workspace_name) {
    OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.organization_name, *args.workspace_name));
    workspaces.push_back(std::move(*ws));
  } else {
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
    for (const auto& c : *clusters)
      t.row({uuid_text(c.id), optional_text(c.instance_type), ws.name, std::string(am::as_str(c.status))});
  }
  if (t.empty()) co_return ctx.out("No compute clusters found. Run `oc compute start -w <workspace>` to start one.\n");
  co_return print_table(ctx, t);
}

Op<Unit> start(const CommandContext& ctx, const ComputeCommand::Start& args) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_TRY(request, co_await start_request(ctx, ws->id, args));
  OZ_CO_TRY(cluster, co_await ctx.api->start_compute_cluster(ws->id, std::move(*request)));
  const std::string id = uuid_text(cluster->id);
  if (!args.wait) co_return ctx.out("Starting cluster " + id + ". Run `oc compute list` to check when it is ready.\n");
  OZ_CO_CHECK(ctx.out("Starting cluster " + id + ". This can take a few minutes...\n"));
  const auto& w = ctx.term->waits;
  OZ_CO_CHECK(co_await client_core::context::wait_for_compute_status(ctx.api, ws->id, cluster->id,
                                                                  am::ComputeStatusModel::Idle, w.compute_initial,
                                                                  w.compute_interval, w.compute_timeout));
  co_return ctx.out("Cluster " + id + " is ready.\n");
}

Op<Unit> stop(const CommandContext& ctx, const ComputeCommand::Stop& args) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_CHECK(co_await ctx.api->stop_compute_cluster(ws->id, args.id));
  co_return ctx.out("Stopping cluster " + uuid_text(args.id) +
                    ". Run `oc compute list` to check when it has stopped.\n");
}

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

Op<am::StartComputeModel> start_request(const CommandContext& ctx, Uuid workspace_id,
                                        const ComputeCommand::Start& args) {
  namespace context = client_core::context;
  context::ComputeContext given = args;
  OZ_CO_TRY(specs, co_await context::resolve_compute_context_specs(ctx.api, workspace_id, std::move(given),
                                                                context::kCommandLineDefaults));
  am::StartComputeModel body;
  body.storage = specs->storage;
  body.cluster_size = *specs->cluster_size;
  OZ_CO_TRY(instance, context::instance_specs_from(std::move(*specs)));
  body.instance_specs = std::move(*instance);
  body.big_instance_storage = std::nullopt;
  body.mode = am::DBClusterModeModel::Proxy;
  body.python_version = ctx.term->python_version;
  body.ostrel_version = ctx.term->host_version;
  for (const auto& e : args.env_override) body.env_vars[e.key] = e.value;
  co_return body;
}

Op<Unit> run(const CommandContext& ctx, const ComputeArgs& cmd) {
  if (const auto* l = std::get_if<ComputeCommand::List>(&cmd.command)) co_return co_await list(ctx, *l);
  if (const auto* s = std::get_if<ComputeCommand::Start>(&cmd.command)) co_return co_await start(ctx, *s);
  if (const auto* s = std::get_if<ComputeCommand::Stop>(&cmd.command)) co_return co_await stop(ctx, *s);
  co_return co_await details(ctx, std::get<ComputeCommand::Details>(cmd.command));
}

}  // namespace compute

// --- service accounts ------------------------------------------------------

namespace service_account {

Op<Unit> run(const CommandContext& ctx, const ServiceAccountArgs& cmd) {
  const auto& args = std::get<ServiceAccountCommand::Create>(cmd.command);
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_TRY(account, co_await ctx.api->create_service_account(ws->id, args.name, args.description));
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"ID:", uuid_text(account->id)},
      {"API client ID:", uuid_text(account->username)},
      {"API secret:", safe_text(account->api_secret)},
      {"Workspace ID:", uuid_text(account->workspace_id)},
      {"Created at:", time_text(account->created_at)},
  };
  OZ_CO_CHECK(ctx.out("Service account created.\n"));
  auto labelled = [](std::string label, const std::string& value) {
    label.resize(std::max<std::size_t>(label.size(), 15), ' ');
    return label + value + "\n";
  };
  for (const auto& [label, value] : lines) OZ_CO_CHECK(ctx.out(labelled(label, value)));
  if (account->description) OZ_CO_CHECK(ctx.out(labelled("Description:", safe_text(*account->description))));
  OZ_CO_CHECK(ctx.out("\n"));
  co_return ctx.out("Store the API secret securely \xE2\x80\x94 it will not be shown again.\n");
}

}  // namespace service_account

Op<Unit> dispatch(const CommandContext& ctx, const Commands& cmd) {
  const auto& c = cmd.command;
  if (std::holds_alternative<Commands::Authenticate>(c)) co_return co_await authenticate(ctx);
  if (std::holds_alternative<Commands::Login>(c)) co_return co_await login(ctx);
  if (const auto* o = std::get_if<OrganizationArgs>(&c)) co_return co_await organization::run(ctx, *o);
  if (const auto* w = std::get_if<WorkspaceArgs>(&c)) co_return co_await workspace::run(ctx, *w);
  if (const auto* k = std::get_if<ComputeArgs>(&c)) co_return co_await compute::run(ctx, *k);
  co_return co_await service_account::run(ctx, std::get<ServiceAccountArgs>(c));
}

}  // namespace client_cli
