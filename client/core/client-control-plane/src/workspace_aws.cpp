/*
 * Looks up a workspace's AWS connection and turns a 404 into a successful empty answer, so that
 * callers can tell absence from failure. The yes-or-no check is built on that lookup and passes
 * its errors on.
 */
#include "client_core/client_control_plane/workspace_aws.hpp"

#include "contract_utils/try.hpp"

namespace client_core::workspace_aws {

bool is_not_found(const ClientError& e) {
  if (e.kind() == ClientError::Kind::StatusError) return e.status_error().status == 404;
  if (e.kind() == ClientError::Kind::HttpTransportError)
    return e.http_error().kind == error::HttpClientError::Kind::Status && e.http_error().status == 404;
  return false;
}

asio::awaitable<Result<std::optional<WorkspaceAwsConnectionModel>>> get_aws_connection(
    std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id) {
  auto found = co_await client->get_workspace_aws_connection(workspace_id);
  if (found) co_return std::optional<WorkspaceAwsConnectionModel>(std::move(*found));
  if (is_not_found(found.error())) co_return std::optional<WorkspaceAwsConnectionModel>{};
  co_return tl::unexpected(std::move(found.error()));
}

asio::awaitable<Result<bool>> is_aws_connected(std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id) {
  OZ_CO_TRY(found, co_await get_aws_connection(std::move(client), workspace_id));
  // The has_value() test must come first, as an absent connection has no status to read. Absent
  // and Pending both give false.
  co_return found->has_value() && (*found)->status == api_models::AwsConnectionStatusModel::Completed;
}

}  // namespace client_core::workspace_aws
