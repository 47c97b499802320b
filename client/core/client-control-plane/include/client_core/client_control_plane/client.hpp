#pragma once
// ControlPlaneClient: the one implementation of ControlPlaneApi. It owns the
// REST transport, the (lazily connecting) control-plane gRPC client, the
// sign-in with its held credential, and the token given on the command line.
//
// Every REST operation runs one token step, which installs its token as the
// shared bearer value, then its request, and converts a failure with
// from_rest_error. Listings run the token step once and walk every page the
// service reports. A request copies the bearer value current when it starts,
// so a token another operation installed meanwhile signs it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "api_models/pagination.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "client_core/client_control_plane/sign_in.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_backend_client/client.hpp"
#include "version_number/headers.hpp"
#include "protos_client_control/client.hpp"

namespace client_core::client_control_plane {

namespace backend = ostrel_backend_client::client;

// A request target under the API base: the path, then query parameters in
// the order they are added ("?" before the first, "&" before the others).
class Target {
 public:
  explicit Target(std::string path) : text_(std::move(path)) {}
  // A caller's text: percent-encoded, so it stays one parameter.
  Target& text(std::string_view key, std::string_view value);
  Target& number(std::string_view key, std::int64_t value);
  Target& uuid(std::string_view key, const std::optional<Uuid>& value);
  // A fixed value of ours whose separators must stay as they are
  // ("request_time,asc", comma-joined status names).
  Target& verbatim(std::string_view key, std::string_view value);
  const std::string& str() const { return text_; }

 private:
  std::string text_;
  bool has_query_ = false;
};

// Starts the requests of one operation, each signed with the bearer value
// current when it starts.
class RequestStarter {
 public:
  // `parent`: the span the requests' attempts belong to (a listing's).
  explicit RequestStarter(const backend::BackendClient& backend, http_service::SpanContext parent = {})
      : backend_(&backend), parent_(parent) {}
  backend::RequestBuilder get(const Target& t) const { return start(http_service::Method::Get, t); }
  backend::RequestBuilder post(const Target& t) const { return start(http_service::Method::Post, t); }
  backend::RequestBuilder put(const Target& t) const { return start(http_service::Method::Put, t); }
  backend::RequestBuilder del(const Target& t) const { return start(http_service::Method::Delete, t); }
  backend::RequestBuilder patch(const Target& t) const { return start(http_service::Method::Patch, t); }

 private:
  backend::RequestBuilder start(http_service::Method m, const Target& t) const;
  const backend::BackendClient* backend_;
  http_service::SpanContext parent_;
};

// The control plane's gRPC client (query submission and results): built
// with the client on the same address, it connects on its first call.
using GrpcClientHandle = std::shared_ptr<const protos_client_control::ClientServiceClient>;

// OSTREL_ZURUD_API_ADDR (also when empty), else the configured `api_addr`,
// else "https://<prefix>.<domain>:443" with the prefix from
// OSTREL_ZURUD_API_DOMAIN_PREFIX, the configured `api_domain_prefix` or "api".
std::string resolve_api_addr();

struct ClientOptions {
  // None: resolve_api_addr().
  std::optional<std::string> api_addr;
  // None: the process-wide cell, which must be filled.
  const version_number::VersionHeaders* versions = nullptr;
  backend::ClientSettings settings;
  // Replaces the transport's own chain (tests).
  std::shared_ptr<http_service::HttpService> http;
  // None: the sign-in of this build.
  std::shared_ptr<SignIn> sign_in;
};

// The hard bound of one listing. A service that reports more pages fails the
// listing rather than have part of it pass for the whole.
inline constexpr std::int64_t kMaxPages = 10000;
inline constexpr std::int64_t kPageSize = 1000;

template <class T>
using PageCall = std::function<asio::awaitable<backend::BackendResult<api_models::Paginated<T>>>(
    const RequestStarter&, std::int64_t page, std::int64_t limit, std::int64_t offset)>;

class ControlPlaneClient final : public ControlPlaneApi {
 public:
  // Reads the environment and the configuration once; sends nothing. Fails
  // when the version headers are missing, the address cannot serve as an
  // endpoint of both transports (the gRPC one needs https), or a transport
  // cannot be built. The gRPC client reads the process-wide version cell.
  // A process runtime that cannot start is thrown (runtime::Unavailable), as
  // by everything else that needs it: the binding layer raises it as the one
  // RuntimeError of that state, whichever call met it first.
  static Result<std::shared_ptr<ControlPlaneClient>> create(ClientOptions options = {});

  ControlPlaneClient(const ControlPlaneClient&) = delete;
  ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;

  backend::BackendClient& backend() { return *backend_; }
  const std::string& api_addr() const { return api_addr_; }
  const GrpcClientHandle& grpc() const { return grpc_; }
  SignIn& sign_in() { return *sign_in_; }

  // The command line's --token: the first source a token step tries while
  // the client holds no credential.
  void set_token_override(std::optional<std::string> token);
  std::optional<std::string> token_override() const;

  // The frame of one REST request: token step, the endpoint call, conversion
  // of its failure.
  template <class T>
  using EndpointCall = std::function<asio::awaitable<backend::BackendResult<T>>(const RequestStarter&)>;
  template <class T>
  Op<T> call_with_token(EndpointCall<T> call);
  // One token step, then page after page until the service's last one.
  template <class T>
  Op<std::vector<T>> paginated_request(PageCall<T> page_call);

  Op<Unit> login() override;
  Op<Unit> authenticate(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                        bool interactive) override;
  Op<Unit> clear_tokens() override;
  Op<std::string> auth_header() override;
  Op<std::string> access_token() override;

  Op<api_models::OrganizationModel> get_organization(Uuid id) override;
  Op<api_models::OrganizationModel> create_organization(std::string name) override;
  Op<Unit> delete_organization(Uuid id) override;
  Op<std::vector<api_models::OrganizationModel>> list_organizations(std::optional<std::string> name) override;

  Op<api_models::WorkspaceModel> create_workspace(CreateWorkspaceBody body) override;
  Op<api_models::WorkspaceModel> get_workspace(Uuid id) override;
  Op<Unit> delete_workspace(Uuid id) override;
  Op<std::vector<api_models::WorkspaceModel>> list_workspaces(std::optional<std::string> name,
                                                              std::optional<Uuid> organization_id) override;
  Op<std::optional<api_models::WorkspaceClusterDefaultsModel>> get_workspace_cluster_defaults(Uuid id) override;
  Op<Unit> set_workspace_cluster_defaults(Uuid id, api_models::WorkspaceClusterDefaultsModel defaults) override;
  Op<api_models::WorkspaceWithUrlModel> create_aws_workspace(CreateWorkspaceBody body) override;
  Op<WorkspaceSetupUrlModel> get_aws_workspace_setup_url(Uuid id) override;
  Op<WorkspaceAwsStackModel> get_aws_workspace_stack(Uuid id) override;
  Op<WorkspaceAwsConnectionModel> get_workspace_aws_connection(Uuid id) override;
  Op<api_models::DeleteWorkspaceModel> delete_workspace_aws_connection(Uuid id) override;
  Op<api_models::WorkspaceModel> create_on_prem_workspace(CreateWorkspaceBody body) override;
  Op<Unit> delete_on_prem_workspace(Uuid id) override;

  Op<api_models::ManifestModel> find_manifest(Uuid workspace_id, std::string name) override;
  Op<api_models::ComputeModel> get_compute_cluster(Uuid workspace_id, Uuid compute_id) override;
  Op<Unit> stop_compute_cluster(Uuid workspace_id, Uuid compute_id) override;
  Op<ComputeClusterPublicInfoModel> get_compute_cluster_public_info(Uuid workspace_id, Uuid compute_id) override;
  Op<std::vector<api_models::ComputeClusterNodeInfoModel>> list_compute_cluster_nodes(Uuid workspace_id,
                                                                                      Uuid compute_id) override;
  Op<api_models::ManifestModel> register_manifest(Uuid workspace_id, api_models::RegisterManifestModel manifest) override;
  Op<Unit> unregister_manifest(Uuid workspace_id, std::string name) override;
  Op<api_models::ComputeModel> start_manifest(Uuid workspace_id, api_models::StartManifestModel body) override;
  Op<api_models::ComputeModel> start_compute_cluster(Uuid workspace_id, api_models::StartComputeModel body) override;
  Op<std::vector<api_models::ComputeModel>> list_compute_clusters(
      Uuid workspace_id, std::optional<std::vector<api_models::ComputeStatusModel>> statuses) override;

  Op<api_models::QueryWithStateTimingAndResultModel> get_query(Uuid workspace_id, Uuid query_id) override;
  Op<Unit> cancel_query(Uuid workspace_id, Uuid query_id) override;
  Op<std::vector<api_models::QueryModel>> list_queries(Uuid workspace_id, QueryListFilter filter) override;
  Op<Unit> report_query_started(Uuid workspace_id, Uuid query_id, DateTime timestamp) override;
  Op<Unit> update_query(Uuid workspace_id, Uuid query_id, QueryUpdateModel update) override;
  Op<Unit> report_query_failed(Uuid workspace_id, Uuid query_id, std::string error, DateTime timestamp) override;

  Op<api_models::UserModel> get_user() override;
  Op<Unit> update_user(Uuid default_workspace_id) override;

  Op<std::vector<WorkspaceApiTokenWithNameModel>> list_service_accounts(Uuid workspace_id) override;
  Op<WorkspaceAPITokenModel> create_service_account(Uuid workspace_id, std::string name,
                                                    std::optional<std::string> description) override;
  Op<Unit> delete_service_account(Uuid workspace_id, Uuid user_id) override;

 private:
  ControlPlaneClient() = default;

  std::string api_addr_;
  GrpcClientHandle grpc_;
  std::unique_ptr<backend::BackendClient> backend_;
  std::shared_ptr<SignIn> sign_in_;
  mutable std::shared_mutex override_mu_;
  std::optional<std::string> token_override_;
};

// The process-wide client, built on first use (of two first uses at once,
// the first to finish is kept); a failed build is reported to that caller
// and tried again by the next one.
Result<std::shared_ptr<ControlPlaneClient>> control_plane_client();

// A new pending access-token operation on the process-wide client: the bare
// token, for the scheduler client's authorization layer.
Op<std::string> access_token_provider();

// --- templates ---------------------------------------------------------

template <class T>
Op<T> ControlPlaneClient::call_with_token(EndpointCall<T> call) {
  OZ_CO_TRY_MAP(grant, co_await sign_in_->ensure_token(*this, {}), auth_error);
  const CredentialKind kind = grant->kind;
  const RequestStarter starter(*backend_);
  auto result = co_await call(starter);
  if (!result) co_return tl::unexpected(from_rest_error(std::move(result.error()), kind));
  co_return Result<T>(std::move(*result));
}

namespace detail {
// The span of a listing, opened when INFO is enabled for the target.
http_service::Span listing_span();
ClientError too_many_pages(std::int64_t total_pages);
}  // namespace detail

template <class T>
Op<std::vector<T>> ControlPlaneClient::paginated_request(PageCall<T> page_call) {
  auto span = detail::listing_span();
  OZ_CO_TRY_MAP(grant, co_await sign_in_->ensure_token(*this, span.context()), auth_error);
  const CredentialKind kind = grant->kind;
  // Every page's attempts are recorded under the listing's span; each page
  // takes the bearer value current when it starts.
  const RequestStarter starter(*backend_, span.context());
  std::vector<T> out;
  out.reserve(25);
  for (std::int64_t page = 1;; ++page) {
    auto answer = co_await page_call(starter, page, kPageSize, 0);
    if (!answer) co_return tl::unexpected(from_rest_error(std::move(answer.error()), kind));
    const std::int64_t total = answer->pagination.total_pages;
    if (total > kMaxPages) co_return tl::unexpected(detail::too_many_pages(total));
    for (auto& item : answer->result) out.push_back(std::move(item));
    if (page >= total) break;
  }
  co_return Result<std::vector<T>>(std::move(out));
}

}  // namespace client_core::client_control_plane
