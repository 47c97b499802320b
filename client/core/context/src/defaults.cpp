#include "client_core/context/defaults.hpp"

#include "client_core/context/names.hpp"

namespace client_core::config {

namespace {

using context::kModuleNames;

Result<Uuid> stored(tl::expected<void, std::string> saved, const Uuid& id) {
  if (!saved) return tl::unexpected(ClientError::auth_load(std::move(saved.error())));
  return id;
}

}  // namespace

bool names_match(std::string_view wanted, std::string_view name) { return kModuleNames.matches(wanted, name); }

asio::awaitable<Result<Uuid>> resolve_organization(std::shared_ptr<ControlPlaneApi> api,
                                                   OrganizationSelector organization) {
  if (auto* by_id = std::get_if<ById>(&organization)) co_return by_id->id;
  std::string name = std::get<ByName>(organization).name;
  auto found = co_await context::find_organization(std::move(api), std::move(name), kModuleNames);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  co_return found->id;
}

asio::awaitable<Result<Uuid>> resolve_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                std::optional<OrganizationSelector> organization) {
  if (auto* by_id = std::get_if<ById>(&workspace)) co_return by_id->id;
  std::string name = std::get<ByName>(workspace).name;
  std::optional<Uuid> organization_id;
  if (organization) {
    auto org = co_await resolve_organization(api, std::move(*organization));
    if (!org) co_return tl::unexpected(std::move(org.error()));
    organization_id = *org;
  }
  auto found = co_await context::find_workspace(std::move(api), std::move(name), organization_id, kModuleNames);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  co_return found->id;
}

asio::awaitable<Result<Uuid>> set_default_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                    std::optional<OrganizationSelector> organization) {
  auto id = co_await resolve_workspace(std::move(api), std::move(workspace), std::move(organization));
  if (!id) co_return id;
  auto cfg = config_mut();
  cfg->default_workspace_id = *id;
  co_return stored(save_config(*cfg), *id);
}

asio::awaitable<Result<Uuid>> set_default_organization(std::shared_ptr<ControlPlaneApi> api,
                                                       OrganizationSelector organization) {
  auto id = co_await resolve_organization(std::move(api), std::move(organization));
  if (!id) co_return id;
  auto cfg = config_mut();
  cfg->default_organization_id = *id;
  co_return stored(save_config(*cfg), *id);
}

asio::awaitable<Result<std::optional<Uuid>>> resolve_default_workspace_id(
    std::shared_ptr<ControlPlaneApi> api, std::optional<WorkspaceSelector> workspace,
    std::optional<OrganizationSelector> organization) {
  if (workspace) {
    auto id = co_await resolve_workspace(std::move(api), std::move(*workspace), std::move(organization));
    if (!id) co_return tl::unexpected(std::move(id.error()));
    co_return std::optional<Uuid>(*id);
  }
  if (auto id = default_workspace_id()) co_return id;
  auto user = co_await api->get_user();
  if (!user) co_return tl::unexpected(std::move(user.error()));
  co_return user->default_workspace_id;
}

}  // namespace client_core::config
