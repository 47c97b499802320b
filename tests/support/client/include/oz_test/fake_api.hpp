/*
 * Implements the control-plane interface with two macros, which generate one coroutine per
 * operation. The scripted kind forwards its arguments to the matching on_ function, and the
 * unscripted kind has no such function and always fails. Both record the name first, under a
 * mutex, so calls and count can be read while operations run on other threads. The on_ functions
 * have no such guard, so set them before the code under test starts.
 */
#pragma once
// A ControlPlaneApi whose operations answer from functions a test sets, for
// code that sits on top of the interface (waits, the command line). Every
// call is recorded by name; an operation the test left unset fails with
// "unscripted <name>", so a request the code should not make shows up as an
// error and in the record.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "client_core/client_control_plane/api.hpp"
#include "oz_test/run.hpp"

namespace oz_test {

namespace ccp = client_core::client_control_plane;
namespace am = api_models;
using client_core::ClientError;
using client_core::Result;
using client_core::Unit;
using contract_utils::Uuid;

class FakeApi : public ccp::ControlPlaneApi {
 public:
  // Gives the macros below a short return type, so that they can write Op<T> with the result type
  // they are given.
  template <class T>
  using Op = ccp::Op<T>;

  // The on_ functions are ordinary functions, not coroutines: they run to their end inside the
  // operation and cannot wait for anything. They return a Result, so a test can script an error as
  // well as a value.
  std::function<Result<Unit>()> on_login;
  // The arguments are the id, the secret and whether the sign-in is interactive, in that order.
  std::function<Result<Unit>(std::optional<std::string>, std::optional<std::string>, bool)> on_authenticate;
  std::function<Result<am::OrganizationModel>(std::string)> on_create_organization;
  std::function<Result<Unit>(Uuid)> on_delete_organization;
  std::function<Result<std::vector<am::OrganizationModel>>(std::optional<std::string>)> on_list_organizations;
  std::function<Result<am::WorkspaceModel>(ccp::CreateWorkspaceBody)> on_create_workspace;
  std::function<Result<Unit>(Uuid)> on_delete_workspace;
  std::function<Result<std::vector<am::WorkspaceModel>>(std::optional<std::string>, std::optional<Uuid>)>
      on_list_workspaces;
  std::function<Result<std::optional<am::WorkspaceClusterDefaultsModel>>(Uuid)> on_get_workspace_cluster_defaults;
  std::function<Result<ccp::WorkspaceSetupUrlModel>(Uuid)> on_get_aws_workspace_setup_url;
  std::function<Result<ccp::WorkspaceAwsConnectionModel>(Uuid)> on_get_workspace_aws_connection;
  std::function<Result<am::DeleteWorkspaceModel>(Uuid)> on_delete_workspace_aws_connection;
  // The workspace id comes first and the cluster id second. Both are Uuid, so a handler that swaps
  // them still compiles.
  std::function<Result<am::ComputeModel>(Uuid, Uuid)> on_get_compute_cluster;
  std::function<Result<Unit>(Uuid, Uuid)> on_stop_compute_cluster;
  std::function<Result<am::ComputeModel>(Uuid, am::StartComputeModel)> on_start_compute_cluster;
  // The optional keeps a call with no status filter apart from one with an empty list, and a
  // handler sees which of them it got.
  std::function<Result<std::vector<am::ComputeModel>>(Uuid, std::optional<std::vector<am::ComputeStatusModel>>)>
      on_list_compute_clusters;
  std::function<Result<ccp::WorkspaceAPITokenModel>(Uuid, std::string, std::optional<std::string>)>
      on_create_service_account;

  // Returns a copy made under the lock, so the result does not change when further calls are
  // recorded.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // Adds 1 for each equal name. The whole name is compared, so "delete_workspace" does not count
    // "delete_workspace_aws_connection".
    for (const auto& c : calls_) n += c == name;
    return n;
  }

// The parameter and argument lists come in their own parentheses, so that their commas do not
// split the macro's arguments. (Unit, delete_workspace, (Uuid id), (id)) becomes an override
// delete_workspace(Uuid id) that records "delete_workspace" and returns on_delete_workspace(id). A
// result type with a bare comma, such as a map, would need an alias first.
#define OZ_FAKE_SCRIPTED(T, name, params, args)                                                   \
  Op<T> name params override {                                                                    \
    record(#name);                                                                                \
    if (!on_##name) co_return tl::unexpected(ClientError::other("unscripted " #name));            \
    co_return on_##name args;                                                                     \
  }
// Parameters can stay unnamed, as they are not used. To make an operation scriptable, add an on_
// member for it, name its parameters and move it to the other macro.
#define OZ_FAKE_UNSCRIPTED(T, name, params)                                          \
  Op<T> name params override {                                                       \
    record(#name);                                                                   \
    co_return tl::unexpected(ClientError::other("unscripted " #name));               \
  }

  // Each line has to match a virtual function of the interface: through `override`, a changed
  // signature there stops the build here. Arguments that own memory are moved on to the handler,
  // since the operation does not use them again.
  OZ_FAKE_SCRIPTED(Unit, login, (), ())
  OZ_FAKE_SCRIPTED(Unit, authenticate,
                   (std::optional<std::string> id, std::optional<std::string> secret, bool interactive),
                   (std::move(id), std::move(secret), interactive))
  OZ_FAKE_UNSCRIPTED(Unit, clear_tokens, ())
  OZ_FAKE_UNSCRIPTED(std::string, auth_header, ())
  OZ_FAKE_UNSCRIPTED(std::string, access_token, ())
  OZ_FAKE_UNSCRIPTED(am::OrganizationModel, get_organization, (Uuid))
  OZ_FAKE_SCRIPTED(am::OrganizationModel, create_organization, (std::string name), (std::move(name)))
  OZ_FAKE_SCRIPTED(Unit, delete_organization, (Uuid id), (id))
  OZ_FAKE_SCRIPTED(std::vector<am::OrganizationModel>, list_organizations, (std::optional<std::string> name),
                   (std::move(name)))
  OZ_FAKE_SCRIPTED(am::WorkspaceModel, create_workspace, (ccp::CreateWorkspaceBody body), (std::move(body)))
  OZ_FAKE_UNSCRIPTED(am::WorkspaceModel, get_workspace, (Uuid))
  OZ_FAKE_SCRIPTED(Unit, delete_workspace, (Uuid id), (id))
  OZ_FAKE_SCRIPTED(std::vector<am::WorkspaceModel>, list_workspaces,
                   (std::optional<std::string> name, std::optional<Uuid> org), (std::move(name), org))
  OZ_FAKE_SCRIPTED(std::optional<am::WorkspaceClusterDefaultsModel>, get_workspace_cluster_defaults, (Uuid id),
                   (id))
  OZ_FAKE_UNSCRIPTED(Unit, set_workspace_cluster_defaults, (Uuid, am::WorkspaceClusterDefaultsModel))
  OZ_FAKE_UNSCRIPTED(am::WorkspaceWithUrlModel, create_aws_workspace, (ccp::CreateWorkspaceBody))
  OZ_FAKE_SCRIPTED(ccp::WorkspaceSetupUrlModel, get_aws_workspace_setup_url, (Uuid id), (id))
  OZ_FAKE_UNSCRIPTED(ccp::WorkspaceAwsStackModel, get_aws_workspace_stack, (Uuid))
  OZ_FAKE_SCRIPTED(ccp::WorkspaceAwsConnectionModel, get_workspace_aws_connection, (Uuid id), (id))
  OZ_FAKE_SCRIPTED(am::DeleteWorkspaceModel, delete_workspace_aws_connection, (Uuid id), (id))
  OZ_FAKE_UNSCRIPTED(am::WorkspaceModel, create_on_prem_workspace, (ccp::CreateWorkspaceBody))
  OZ_FAKE_UNSCRIPTED(Unit, delete_on_prem_workspace, (Uuid))
  OZ_FAKE_UNSCRIPTED(am::ManifestModel, find_manifest, (Uuid, std::string))
  OZ_FAKE_SCRIPTED(am::ComputeModel, get_compute_cluster, (Uuid ws, Uuid id), (ws, id))
  OZ_FAKE_SCRIPTED(Unit, stop_compute_cluster, (Uuid ws, Uuid id), (ws, id))
  OZ_FAKE_UNSCRIPTED(ccp::ComputeClusterPublicInfoModel, get_compute_cluster_public_info, (Uuid, Uuid))
  OZ_FAKE_UNSCRIPTED(std::vector<am::ComputeClusterNodeInfoModel>, list_compute_cluster_nodes, (Uuid, Uuid))
  OZ_FAKE_UNSCRIPTED(am::ManifestModel, register_manifest, (Uuid, am::RegisterManifestModel))
  OZ_FAKE_UNSCRIPTED(Unit, unregister_manifest, (Uuid, std::string))
  OZ_FAKE_UNSCRIPTED(am::ComputeModel, start_manifest, (Uuid, am::StartManifestModel))
  OZ_FAKE_SCRIPTED(am::ComputeModel, start_compute_cluster, (Uuid ws, am::StartComputeModel body),
                   (ws, std::move(body)))
  OZ_FAKE_SCRIPTED(std::vector<am::ComputeModel>, list_compute_clusters,
                   (Uuid ws, std::optional<std::vector<am::ComputeStatusModel>> statuses), (ws, std::move(statuses)))
  OZ_FAKE_UNSCRIPTED(am::QueryWithStateTimingAndResultModel, get_query, (Uuid, Uuid))
  OZ_FAKE_UNSCRIPTED(Unit, cancel_query, (Uuid, Uuid))
  OZ_FAKE_UNSCRIPTED(std::vector<am::QueryModel>, list_queries, (Uuid, ccp::QueryListFilter))
  OZ_FAKE_UNSCRIPTED(Unit, report_query_started, (Uuid, Uuid, ccp::DateTime))
  OZ_FAKE_UNSCRIPTED(Unit, update_query, (Uuid, Uuid, ccp::QueryUpdateModel))
  OZ_FAKE_UNSCRIPTED(Unit, report_query_failed, (Uuid, Uuid, std::string, ccp::DateTime))
  OZ_FAKE_UNSCRIPTED(am::UserModel, get_user, ())
  OZ_FAKE_UNSCRIPTED(Unit, update_user, (Uuid))
  OZ_FAKE_UNSCRIPTED(std::vector<ccp::WorkspaceApiTokenWithNameModel>, list_service_accounts, (Uuid))
  OZ_FAKE_SCRIPTED(ccp::WorkspaceAPITokenModel, create_service_account,
                   (Uuid ws, std::string name, std::optional<std::string> description),
                   (ws, std::move(name), std::move(description)))
  OZ_FAKE_UNSCRIPTED(Unit, delete_service_account, (Uuid, Uuid))

#undef OZ_FAKE_SCRIPTED
#undef OZ_FAKE_UNSCRIPTED

 private:
  // The lock is released on return, before the handler runs, so a handler may itself call calls or
  // count without a deadlock.
  void record(const char* name) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(name);
  }
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mu_;
  // Holds names in the order the operations began, repeats included, and not the order in which
  // they finished.
  std::vector<std::string> calls_;
};

// Ids of the fixtures, readable in failure output.
inline Uuid uuid_of(std::uint8_t n) {
  // The number goes into the last byte and the rest stay zero, so the 256 possible values give
  // distinct ids and the same number gives the same id every time.
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return Uuid(b);
}

// The harness of the command tests names its own member `run`, which hides
// oz_test::run inside it.
template <class T>
T run_sync(asio::awaitable<T> work) {
  // At namespace scope the plain name still finds oz_test::run. The work is moved because an asio
  // awaitable cannot be copied.
  return run(std::move(work));
}

}  // namespace oz_test
