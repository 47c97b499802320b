// `oc workspace`: its rows of the command tree and their runners.

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_cli/text.hpp"
#include "client_core/client_control_plane/workspace_aws.hpp"
#include "client_core/log.hpp"
#include "command_group.hpp"
#include "process_life/at_load.hpp"

namespace client_cli::workspace {

namespace am = api_models;
namespace log = client_core::log;

// Hands back the result of the write, so the caller decides whether a failed warning matters.
Result<Unit> warn_verify_deprecated(const CommandContext& ctx) {
  return ctx.term->output->err(
      "warning: `oc workspace verify` is deprecated since 0.11.0, use `oc workspace aws verify` instead\n");
}

namespace {

// A status of 400 can arrive in two shapes: as a status error, or as a transport error of kind
// Status. The kind is tested before the matching accessor is used; any other error counts as no.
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
    // An operation can fail by throwing or by returning a Result without a value, and either one
    // cancels the rest. The exception is tested first, so the Result is not looked at when there
    // is one.
    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// Has no failing path: without an organization name the list covers all workspaces.
tl::expected<WorkspaceCommand::List, std::string> list_of(const Matches& m) {
  return WorkspaceCommand::List{optional_value<std::string>(m, "organization_name")};
}

tl::expected<WorkspaceCommand::Create, std::string> create_of(const Matches& m) {
  auto ws = OZ_TRY(workspace_ref_of(m));
  return WorkspaceCommand::Create{std::move(ws), flag(m, "connect_aws"), flag(m, "no_verify")};
}

Op<Unit> list(const CommandContext& ctx, const WorkspaceCommand::List& args) {
  std::optional<am::OrganizationModel> org;
  // Resolved before the listings start, because its ID is the filter of the workspace listing. A
  // name that does not resolve ends the command here.
  if (args.organization_name) {
    OZ_CO_TRY(o, co_await organization::resolve_organization(ctx.api, *args.organization_name));
    org = std::move(*o);
  }
  std::optional<Uuid> org_id;
  if (org) org_id = org->id;
  // Both at once; the first failure of either ends the command, and the
  // other listing is abandoned where it stands.
  auto ex = co_await asio::this_coro::executor;
  // Organizations are listed without a filter, even when one was named, since the table needs a
  // name for the ID in each workspace.
  auto org_listing = organization::list_organizations(ctx.api, std::nullopt);
  auto workspace_listing = list_workspaces(ctx.api, std::nullopt, org_id);
  // Deferred operations do not run when made; both listings start when the group is awaited below.
  auto both = asio::experimental::make_parallel_group(
                  asio::co_spawn(ex, std::move(org_listing), asio::experimental::deferred),
                  asio::co_spawn(ex, std::move(workspace_listing), asio::experimental::deferred))
                  .async_wait(CancelOnFailure{}, asio::use_awaitable);
  auto [order, orgs_thrown, orgs, workspaces_thrown, workspaces] = co_await std::move(both);
  // The order holds the indexes as the operations finished, 0 for organizations and 1 for
  // workspaces. If the workspace listing fails first, the order is 1, 0 and its error is returned,
  // not the cancellation it caused in the other. Past this loop both results hold a value, which
  // the code below relies on.
  for (const std::size_t i : order) {
    if (const auto& thrown = i == 0 ? orgs_thrown : workspaces_thrown) std::rethrow_exception(thrown);
    if (i == 0 && !orgs) co_return tl::unexpected(std::move(orgs.error()));
    if (i == 1 && !workspaces) co_return tl::unexpected(std::move(workspaces.error()));
  }
  std::map<Uuid, std::string> names;
  for (const auto& o : *orgs) names[o.id] = o.name;
  // An empty list gives a hint in place of a table with titles alone. With an organization filter,
  // the hint repeats its name in the command to run.
  if (workspaces->empty()) {
    if (!org) co_return ctx.out("No workspaces yet. Run `oc workspace create -o <org> -w <name>` to create one.\n");
    const std::string n = safe_text(org->name);
    co_return ctx.out("Organization " + n + " has no workspaces yet. Run `oc workspace create -o " + n +
                      " -w <name>` to create one.\n");
  }
  auto t = Table::list({"NAME", "ID", "ORGANIZATION"});
  for (const auto& w : *workspaces) {
    auto it = names.find(w.organization_id);
    // Falls back to the ID when the organization is not in the listing. Names go in raw because
    // the table escapes its cells when it renders; escaping here too would be double work.
    t.row({w.name, uuid_text(w.id), it != names.end() ? it->second : uuid_text(w.organization_id)});
  }
  co_return print_table(ctx, t);
}

// Settles the organization first, then creates the workspace, then goes on to the AWS step. With
// no organization named, the user must have exactly one: none or several end the command before
// anything is created.
Op<Unit> create(const CommandContext& ctx, const WorkspaceCommand::Create& args) {
  am::OrganizationModel org;
  if (args.workspace.organization_name) {
    OZ_CO_TRY(o, co_await organization::resolve_organization(ctx.api, *args.workspace.organization_name));
    org = std::move(*o);
  } else {
    OZ_CO_TRY(all, co_await organization::list_organizations(ctx.api, std::nullopt));
    if (all->empty())
      co_return other("You have no organizations yet. Run `oc organization setup --name <name>` first.");
    // Picking one of several could put the workspace in the wrong place, so the error lists the
    // names to choose from.
    if (all->size() > 1) {
      std::string names;
      for (const auto& o : *all) names += (names.empty() ? "" : ", ") + o.name;
      co_return other("You have several organizations. Add `-o <name>` to say which one: " + names + ".");
    }
    org = std::move(all->front());
    // Says which organization was picked, as the user did not name it.
    OZ_CO_CHECK(ctx.out("Using organization " + safe_text(org.name) + ".\n"));
  }
  log::debug("client_cli::workspace", "creating workspace");
  client_core::client_control_plane::CreateWorkspaceBody body{org.id, args.workspace.workspace_name};
  OZ_CO_TRY(created, co_await ctx.api->create_workspace(std::move(body)));
  // The workspace exists from here on, whether or not this line can be written. If it cannot, the
  // AWS step does not begin.
  OZ_CO_CHECK(ctx.out("Created workspace " + safe_text(created->name) + ".\n"));
  co_return co_await workspace_aws::after_create(ctx, *created, args.connect_aws, args.no_verify);
}

Op<Unit> deprecated_verify(const CommandContext& ctx, const WorkspaceCommand::Verify& args) {
  // A courtesy: a warning that standard error cannot take stops nothing.
  (void)warn_verify_deprecated(ctx);
  // The check itself is shared code in workspace_aws; this command only adds the warning.
  co_return co_await workspace_aws::verify(ctx, args.workspace);
}

Op<Unit> remove(const CommandContext& ctx, const WorkspaceCommand::Delete& args) {
  const WorkspaceRef& ref = args.workspace;
  OZ_CO_TRY(ws, co_await resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  // Has to come before the deletion: an error here ends the command with no delete request sent.
  OZ_CO_CHECK(co_await workspace_aws::ensure_setup_finished(ctx, ws->id));
  // Kept as a Result instead of being unwrapped by a macro, because a status of 400 gets a
  // different message below.
  auto deleted = co_await ctx.api->delete_workspace(ws->id);
  if (!deleted) {
    // Other errors are passed on with their kind intact. Only this branch moves the error out, so
    // its text is still there for the message that follows.
    if (!is_bad_request(deleted.error())) co_return tl::unexpected(std::move(deleted.error()));
    co_return other(deleted.error().text() +
                    "\n\nRun `oc workspace aws disconnect` and delete the returned ZurudFormation stack in AWS first, "
                    "then delete the workspace.");
  }
  co_return ctx.out("Deleted workspace " + safe_text(ws->name) + ".\n");
}

Op<Unit> details(const CommandContext& ctx, const WorkspaceCommand::Details& args) {
  const WorkspaceRef& ref = args.workspace;
  OZ_CO_TRY(ws, co_await resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  // The workspace model does not tell whether AWS is connected, so this takes a second call. Both
  // calls finish before the table is built, and a failure of either prints no partial details.
  OZ_CO_TRY(connected, co_await client_core::workspace_aws::is_aws_connected(ctx.api, ws->id));
  auto t = Table::detail();
  // The rows appear in the order they are added. Name and description come from the service and
  // are escaped when the table renders.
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

const CommandRow<WorkspaceArgs>& row() {
  // Each leaf joins its options, a function that turns matches into arguments and the runner that
  // takes them, so the argument types of the last two must agree. Keys such as "connect_aws" are
  // looked up by the same string in the functions above. Commands that take only a workspace
  // reference share workspace_only, and the `aws` subtree comes from workspace_aws and is nested
  // here.
  const auto& tree = OZ_AT_LOAD(group<WorkspaceArgs>(
      "workspace", "Manage Ostrel Zurud workspaces",
      leaf("list", "List all active workspaces",
           {{"organization_name", 'o', "organization-name", "ORGANIZATION_NAME", ValueKind::Text, false, false,
             "Only list workspaces in this organization"}},
           list_of, list),
      leaf("create", "Create a workspace",
           workspace_ref({{"connect_aws", 0, "connect-aws", "CONNECT_AWS", ValueKind::Flag}, kNoVerify}), create_of,
           create),
      holding<WorkspaceCommand::Aws>(workspace_aws::row()),
      leaf("verify", "(deprecated) Report the AWS connection, use `aws verify` instead", workspace_ref(),
           workspace_only<WorkspaceCommand::Verify>, deprecated_verify),
      leaf("delete", "Delete a workspace", workspace_ref(), workspace_only<WorkspaceCommand::Delete>, remove),
      leaf("details", "Print details of a workspace", workspace_ref(), workspace_only<WorkspaceCommand::Details>,
           details)));
  return tree;
}

Op<Unit> run(const CommandContext& ctx, const WorkspaceArgs& args) { return row().run(ctx, args); }

}  // namespace client_cli::workspace
