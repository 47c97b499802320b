#pragma once
// The commands of `oc` over the run's ControlPlaneApi. Each prints through
// the run's Output and ends with success or a ClientError: its own failures
// are `Other` errors with fixed texts, the service's errors pass unchanged.
//
// A command group's file holds its rows of the command tree, each command
// with its options, its extraction and its runner; what is declared here is
// what other groups and the tests use of it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api_models/compute_requests.hpp"
#include "api_models/organization.hpp"
#include "api_models/workspace.hpp"
#include "client_cli/args.hpp"
#include "client_cli/output.hpp"
#include "client_core/auth/login.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "version_number/version.hpp"

namespace client_cli {

using client_core::client_control_plane::ControlPlaneApi;
using client_core::client_control_plane::WorkspaceAwsConnectionModel;

template <class T>
using Op = asio::awaitable<Result<T>>;

// Reads one line of standard input: up to and including the first line
// feed, or to the end of input. A read that fails, or input that is not
// UTF-8, is an error text.
using LineReader = std::function<asio::awaitable<tl::expected<std::string, std::string>>()>;

struct Waits {
  std::chrono::nanoseconds aws_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds aws_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds compute_initial = std::chrono::seconds(30);
  std::chrono::nanoseconds compute_interval = std::chrono::seconds(3);
  std::chrono::nanoseconds compute_timeout = std::chrono::seconds(300);
};

// What the commands use besides the client.
struct Terminal {
  Output* output = nullptr;
  LineReader read_line;
  client_core::login::BrowserLauncher open_browser;
  Waits waits;
  // The interpreter's and the host library's versions of the module's start.
  api_models::PythonVersionModel python_version;
  version_number::Version host_version;
};

struct CommandContext {
  std::shared_ptr<ControlPlaneApi> api;
  Terminal* term;
  Result<Unit> out(std::string_view text) const { return term->output->out(text); }
};

// Prints the message (no line feed), reads one line and gives it trimmed of
// white space.
Op<std::string> prompt(const CommandContext& ctx, std::string_view message);

namespace organization {
std::string tier_name(api_models::OrganizationTierModel tier);
Op<std::vector<api_models::OrganizationModel>> list_organizations(std::shared_ptr<ControlPlaneApi> client,
                                                                  std::optional<std::string> name);
Op<api_models::OrganizationModel> resolve_organization(std::shared_ptr<ControlPlaneApi> client, std::string name);
// Runs the subcommand the record holds.
Op<Unit> run(const CommandContext& ctx, const OrganizationArgs& args);
}  // namespace organization

namespace workspace {
Op<std::vector<api_models::WorkspaceModel>> list_workspaces(std::shared_ptr<ControlPlaneApi> client,
                                                            std::optional<std::string> name,
                                                            std::optional<Uuid> organization_id);
Op<api_models::WorkspaceModel> resolve_workspace(std::shared_ptr<ControlPlaneApi> client,
                                                 std::optional<std::string> organization_name,
                                                 std::string workspace_name);
Result<Unit> warn_verify_deprecated(const CommandContext& ctx);
// Runs the subcommand the record holds.
Op<Unit> run(const CommandContext& ctx, const WorkspaceArgs& args);
}  // namespace workspace

namespace workspace_aws {
std::string status_link_message(const std::optional<WorkspaceAwsConnectionModel>& connection);
Op<Unit> wait_for_connection(const CommandContext& ctx, Uuid workspace_id, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds timeout);
Op<Unit> connect(const CommandContext& ctx, Uuid workspace_id, bool verify);
Op<Unit> connect_command(const CommandContext& ctx, const WorkspaceRef& workspace, bool no_verify);
Op<Unit> disconnect(const CommandContext& ctx, const WorkspaceRef& workspace);
Op<Unit> verify(const CommandContext& ctx, const WorkspaceRef& workspace);
Op<Unit> ensure_setup_finished(const CommandContext& ctx, Uuid workspace_id);
// After "Created workspace {}.": connect, or print the hint.
Op<Unit> after_create(const CommandContext& ctx, const api_models::WorkspaceModel& created, bool connect_aws,
                      bool no_verify);
}  // namespace workspace_aws

namespace compute {
// The start request of `compute start`, given the resolved workspace.
Op<api_models::StartComputeModel> start_request(const CommandContext& ctx, Uuid workspace_id,
                                                const ComputeCommand::Start& args);
// Runs the subcommand the record holds.
Op<Unit> run(const CommandContext& ctx, const ComputeArgs& args);
}  // namespace compute

namespace service_account {
// Runs the subcommand the record holds.
Op<Unit> run(const CommandContext& ctx, const ServiceAccountArgs& args);
}  // namespace service_account

// Runs the command the record holds: the rows of the tree followed down to
// its runner.
Op<Unit> dispatch(const CommandContext& ctx, const Commands& cmd);

}  // namespace client_cli
