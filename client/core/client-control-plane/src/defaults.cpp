/*
 * Turns a workspace or organization selector, held as an id or a name, into an id, and stores such
 * an id as the configured default. An id is returned without any request; a name goes through the
 * listing call, whose answer is filtered again here so that exactly one match is accepted. The
 * setters resolve first and change the shared configuration only once that has succeeded. The
 * default lookup tries an explicit selector, then the configured default, then the user record.
 */
#include "client_core/client_control_plane/defaults.hpp"

#include "contract_utils/text.hpp"

namespace client_core::config {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Collects every match instead of stopping at the first, so callers can tell none, one and several
// apart: for "dup", records "dup" and "DUP" give two ids.
template <class Record>
std::vector<Uuid> matching_ids(const std::vector<Record>& records, std::string_view wanted) {
  std::vector<Uuid> out;
  for (const auto& r : records)
    if (names_match(wanted, r.name)) out.push_back(r.id);
  return out;
}

Result<Uuid> stored(tl::expected<void, std::string> saved, const Uuid& id) {
  if (!saved) return tl::unexpected(ClientError::auth_load(std::move(saved.error())));
  return id;
}

}  // namespace

bool names_match(std::string_view wanted, std::string_view name) {
  if (wanted.size() != name.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (fold(wanted[i]) != fold(name[i])) return false;
  return true;
}

asio::awaitable<Result<Uuid>> resolve_organization(std::shared_ptr<ControlPlaneApi> api,
                                                   OrganizationSelector organization) {
  if (auto* by_id = std::get_if<ById>(&organization)) co_return by_id->id;
  const std::string name = std::get<ByName>(organization).name;
  auto listed = co_await api->list_organizations(name);
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  auto ids = matching_ids(*listed, name);
  if (ids.size() == 1) co_return ids.front();
  if (ids.empty())
    co_return tl::unexpected(ClientError::other("No organization named " + contract_utils::quote_debug(name) +
                                                " was found"));
  co_return tl::unexpected(ClientError::other("Multiple organizations named " + contract_utils::quote_debug(name)));
}

// With a workspace id the organization is neither looked up nor checked.
asio::awaitable<Result<Uuid>> resolve_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                std::optional<OrganizationSelector> organization) {
  if (auto* by_id = std::get_if<ById>(&workspace)) co_return by_id->id;
  const std::string name = std::get<ByName>(workspace).name;
  std::optional<Uuid> organization_id;
  if (organization) {
    // The client is copied here, not moved, because the workspace listing below still needs it.
    auto org = co_await resolve_organization(api, std::move(*organization));
    if (!org) co_return tl::unexpected(std::move(org.error()));
    organization_id = *org;
  }
  auto listed = co_await api->list_workspaces(name, organization_id);
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  auto ids = matching_ids(*listed, name);
  if (ids.size() == 1) co_return ids.front();
  if (ids.empty())
    co_return tl::unexpected(ClientError::other("Workspace " + contract_utils::quote_debug(name) + " does not exist"));
  co_return tl::unexpected(ClientError::other("Multiple workspaces named " + contract_utils::quote_debug(name) +
                                              ".\n\nHint: pass an organization to disambiguate."));
}

asio::awaitable<Result<Uuid>> set_default_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                    std::optional<OrganizationSelector> organization) {
  auto id = co_await resolve_workspace(std::move(api), std::move(workspace), std::move(organization));
  if (!id) co_return id;
  // Fetched after the await has ended, so no handle to the configuration is held across a
  // suspension.
  auto cfg = config_mut();
  cfg->default_workspace_id = *id;
  // Memory is changed before the save and not rolled back: when the save fails, the caller gets an
  // error while the new default stays in effect in this process.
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
  // The client is still valid here, since it is moved from only in the branch above, which returns
  // on both paths.
  auto user = co_await api->get_user();
  if (!user) co_return tl::unexpected(std::move(user.error()));
  // A user without a default gives success with an empty optional, not an error.
  co_return user->default_workspace_id;
}

}  // namespace client_core::config
