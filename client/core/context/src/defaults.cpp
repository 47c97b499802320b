/*
 * Turns a workspace or organization selector into an id and stores such an id as the configured
 * default. An id selector is answered directly, while a name goes through the listing lookups
 * under the module's name policy. The setters resolve first and touch the configuration only on
 * success. Errors from a lookup or a save are handed back to the caller as the result.
 */
#include "client_core/context/defaults.hpp"

#include "client_core/context/names.hpp"
#include "contract_utils/try.hpp"

namespace client_core::config {

namespace {

using context::kModuleNames;

// Joins the outcome of a save with the id that was saved: a failure becomes a client error through
// save_error, and success yields the id.
Result<Uuid> stored(tl::expected<void, SaveFailure> saved, const Uuid& id) {
  OZ_TRY_MAP(std::move(saved), save_error);
  return id;
}

}  // namespace

asio::awaitable<Result<Uuid>> resolve_organization(std::shared_ptr<ControlPlaneApi> api,
                                                   OrganizationSelector organization) {
  if (auto* by_id = std::get_if<ById>(&organization)) co_return by_id->id;
  std::string name = std::get<ByName>(organization).name;
  OZ_CO_TRY(found, co_await context::find_organization(std::move(api), std::move(name), kModuleNames));
  co_return found->id;
}

asio::awaitable<Result<Uuid>> resolve_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                std::optional<OrganizationSelector> organization) {
  // An id needs no narrowing, so the organization is not even resolved here, and a wrong
  // organization name goes unnoticed.
  if (auto* by_id = std::get_if<ById>(&workspace)) co_return by_id->id;
  std::string name = std::get<ByName>(workspace).name;
  std::optional<Uuid> organization_id;
  if (organization) {
    // api is copied here, not moved, because the workspace lookup below still needs it. An
    // organization that cannot be resolved ends the call before workspaces are listed.
    OZ_CO_TRY(org, co_await resolve_organization(api, std::move(*organization)));
    organization_id = *org;
  }
  OZ_CO_TRY(found, co_await context::find_workspace(std::move(api), std::move(name), organization_id, kModuleNames));
  co_return found->id;
}

asio::awaitable<Result<Uuid>> set_default_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                    std::optional<OrganizationSelector> organization) {
  OZ_CO_TRY(id, co_await resolve_workspace(std::move(api), std::move(workspace), std::move(organization)));
  // The id is written to the in-memory configuration even if the save then fails, so an error here
  // does not mean the default is unchanged.
  co_return stored(update([&](Config& c) { c.default_workspace_id = *id; }, SaveWait::bounded), *id);
}

asio::awaitable<Result<Uuid>> set_default_organization(std::shared_ptr<ControlPlaneApi> api,
                                                       OrganizationSelector organization) {
  OZ_CO_TRY(id, co_await resolve_organization(std::move(api), std::move(organization)));
  co_return stored(update([&](Config& c) { c.default_organization_id = *id; }, SaveWait::bounded), *id);
}

asio::awaitable<Result<std::optional<Uuid>>> resolve_default_workspace_id(
    std::shared_ptr<ControlPlaneApi> api, std::optional<WorkspaceSelector> workspace,
    std::optional<OrganizationSelector> organization) {
  // An explicit workspace wins, then the configured default, then the user's own default from the
  // server. Without a workspace the organization is ignored.
  if (workspace) {
    OZ_CO_TRY(id, co_await resolve_workspace(std::move(api), std::move(*workspace), std::move(organization)));
    co_return std::optional<Uuid>(*id);
  }
  if (auto id = default_workspace_id()) co_return id;
  OZ_CO_TRY(user, co_await api->get_user());
  // This may be empty: a user without a default workspace is a success with no id, not an error.
  co_return user->default_workspace_id;
}

}  // namespace client_core::config
