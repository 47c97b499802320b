// Typed names to records by the command line's name rule. Awaited calls
// take named values only (see try.hpp: GCC 12 and co_await).

#include "client_cli/commands.hpp"
#include "client_core/context/names.hpp"
#include "contract_utils/try.hpp"

namespace client_cli {

using client_core::context::kCommandLineNames;

namespace organization {

// The parameters are taken by value, so the coroutine's frame keeps the client and the name alive
// while the request is awaited.
Op<std::vector<api_models::OrganizationModel>> list_organizations(std::shared_ptr<ControlPlaneApi> client,
                                                                  std::optional<std::string> name) {
  co_return co_await client->list_organizations(std::move(name));
}

// Fails when no organization matches and also when several do: ACME and Acme both match a typed
// acme, and neither is picked.
Op<api_models::OrganizationModel> resolve_organization(std::shared_ptr<ControlPlaneApi> client, std::string name) {
  co_return co_await client_core::context::find_organization(std::move(client), std::move(name), kCommandLineNames);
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
  std::optional<Uuid> org;
  // Without an organization name, org stays empty, and a workspace name found in two organizations
  // is then an error.
  if (organization_name) {
    // The client is copied, not moved, because the workspace lookup below still needs it. A failed
    // lookup returns its error here, before any workspace is looked up.
    OZ_CO_TRY(o, co_await organization::resolve_organization(client, *organization_name));
    org = o->id;
  }
  co_return co_await client_core::context::find_workspace(std::move(client), std::move(workspace_name), org,
                                                          kCommandLineNames);
}

}  // namespace workspace

}  // namespace client_cli
