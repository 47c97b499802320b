// `oc service-account`: its row of the command tree and its runner.

#include <algorithm>

#include "client_cli/text.hpp"
#include "command_group.hpp"
#include "process_life/at_load.hpp"

namespace client_cli::service_account {

namespace {

// Turns the parsed matches into the arguments of create. A workspace or name that cannot be read
// returns at once as the error string, before any request is made; the description may be absent.
tl::expected<ServiceAccountCommand::Create, std::string> create_of(const Matches& m) {
  auto ws = OZ_TRY(workspace_ref_of(m));
  auto name = OZ_TRY(required_value<std::string>(m, "name"));
  return ServiceAccountCommand::Create{std::move(ws), std::move(name), optional_value<std::string>(m, "description")};
}

// Resolves the workspace first because the service wants its ID: a reference that does not resolve
// ends the command with no account created.
Op<Unit> create(const CommandContext& ctx, const ServiceAccountCommand::Create& args) {
  OZ_CO_TRY(ws, co_await workspace::resolve_workspace(ctx.api, args.workspace.organization_name,
                                                   args.workspace.workspace_name));
  OZ_CO_TRY(account, co_await ctx.api->create_service_account(ws->id, args.name, args.description));
  // The account exists from here on, and its secret is shown only now: a
  // line that cannot be written makes an error that names the account, so
  // that it can be deleted or replaced. The secret stays out of it.
  const auto not_shown = [&](ClientError e) {
    return ClientError::other("The service account " + args.name + " (ID " + uuid_text(account->id) +
                              ") was created, but writing its details failed: " + e.text() +
                              ".\nIts API secret will not be shown again: delete the account and create a new one "
                              "if you do not have the secret.");
  };
  // Text supplied by the service, such as the secret, passes through safe_text so that control
  // characters in it cannot drive the terminal.
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"ID:", uuid_text(account->id)},
      {"API client ID:", uuid_text(account->username)},
      {"API secret:", safe_text(account->api_secret)},
      {"Workspace ID:", uuid_text(account->workspace_id)},
      {"Created at:", time_text(account->created_at)},
  };
  // The writes go out one by one and the first to fail ends the command, so each is checked
  // through not_shown.
  OZ_CO_CHECK_MAP(ctx.out("Service account created.\n"), not_shown);
  auto labelled = [](std::string label, const std::string& value) {
    // Pads to 15 columns: "API client ID:" has 14 characters and gets one space, "ID:" gets
    // twelve. The max keeps a longer label from being cut.
    label.resize(std::max<std::size_t>(label.size(), 15), ' ');
    return label + value + "\n";
  };
  for (const auto& [label, value] : lines) OZ_CO_CHECK_MAP(ctx.out(labelled(label, value)), not_shown);
  // Decided by the account the service returned, not by the arguments.
  if (account->description)
    OZ_CO_CHECK_MAP(ctx.out(labelled("Description:", safe_text(*account->description))), not_shown);
  OZ_CO_CHECK_MAP(ctx.out("\n"), not_shown);
  OZ_CO_CHECK_MAP(ctx.out("Store the API secret securely \xE2\x80\x94 it will not be shown again.\n"), not_shown);
  co_return Unit{};
}

}  // namespace

const CommandRow<ServiceAccountArgs>& row() {
  // The keys "name" and "description" are those create_of looks up, so the two places must change
  // together.
  const auto& tree = OZ_AT_LOAD(group<ServiceAccountArgs>(
      "service-account", "Manage Ostrel Zurud service accounts",
      leaf("create", "Create a new service account for a workspace",
           workspace_ref({{"name", 'n', "name", "NAME", ValueKind::Text, true},
                          {"description", 'd', "description", "DESCRIPTION", ValueKind::Text}}),
           create_of, create)));
  return tree;
}

Op<Unit> run(const CommandContext& ctx, const ServiceAccountArgs& args) { return row().run(ctx, args); }

}  // namespace client_cli::service_account
