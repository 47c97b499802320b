#pragma once
// The default workspace and organization: a name or id given by the user is
// turned into an id by asking the control plane, stored in config.toml, and
// found again for calls that name none.
//
// Names are matched by the module's name rule (context::kModuleNames).

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "client_core/client_control_plane/api.hpp"
#include "client_core/config.hpp"

namespace client_core::config {

using client_control_plane::ControlPlaneApi;

asio::awaitable<Result<Uuid>> resolve_organization(std::shared_ptr<ControlPlaneApi> api,
                                                   OrganizationSelector organization);
// An organization, when given, narrows a lookup by name; it is ignored for an id.
asio::awaitable<Result<Uuid>> resolve_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                std::optional<OrganizationSelector> organization);
// Resolve, then store in memory and in config.toml under the write lock. A
// failed save is an AuthLoadError; the new default stays in memory.
asio::awaitable<Result<Uuid>> set_default_workspace(std::shared_ptr<ControlPlaneApi> api, WorkspaceSelector workspace,
                                                    std::optional<OrganizationSelector> organization);
asio::awaitable<Result<Uuid>> set_default_organization(std::shared_ptr<ControlPlaneApi> api,
                                                       OrganizationSelector organization);
// The given workspace, else default_workspace_id(), else the user's default
// from the control plane (which may be none). Stores nothing.
asio::awaitable<Result<std::optional<Uuid>>> resolve_default_workspace_id(
    std::shared_ptr<ControlPlaneApi> api, std::optional<WorkspaceSelector> workspace,
    std::optional<OrganizationSelector> organization);

}  // namespace client_core::config
