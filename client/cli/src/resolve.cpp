// Typed names to records: full Unicode lower case, then exact equality. The
// service's own filter only narrows the listing; it is never relied upon.
// Awaited calls take named values only (GCC 12 destroys temporaries of a
// co_await expression twice).

#include "client_cli/commands.hpp"
#include "client_cli/text.hpp"

namespace client_cli {

namespace organization {

Op<std::vector<api_models::OrganizationModel>> list_organizations(std::shared_ptr<ControlPlaneApi> client,
                                                                  std::optional<std::string> name) {
  co_return co_await client->list_organizations(std::move(name));
}

Op<api_models::OrganizationModel> resolve_organization(std::shared_ptr<ControlPlaneApi> client, std::string name) {
  const std::string key = lower_case(name);
  std::optional<std::string> filter = key;
  auto all = co_await list_organizations(client, std::move(filter));
  if (!all) co_return tl::unexpected(std::move(all.error()));
  std::vector<api_models::OrganizationModel> kept;
  for (auto& o : *all)
    if (lower_case(o.name) == key) kept.push_back(std::move(o));
  if (kept.empty())
    co_return tl::unexpected(ClientError::other(
        "No organization with the name " + name +
        " was found.\n\nHint: Run `oc organization list` to see the ones you have, or `oc organization setup --name " +
        name + "` to create this one."));
  if (kept.size() > 1) {
    std::string ids;
    for (const auto& o : kept) ids += (ids.empty() ? "" : ", ") + o.id.to_string();
    co_return tl::unexpected(ClientError::other(
        "You have " + std::to_string(kept.size()) + " organizations named " + name + ": " + ids +
        ".\n\nHint: Refer to the organization by ID with `oc.Organization(id=UUID('...'))`, or ask an admin of one "
        "of them to rename it in the dashboard under Organization > Settings."));
  }
  co_return std::move(kept.front());
}

}  // namespace organization

namespace workspace {

Op<std::vector<api_models::WorkspaceModel>> list_workspaces(std::shared_ptr<ControlPlaneApi> client,
                                                            std::optional<std::string> name,
                                                            std::optional<Uuid> organization_id) {
  co_return co_await client->list_workspaces(std::move(name), organization_id);
}

Op<api_models::WorkspaceModel> resolve_workspace(std::shared_ptr<ControlPlaneApi> client,
                                                 std::optional<std::string> organization_name,
                                                 std::string workspace_name) {
  const std::string key = lower_case(workspace_name);
  std::optional<Uuid> org;
  if (organization_name) {
    auto o = co_await organization::resolve_organization(client, *organization_name);
    if (!o) co_return tl::unexpected(std::move(o.error()));
    org = o->id;
  }
  std::optional<std::string> filter = key;
  auto all = co_await list_workspaces(client, std::move(filter), org);
  if (!all) co_return tl::unexpected(std::move(all.error()));
  std::vector<api_models::WorkspaceModel> kept;
  for (auto& w : *all)
    if (lower_case(w.name) == key) kept.push_back(std::move(w));
  if (kept.empty()) co_return tl::unexpected(ClientError::other("No workspace with the name " + workspace_name + " was found"));
  if (kept.size() > 1)
    co_return tl::unexpected(ClientError::other("Multiple workspaces with the name " + workspace_name +
                                                " were found. Specify an organization"));
  co_return std::move(kept.front());
}

}  // namespace workspace

}  // namespace client_cli
