#pragma once
// The two questions callers ask about a workspace's AWS connection. The
// control plane answers 404 when a workspace has none; that is an answer
// here, not an error.

#include <memory>
#include <optional>

#include "client_core/client_control_plane/api.hpp"

namespace client_core::workspace_aws {

using client_control_plane::ControlPlaneApi;
using contract_utils::Uuid;
using client_control_plane::WorkspaceAwsConnectionModel;

// A StatusError 404, or an HTTP transport error of the status kind with 404.
bool is_not_found(const ClientError& e);

// The connection, or none when the workspace has no connection.
asio::awaitable<Result<std::optional<WorkspaceAwsConnectionModel>>> get_aws_connection(
    std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id);

// True only for a connection whose set-up has completed.
asio::awaitable<Result<bool>> is_aws_connected(std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id);

}  // namespace client_core::workspace_aws
