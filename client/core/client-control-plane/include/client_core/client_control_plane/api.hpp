/*
 * Abstract contract for talking to the control plane, so that callers depend on model types and
 * Result rather than on a transport. ControlPlaneClient implements it, and its REST operations
 * share one path: SignIn::ensure_token first, then the endpoint call. A failure in the token step
 * ends the operation before the endpoint is called. A failed answer goes through from_rest_error
 * together with the kind of credential that was used.
 */
#pragma once
// ControlPlaneApi: every control-plane operation as one asynchronous call.
// Calling an operation only creates its pending awaitable (the arguments are
// moved into its frame); nothing is looked at or sent until it is awaited.
// Destroying it, or cancelling it through its cancellation slot, abandons it
// at whatever stage it stands, request in flight included.
//
// Callers hold the interface through a shared pointer and keep it alive
// until their pending operations have finished or been destroyed.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api_models/compute.hpp"
#include "api_models/compute_requests.hpp"
#include "api_models/manifest.hpp"
#include "api_models/organization.hpp"
#include "api_models/query.hpp"
#include "api_models/user.hpp"
#include "api_models/workspace.hpp"
#include "client_core/client_control_plane/records.hpp"
#include "client_core/error.hpp"

namespace client_core::client_control_plane {

// The awaited value is a Result, so callers must check it before reading T. An asio awaitable is
// move-only and consumed by co_await, so trying again means calling the operation again.
template <class T>
using Op = asio::awaitable<Result<T>>;

// Everything but the destructor is pure virtual: an operation added here leaves ControlPlaneClient
// and any other implementation abstract until they override it.
class ControlPlaneApi {
 public:
  virtual ~ControlPlaneApi() = default;

  // Sign-in and tokens.
  virtual Op<Unit> login() = 0;
  // Text is taken by value here and below because the body runs only once awaited; a reference or
  // view could outlive the caller's string by then.
  virtual Op<Unit> authenticate(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                                bool interactive) = 0;
  virtual Op<Unit> clear_tokens() = 0;
  virtual Op<std::string> auth_header() = 0;
  virtual Op<std::string> access_token() = 0;

  // Organizations.
  virtual Op<api_models::OrganizationModel> get_organization(Uuid id) = 0;
  virtual Op<api_models::OrganizationModel> create_organization(std::string name) = 0;
  virtual Op<Unit> delete_organization(Uuid id) = 0;
  // ControlPlaneClient::paginated_request gathers a listing from page 1 until the page number
  // reaches the reported total. With a total of 3 it makes three calls; with 0 it makes one and
  // stops. A failure on page 3 discards the items of pages 1 and 2, so a partial list is never
  // returned.
  virtual Op<std::vector<api_models::OrganizationModel>> list_organizations(std::optional<std::string> name) = 0;

  // Workspaces.
  virtual Op<api_models::WorkspaceModel> create_workspace(CreateWorkspaceBody body) = 0;
  virtual Op<api_models::WorkspaceModel> get_workspace(Uuid id) = 0;
  virtual Op<Unit> delete_workspace(Uuid id) = 0;
  virtual Op<std::vector<api_models::WorkspaceModel>> list_workspaces(std::optional<std::string> name,
                                                                      std::optional<Uuid> organization_id) = 0;
  // None when the workspace has no defaults.
  virtual Op<std::optional<api_models::WorkspaceClusterDefaultsModel>> get_workspace_cluster_defaults(Uuid id) = 0;
  // The defaults are not optional, so this call cannot express the "none" that the getter may
  // return.
  virtual Op<Unit> set_workspace_cluster_defaults(Uuid id, api_models::WorkspaceClusterDefaultsModel defaults) = 0;
  virtual Op<api_models::WorkspaceWithUrlModel> create_aws_workspace(CreateWorkspaceBody body) = 0;
  virtual Op<WorkspaceSetupUrlModel> get_aws_workspace_setup_url(Uuid id) = 0;
  virtual Op<WorkspaceAwsStackModel> get_aws_workspace_stack(Uuid id) = 0;
  virtual Op<WorkspaceAwsConnectionModel> get_workspace_aws_connection(Uuid id) = 0;
  virtual Op<api_models::DeleteWorkspaceModel> delete_workspace_aws_connection(Uuid id) = 0;
  virtual Op<api_models::WorkspaceModel> create_on_prem_workspace(CreateWorkspaceBody body) = 0;
  virtual Op<Unit> delete_on_prem_workspace(Uuid id) = 0;

  // Compute clusters and manifests.
  virtual Op<api_models::ManifestModel> find_manifest(Uuid workspace_id, std::string name) = 0;
  // Both ids have the same type, so swapped arguments still compile. Wherever an operation takes
  // two ids, the workspace comes first.
  virtual Op<api_models::ComputeModel> get_compute_cluster(Uuid workspace_id, Uuid compute_id) = 0;
  virtual Op<Unit> stop_compute_cluster(Uuid workspace_id, Uuid compute_id) = 0;
  virtual Op<ComputeClusterPublicInfoModel> get_compute_cluster_public_info(Uuid workspace_id, Uuid compute_id) = 0;
  virtual Op<std::vector<api_models::ComputeClusterNodeInfoModel>> list_compute_cluster_nodes(Uuid workspace_id,
                                                                                              Uuid compute_id) = 0;
  virtual Op<api_models::ManifestModel> register_manifest(Uuid workspace_id,
                                                          api_models::RegisterManifestModel manifest) = 0;
  virtual Op<Unit> unregister_manifest(Uuid workspace_id, std::string name) = 0;
  virtual Op<api_models::ComputeModel> start_manifest(Uuid workspace_id, api_models::StartManifestModel body) = 0;
  virtual Op<api_models::ComputeModel> start_compute_cluster(Uuid workspace_id, api_models::StartComputeModel body) = 0;
  // An absent list and an empty one are different values, and an implementation has to handle
  // both.
  virtual Op<std::vector<api_models::ComputeModel>> list_compute_clusters(
      Uuid workspace_id, std::optional<std::vector<api_models::ComputeStatusModel>> statuses) = 0;

  // Queries.
  virtual Op<api_models::QueryWithStateTimingAndResultModel> get_query(Uuid workspace_id, Uuid query_id) = 0;
  virtual Op<Unit> cancel_query(Uuid workspace_id, Uuid query_id) = 0;
  virtual Op<std::vector<api_models::QueryModel>> list_queries(Uuid workspace_id, QueryListFilter filter) = 0;
  // The timestamp is fixed when the operation is created, so a delay before awaiting it does not
  // shift the reported time.
  virtual Op<Unit> report_query_started(Uuid workspace_id, Uuid query_id, DateTime timestamp) = 0;
  virtual Op<Unit> update_query(Uuid workspace_id, Uuid query_id, QueryUpdateModel update) = 0;
  virtual Op<Unit> report_query_failed(Uuid workspace_id, Uuid query_id, std::string error, DateTime timestamp) = 0;

  // The user.
  virtual Op<api_models::UserModel> get_user() = 0;
  virtual Op<Unit> update_user(Uuid default_workspace_id) = 0;

  // Service accounts.
  virtual Op<std::vector<WorkspaceApiTokenWithNameModel>> list_service_accounts(Uuid workspace_id) = 0;
  virtual Op<WorkspaceAPITokenModel> create_service_account(Uuid workspace_id, std::string name,
                                                            std::optional<std::string> description) = 0;
  // Takes the account's user id, not the name given to create_service_account.
  virtual Op<Unit> delete_service_account(Uuid workspace_id, Uuid user_id) = 0;
};

}  // namespace client_core::client_control_plane
