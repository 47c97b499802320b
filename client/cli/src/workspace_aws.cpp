// `oc workspace aws`: its rows of the command tree and their runners, and
// the connection steps `oc workspace create` shares.

#include "client_cli/text.hpp"
#include "client_core/context/context.hpp"
#include "client_core/client_control_plane/workspace_aws.hpp"
#include "client_core/log.hpp"
#include "command_group.hpp"
#include "process_life/at_load.hpp"

namespace client_cli::workspace_aws {

namespace am = api_models;
namespace log = client_core::log;

namespace {

constexpr const char* kTarget = "client_cli::workspace_aws";
using am::AwsConnectionStatusModel;

// Tells "no connection" apart from every status in the log: an empty optional becomes None, a
// present one Some(...) around its name.
std::string debug_status(const std::optional<AwsConnectionStatusModel>& s) {
  return s ? "Some(" + std::string(am::as_str(*s)) + ")" : "None";
}

}  // namespace

// The text starts with a space because callers append it straight after a finished sentence. The
// link needs both a connection and a console_url; without either one the message ends at the
// general hint and is still complete.
std::string status_link_message(const std::optional<WorkspaceAwsConnectionModel>& connection) {
  std::string s = " Check the status of the deployment in your AWS ZurudFormation dashboard";
  if (connection && connection->console_url) s += " or by following this link: " + *connection->console_url;
  return s;
}

// Polls a fixed number of times instead of watching a clock, so time spent in the requests comes
// on top of timeout. Completed ends the wait on any poll, but Failed and Deleted end it only when
// they appear as a change after the first poll. The first status read is taken as the starting
// point, which the setup now under way may still replace.
Op<Unit> wait_for_connection(const CommandContext& ctx, Uuid workspace_id, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds timeout) {
  // Keeps the division below from dividing by zero, and a negative interval from giving a negative
  // count.
  if (interval.count() <= 0) interval = std::chrono::nanoseconds(1);
  // The extra one is the immediate first poll: 100ms at 1ms gives 100 + 1 = 101 polls. The
  // division drops a remainder, so 10ms at 3ms gives 3 + 1 = 4. A zero or negative timeout still
  // leaves one poll.
  const long long attempts = (timeout.count() > 0 ? timeout / interval : 0) + 1;
  log::debug(kTarget, "polling workspace AWS connection endpoint");
  std::optional<AwsConnectionStatusModel> previous;
  std::optional<WorkspaceAwsConnectionModel> last;
  for (long long n = 0; n < attempts; ++n) {
    // Shown once, just before the second poll, so a connection that is complete on the first read
    // prints no waiting message.
    if (n == 1) OZ_CO_CHECK(ctx.out("Waiting for AWS to finish setting up. This can take a few minutes...\n"));
    if (n >= 1 && !co_await client_core::context::pause(interval)) co_return other("the wait for the AWS connection was cancelled");
    OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, workspace_id));
    // Kept outside the loop so that the timeout message can use the console link from the latest
    // poll.
    last = std::move(*connection);
    std::optional<AwsConnectionStatusModel> status;
    if (last) status = last->status;
    log::debug(kTarget, "current AWS connection status", {{"status", debug_status(status)}});
    // Absence counts as a state here: none followed by Failed is a change, while Failed on every
    // poll never is and runs to the timeout.
    const bool changed = n >= 1 && status != previous;
    if (status == AwsConnectionStatusModel::Completed) {
      log::event(log::Level::Info, kTarget, "AWS connection successfully verified");
      co_return Unit{};
    }
    if (changed && status == AwsConnectionStatusModel::Failed)
      co_return other("Connecting AWS failed." + status_link_message(last));
    if (changed && status == AwsConnectionStatusModel::Deleted)
      co_return other("The AWS connection was removed while we were connecting it.");
    // Updated after the checks, so each poll is compared with the one just before it. With
    // Pending, none, Deleted, the third poll compares Deleted with none and ends the wait.
    previous = status;
  }
  co_return other("Verifying the AWS connection has timed out." + status_link_message(last));
}

// Shared by connect_command and after_create. It does not look for an existing connection, so a
// caller that may meet one has to check first. With verify false it returns once the browser step
// is over, without reading any status.
Op<Unit> connect(const CommandContext& ctx, Uuid workspace_id, bool verify) {
  OZ_CO_TRY(urls, co_await ctx.api->get_aws_workspace_setup_url(workspace_id));
  const std::string& url = urls->full_setup_url;
  // The address is printed before the browser is tried, so the user has it even if nothing opens.
  // Only the printed copy goes through safe_text; open_browser receives the address unchanged.
  OZ_CO_CHECK(ctx.out(
      "Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to complete "
      "after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the following "
      "URL:\n" +
      safe_text(url) + "\n"));
  // A browser that fails to open is logged and the setup goes on, since the printed address is
  // enough to continue by hand.
  if (auto opened = co_await ctx.term->open_browser(url); !opened)
    log::warn(kTarget, "Could not open browser", {{"error", opened.error()}});
  if (!verify) co_return Unit{};
  OZ_CO_CHECK(
      co_await wait_for_connection(ctx, workspace_id, ctx.term->waits.aws_interval, ctx.term->waits.aws_timeout));
  co_return ctx.out("Workspace is successfully connected to AWS.\n");
}

// An existing connection ends the command successfully before a setup address is requested. A
// connection whose status is Failed does not count as connected, so setup can be started again.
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

// Removes the connection through the API, but the stack in AWS stays for the user to delete, hence
// the name and address in the output. The status is not examined, so a Pending connection can be
// disconnected too. Having nothing to disconnect is a success and sends no delete request.
Op<Unit> disconnect(const CommandContext& ctx, const WorkspaceRef& ref) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, ref.organization_name, ref.workspace_name));
  OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, ws->id));
  // The dereferenced value is itself an optional: this tests for a missing connection, not for a
  // failed request.
  if (!*connection)
    co_return ctx.out("Workspace '" + safe_text(ws->name) +
                      "' has no AWS account connected, so there is nothing to disconnect.\n");
  OZ_CO_TRY(deleted, co_await ctx.api->delete_workspace_aws_connection(ws->id));
  co_return ctx.out("To finish removing the AWS connection, delete the " + safe_text(deleted->stack_name) +
                    " ZurudFormation stack in AWS.\n" + safe_text(deleted->url) + "\n");
}

// Reads the status once and does not wait. Completed is the single successful outcome; a missing
// connection and the other statuses come back as errors, so the command's result tells them apart
// as well as its text.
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
    // Leaves the switch for the removed message below, which gives the coroutine a return on every
    // path.
    case AwsConnectionStatusModel::Deleted:
      break;
  }
  co_return other("The AWS connection for workspace '" + n + "' was removed.\nRun `oc workspace aws connect -w " + n +
                  "` to connect an account again.");
}

// A gate to pass before deleting a workspace. Only Pending blocks; no connection, Completed,
// Failed and Deleted all pass, and what to do about a remaining stack is left to the delete call's
// own answer.
Op<Unit> ensure_setup_finished(const CommandContext& ctx, Uuid workspace_id) {
  OZ_CO_TRY(connection, co_await client_core::workspace_aws::get_aws_connection(ctx.api, workspace_id));
  if (*connection && (*connection)->status == AwsConnectionStatusModel::Pending)
    co_return other(
        "This workspace is still setting up its AWS connection. Wait for it to finish, then run `oc workspace aws "
        "disconnect` before deleting the workspace.");
  co_return Unit{};
}

// A workspace just created goes directly to connect, without the is_aws_connected request that
// connect_command makes. When connect_aws is false, no_verify has no effect and the user gets the
// command to run later.
Op<Unit> after_create(const CommandContext& ctx, const am::WorkspaceModel& created, bool connect_aws, bool no_verify) {
  if (connect_aws) co_return co_await connect(ctx, created.id, !no_verify);
  co_return ctx.out("Run `oc workspace aws connect -w " + safe_text(created.name) +
                    "` to connect an AWS account to it.\n");
}

namespace {

// Carries the flag in its negative form, as typed; connect_command turns it into connect's
// positive verify.
tl::expected<WorkspaceAwsCommand::Connect, std::string> connect_of(const Matches& m) {
  auto ws = OZ_TRY(workspace_ref_of(m));
  return WorkspaceAwsCommand::Connect{std::move(ws), flag(m, "no_verify")};
}

// This runner and the two after it unpack the parsed arguments, so the operations themselves can
// be called without command-line types.
Op<Unit> connect_given(const CommandContext& ctx, const WorkspaceAwsCommand::Connect& args) {
  return connect_command(ctx, args.workspace, args.no_verify);
}

Op<Unit> disconnect_given(const CommandContext& ctx, const WorkspaceAwsCommand::Disconnect& args) {
  return disconnect(ctx, args.workspace);
}

Op<Unit> verify_given(const CommandContext& ctx, const WorkspaceAwsCommand::Verify& args) {
  return verify(ctx, args.workspace);
}

}  // namespace

// Each leaf pairs a parser with a runner that takes the type the parser produces, so the two must
// change together. connect needs its own parser for the extra flag; the other two take just a
// workspace and share workspace_only.
const CommandRow<WorkspaceAwsArgs>& row() {
  const auto& tree = OZ_AT_LOAD(group<WorkspaceAwsArgs>(
      "aws", "Manage the AWS connection of a workspace",
      leaf("connect", "Connect an AWS account to a workspace", workspace_ref({kNoVerify}), connect_of, connect_given),
      leaf("disconnect", "Disconnect the AWS account from a workspace", workspace_ref(),
           workspace_only<WorkspaceAwsCommand::Disconnect>, disconnect_given),
      leaf("verify", "Report whether AWS is connected to a workspace", workspace_ref(),
           workspace_only<WorkspaceAwsCommand::Verify>, verify_given)));
  return tree;
}

}  // namespace client_cli::workspace_aws
