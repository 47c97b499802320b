/*
 * Builds the control-plane client, keeps one shared instance per process and turns its operations
 * into REST requests. An endpoint operation captures its arguments in a callable and hands it to
 * call_with_token or, for paged listings, to paginated_request. The callable gets a
 * RequestStarter, writes path and query with Target, sends the request and decodes the answer with
 * a reader chosen by json_of. Bearer value and base address live in backend_, which the sign-in is
 * built over, so the backend must exist before a default sign-in. In a forked child the same
 * client is built over transports that refuse every request.
 */
#include "client_core/client_control_plane/client.hpp"

#include <unistd.h>

#include <mutex>

#include "client_core/config.hpp"
#include "client_core/env.hpp"
#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "process_life/process_life.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"
#include "contract_utils/uri.hpp"
#include "grpc_transport/control_plane.hpp"
#include "json_reader/values.hpp"

namespace client_core::client_control_plane {

using backend::BackendError;
using backend::BackendResult;
using backend::RequestBuilder;
namespace am = api_models;

// --- targets and request starters ---------------------------------------

Target& Target::verbatim(std::string_view key, std::string_view value) {
  // The first parameter is joined with '?', later ones with '&': page 1 and limit 50 on "/x" give
  // "/x?page=1&limit=50". Neither key nor value is escaped here, so a caller may pass only text
  // that is already fit for a URL; free text goes through text().
  text_ += has_query_ ? '&' : '?';
  text_ += key;
  text_ += '=';
  text_ += value;
  has_query_ = true;
  return *this;
}

// For values a caller may choose freely, such as names: encoding keeps a '&' or '=' inside the
// value from starting another parameter. The key is still written as it stands.
Target& Target::text(std::string_view key, std::string_view value) {
  return verbatim(key, backend::percent_encode(value));
}

// Decimal digits and a minus sign need no escaping, so the number can go in verbatim.
Target& Target::number(std::string_view key, std::int64_t value) { return verbatim(key, std::to_string(value)); }

// An absent value adds nothing and leaves the separator state alone, so optional filters can be
// chained without a test at the call.
Target& Target::uuid(std::string_view key, const std::optional<Uuid>& value) {
  if (value) verbatim(key, value->to_string());
  return *this;
}

// The bearer value is read at this moment, not when the operation was created. A token installed
// between two requests of a listing is therefore carried by the later one. The URL is a new
// string, so the target may go away once the request is built.
RequestBuilder RequestStarter::start(http_service::Method m, const Target& t) const {
  return RequestBuilder(backend_->http(), m, backend_->base_url() + t.str(), backend_->token()).parent(parent_);
}

// --- construction -------------------------------------------------------

std::string resolve_api_addr() {
  if (auto addr = env::var("OSTREL_ZURUD_API_ADDR")) return *addr;
  std::optional<std::string> prefix;
  {
    // The configuration handle lives only in this block. The prefix is copied out, so the handle
    // is gone before config::domain() is called below.
    auto cfg = config::config();
    if (cfg->api_addr) return *cfg->api_addr;
    prefix = cfg->api_domain_prefix;
  }
  // The variable replaces the configured prefix only. It is looked at after api_addr, so a full
  // address in the configuration still wins over it.
  if (auto p = env::var("OSTREL_ZURUD_API_DOMAIN_PREFIX")) prefix = std::move(p);
  return "https://" + prefix.value_or("api") + "." + config::domain() + ":443";
}

namespace {

// The transports of a client built in a forked child: every request is
// refused at once, before anything of the parent's (its threads, its
// connections, its libraries' state) is touched.
class RefusedHttp final : public http_service::HttpService {
 public:
  // The refusal is an ordinary failed outcome with the request's URL in it, so operations report
  // it along the same path as any other transport error.
  asio::awaitable<http_service::Outcome> send(http_service::Request request) override {
    co_return tl::unexpected(http_service::ChainError{{http_service::HttpClientError{
        http_service::HttpClientError::Kind::Request, std::move(request.url), 0, runtime::fork_refusal_text()}}});
  }
};

// The gRPC counterpart of RefusedHttp: the request is dropped unread and the call ends at once.
class RefusedRpc final : public protos_common::rpc::Service {
 public:
  asio::awaitable<protos_common::rpc::CallResult> call(protos_common::rpc::Request) override {
    // The refusal travels as a status, not as an exception, so callers handle it like an error
    // from the service.
    co_return tl::unexpected(
        protos_common::rpc::Status::error(protos_common::rpc::code::kFailedPrecondition, runtime::fork_refusal_text()));
  }
};

}  // namespace

// The cheap checks come first, then the transports, and the sign-in last. Each failure is returned
// as a ClientError and no half-built client gets out.
Result<std::shared_ptr<ControlPlaneClient>> ControlPlaneClient::create(ClientOptions options) {
  // Versions given in the options win over those of the process; having neither ends the build
  // before an address is looked up.
  const auto* versions = options.versions ? options.versions : version_number::version_headers();
  if (!versions)
    return tl::unexpected(ClientError::other(
        "The control-plane client cannot be built: the package versions were not read (the module's "
        "initialisation failed)"));
  // An address in the options is taken as given; environment and configuration are asked only
  // without one.
  std::string addr = options.api_addr ? std::move(*options.api_addr) : resolve_api_addr();
  // An address that is no absolute http(s) URL cannot carry a request; say so
  // now instead of failing every operation later.
  auto uri = contract_utils::parse_uri(addr);
  if (!uri || (uri->scheme != "https" && uri->scheme != "http") || !uri->has_authority())
    return tl::unexpected(ClientError::other("The API address " + contract_utils::quote_debug(addr) +
                                             " is not a valid endpoint: " +
                                             (uri ? std::string("expected an http(s) URL") : uri.error())));

  std::shared_ptr<ControlPlaneClient> c(new ControlPlaneClient());
  // Copied, because addr itself is moved into the backend client further down.
  c->api_addr_ = addr;
  // This test must stay ahead of runtime::runtime() and the gRPC connect: in a forked child those
  // would reach for the threads and connections that belong to the parent.
  if (runtime::forked_child()) {
    // What needs no request (the credential, the configuration's defaults)
    // works here; every request is refused.
    c->grpc_ = std::make_shared<const protos_client_control::ClientServiceClient>(std::make_shared<RefusedRpc>());
    // A transport passed in the options is not used in a forked child either; the refusing one
    // takes its place.
    c->backend_ = std::make_unique<backend::BackendClient>(std::move(addr), std::make_shared<RefusedHttp>());
    // The default sign-in is made over *backend_, so backend_ has to be set before this line.
    c->sign_in_ = options.sign_in ? std::move(options.sign_in) : make_default_sign_in(*c->backend_);
    return c;
  }
  // REST and gRPC always share the address. The channel connects lazily.
  runtime::Runtime& rt = runtime::runtime();
  // The gRPC stack reads the process version cell, as it always did; REST
  // takes the options' versions.
  auto grpc = grpc_transport::connect_control_plane(addr, version_number::version_headers(), rt.executor());
  // A gRPC channel that cannot be set up fails the whole build, even for a caller who needs only
  // REST. The cause is folded into the message text.
  if (!grpc)
    return tl::unexpected(ClientError::other("The control-plane gRPC client cannot be built: " +
                                             to_client_error(std::move(grpc.error())).text()));
  c->grpc_ = std::make_shared<const protos_client_control::ClientServiceClient>(std::move(*grpc));
  // With a transport from the options, the versions and settings are not passed on; they matter
  // only to the backend client that makes its own transport on the runtime's io.
  c->backend_ = options.http ? std::make_unique<backend::BackendClient>(std::move(addr), std::move(options.http))
                             : std::make_unique<backend::BackendClient>(std::move(addr), rt.io(), versions,
                                                                        std::move(options.settings));
  c->sign_in_ = options.sign_in ? std::move(options.sign_in) : make_default_sign_in(*c->backend_);
  return c;
}

// The sign-in gets its copy first, since the value is then moved into the field. The lock covers
// the field alone and is not held while the sign-in is called. An empty optional clears the stored
// override.
void ControlPlaneClient::set_token_override(std::optional<std::string> token) {
  sign_in_->set_token_override(token);
  std::unique_lock lock(override_mu_);
  token_override_ = std::move(token);
}

// Gives a copy made under the shared lock, so readers do not block each other and a later change
// cannot alter what a caller already holds.
std::optional<std::string> ControlPlaneClient::token_override() const {
  std::shared_lock lock(override_mu_);
  return token_override_;
}

namespace {

// The process-wide slot. `mu` guards both other fields, which are set together; `made_in` means
// something only while `client` is set.
struct Cell {
  process_life::Mutex mu;  // held only to read or set `client`
  std::shared_ptr<ControlPlaneClient> client;
  pid_t made_in = 0;  // a forked child lets go of its parent's, untouched, and builds its own
};
// Never destroyed: the runtime's workers may still use the client during the
// process's exit.
Cell& cell() {
  // process life: the control plane's client
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(process_life::Row::control_plane_client, &Cell::mu));
}

}  // namespace

// Gives the shared client and builds it on first use, or again in a forked child: a client made in
// process 100 does not match when process 101 asks, so the child drops it and makes its own. A
// failed build stores nothing, so the next call tries again. The address is settled at the build;
// later changes to the environment do not reach a client already stored.
Result<std::shared_ptr<ControlPlaneClient>> control_plane_client() {
  Cell& c = cell();
  const pid_t here = ::getpid();
  {
    std::lock_guard lock(c.mu);
    if (c.client && c.made_in == here) return c.client;
    // The slot is emptied in the same step, so the check after the build finds null and stores the
    // child's client. The old one goes to abandon() because running its destructor here could
    // touch what belongs to the parent.
    if (c.client) runtime::abandon(std::exchange(c.client, nullptr));
  }
  // Built without the lock, so that a fork meanwhile does not wait for it;
  // of two first uses at once, the first to finish is kept.
  auto made = OZ_TRY(ControlPlaneClient::create());
  // The slot is checked again, since another thread may have filled it during the build. In that
  // case this thread's client is dropped and both callers get the stored one. `made` is declared
  // before the lock, so a dropped client is destroyed only after the lock is released.
  std::lock_guard lock(c.mu);
  if (!c.client) {
    c.client = std::move(made);
    c.made_in = here;
  }
  return c.client;
}

// Works on the shared client, which is built here if it is the first use; a failed build becomes
// this operation's error.
Op<std::string> access_token_provider() {
  OZ_CO_TRY(client, control_plane_client());
  co_return co_await (*client)->access_token();
}

namespace detail {

http_service::Span listing_span() {
  return http_service::Span::start("paginated_request", log::Level::Info, "client_core::client_control_plane", {}, {});
}

ClientError too_many_pages(std::int64_t total_pages) {
  return ClientError::other("The control plane reported " + std::to_string(total_pages) +
                            " pages for this listing; more than " + std::to_string(kMaxPages) +
                            " pages are not read");
}

}  // namespace detail

// --- sign-in and tokens -------------------------------------------------

Op<Unit> ControlPlaneClient::login() { co_return co_await sign_in_->login(*this); }

// The coroutine holds only a bare `this` and the sign-in gets a reference, so the caller must keep
// the client alive until the operation has finished. The same holds for the other coroutine
// methods.
Op<Unit> ControlPlaneClient::authenticate(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                                          bool interactive) {
  co_return co_await sign_in_->authenticate(*this, std::move(client_id), std::move(client_secret), interactive);
}

// The sign-in's step has no result of its own, so success is all that can be returned here; the
// Unit fits it to the type of the other operations.
Op<Unit> ControlPlaneClient::clear_tokens() {
  co_await sign_in_->clear_tokens(*this);
  co_return Unit{};
}

// Runs the token step, so the credential may be renewed by this call. The value is built from the
// grant and not read back from the shared bearer value, which another operation may have replaced
// meanwhile. The empty span context means there is no parent span. The result is a secret.
Op<std::string> ControlPlaneClient::auth_header() {
  OZ_CO_TRY_MAP(grant, co_await sign_in_->ensure_token(*this, {}), auth_error);
  co_return "Bearer " + grant->access_token;
}

// The same step as auth_header, but gives the bare token for callers that add the scheme
// themselves.
Op<std::string> ControlPlaneClient::access_token() {
  OZ_CO_TRY_MAP(grant, co_await sign_in_->ensure_token(*this, {}), auth_error);
  co_return std::move(grant->access_token);
}

// --- endpoint helpers ---------------------------------------------------

namespace {

// The reader is a template argument, so the returned callable captures nothing and can be kept or
// copied without a lifetime to watch.
template <auto Read>
auto json_of() {
  return [](std::string_view body) { return json_reader::decode(body, Read); };
}

// The pieces carry their own slashes; nothing is added between them. Only literals and UUIDs
// belong in a path, as no escaping is done here; names go into the query through Target::text.
std::string path(std::string_view a, const Uuid& id) { return std::string(a) + id.to_string(); }
std::string path(std::string_view a, const Uuid& id, std::string_view b) {
  return std::string(a) + id.to_string() + std::string(b);
}
// Both ids have the same type, so swapped ones compile and address something else. `c` stays empty
// for paths that end in the second id.
std::string path(std::string_view a, const Uuid& id, std::string_view b, const Uuid& id2, std::string_view c = {}) {
  return std::string(a) + id.to_string() + std::string(b) + id2.to_string() + std::string(c);
}

// The workspace deletion takes 204 without a body, or any other answer below
// 400 or above 599 with the stack record. A refusal reads as every other
// operation's, the status with the service's message, so a caller tells a
// missing workspace from the other refusals alike for every method.
asio::awaitable<BackendResult<Unit>> delete_workspace_call(RequestBuilder req) {
  // The builder is a by-value parameter, so it lives in the coroutine's frame until the send is
  // done.
  auto outcome = co_await std::move(req).send();
  // No answer came at all: the transport chain's own error is passed on, apart from the refusals
  // by status below.
  if (!outcome) co_return tl::unexpected(BackendError::middleware(std::move(outcome.error().value)));
  http_service::Response& resp = *outcome;
  if (resp.status >= 400 && resp.status <= 599)
    co_return tl::unexpected(co_await backend::status_failure(std::move(resp)));
  // Must come before the body is read as JSON: a 204 has no body, and empty text is not valid
  // JSON.
  if (resp.status == 204) co_return Unit{};
  OZ_CO_TRY_MAP(body, co_await resp.body->read_all(), BackendError::http_transport);
  // The record is decoded only to check its shape and then dropped. A body that does not fit gives
  // a decode error with the URL, even though the status was no refusal.
  auto record = json_reader::decode(*body, am::read_delete_workspace);
  if (!record) co_return tl::unexpected(RequestBuilder::decode_error(resp.url, record.error().text()));
  co_return Unit{};
}

}  // namespace

// --- organizations ------------------------------------------------------

Op<am::OrganizationModel> ControlPlaneClient::get_organization(Uuid id) {
  // The callable can run after this method has returned, so it holds its arguments by value; a
  // captured reference to a parameter would dangle. The other operations follow the same rule.
  return call_with_token<am::OrganizationModel>([id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/organization/", id))).execute_json(json_of<am::read_organization>());
  });
}

Op<am::OrganizationModel> ControlPlaneClient::create_organization(std::string name) {
  return call_with_token<am::OrganizationModel>([name = std::move(name)](const RequestStarter& s) {
    return s.post(Target("/api/v1/organization"))
        .json(create_organization_body(name))
        .execute_json(json_of<am::read_organization>());
  });
}

Op<Unit> ControlPlaneClient::delete_organization(Uuid id) {
  return call_with_token<Unit>(
      [id](const RequestStarter& s) { return s.del(Target(path("/api/v1/organization/", id))).execute(); });
}

Op<std::vector<am::OrganizationModel>> ControlPlaneClient::list_organizations(std::optional<std::string> name) {
  return paginated_request<am::OrganizationModel>(
      [name = std::move(name)](const RequestStarter& s, std::int64_t page, std::int64_t limit, std::int64_t offset) {
        // Page, limit and offset come from paginated_request, which calls this once for a page;
        // the callable must not keep state between calls.
        Target t("/api/v1/organization");
        t.number("page", page).number("limit", limit).number("offset", offset);
        // Only an absent name is left out. An empty one is still sent, as "name=".
        if (name) t.text("name", *name);
        return s.get(t).execute_json(json_of<am::read_organization_page>());
      });
}

// --- workspaces ---------------------------------------------------------

Op<am::WorkspaceModel> ControlPlaneClient::create_workspace(CreateWorkspaceBody body) {
  return call_with_token<am::WorkspaceModel>([body = std::move(body)](const RequestStarter& s) {
    return s.post(Target("/api/v1/workspace"))
        .json(create_workspace_body(body))
        .execute_json(json_of<am::read_workspace>());
  });
}

Op<am::WorkspaceModel> ControlPlaneClient::get_workspace(Uuid id) {
  return call_with_token<am::WorkspaceModel>([id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", id))).execute_json(json_of<am::read_workspace>());
  });
}

Op<Unit> ControlPlaneClient::delete_workspace(Uuid id) {
  // Uses its own call instead of execute(), because a successful answer may come with or without a
  // record.
  return call_with_token<Unit>(
      [id](const RequestStarter& s) { return delete_workspace_call(s.del(Target(path("/api/v1/workspace/", id)))); });
}

Op<std::vector<am::WorkspaceModel>> ControlPlaneClient::list_workspaces(std::optional<std::string> name,
                                                                         std::optional<Uuid> organization_id) {
  return paginated_request<am::WorkspaceModel>([name = std::move(name), organization_id](
                                                   const RequestStarter& s, std::int64_t page, std::int64_t limit,
                                                   std::int64_t offset) {
    Target t("/api/v1/workspace");
    t.number("page", page).number("limit", limit).number("offset", offset);
    if (name) t.text("name", *name);
    // Both filters are independent; with neither, the request carries only the paging parameters.
    t.uuid("organization_id", organization_id);
    return s.get(t).execute_json(json_of<am::read_workspace_page>());
  });
}

Op<std::optional<am::WorkspaceClusterDefaultsModel>> ControlPlaneClient::get_workspace_cluster_defaults(Uuid id) {
  // Two levels of absence: a failed request is an error of the Op, while a null answer is a
  // success that holds an empty optional.
  return call_with_token<std::optional<am::WorkspaceClusterDefaultsModel>>([id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", id, "/cluster-defaults")))
        .execute_json(json_of<read_cluster_defaults_answer>());
  });
}

Op<Unit> ControlPlaneClient::set_workspace_cluster_defaults(Uuid id, am::WorkspaceClusterDefaultsModel defaults) {
  // Named, not a temporary inside the co_await (see try.hpp: GCC 12 and co_await).
  EndpointCall<Unit> call = [id, body = am::to_json(defaults)](const RequestStarter& s) {
    return s.put(Target(path("/api/v1/workspace/", id, "/cluster-defaults"))).json(body).execute();
  };
  co_return co_await call_with_token<Unit>(std::move(call));
}

Op<am::WorkspaceWithUrlModel> ControlPlaneClient::create_aws_workspace(CreateWorkspaceBody body) {
  return call_with_token<am::WorkspaceWithUrlModel>([body = std::move(body)](const RequestStarter& s) {
    return s.post(Target("/api/v1/workspace/aws"))
        .json(create_workspace_body(body))
        .execute_json(json_of<am::read_workspace_with_url>());
  });
}

Op<WorkspaceSetupUrlModel> ControlPlaneClient::get_aws_workspace_setup_url(Uuid id) {
  return call_with_token<WorkspaceSetupUrlModel>([id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/aws/", id, "/setup-url")))
        .execute_json(json_of<read_workspace_setup_url>());
  });
}

Op<WorkspaceAwsStackModel> ControlPlaneClient::get_aws_workspace_stack(Uuid id) {
  return call_with_token<WorkspaceAwsStackModel>([id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/aws/", id, "/stack"))).execute_json(json_of<read_workspace_aws_stack>());
  });
}

// A workspace without a connection shows up here as a 404 error. The functions in workspace_aws
// turn that into "none", so changing how this error is reported affects them.
Op<WorkspaceAwsConnectionModel> ControlPlaneClient::get_workspace_aws_connection(Uuid id) {
  return call_with_token<WorkspaceAwsConnectionModel>([id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", id, "/aws"))).execute_json(json_of<read_workspace_aws_connection>());
  });
}

// The record is the result here, whereas delete_workspace only checks and drops it.
Op<am::DeleteWorkspaceModel> ControlPlaneClient::delete_workspace_aws_connection(Uuid id) {
  return call_with_token<am::DeleteWorkspaceModel>([id](const RequestStarter& s) {
    return s.del(Target(path("/api/v1/workspace/", id, "/aws"))).execute_json(json_of<am::read_delete_workspace>());
  });
}

Op<am::WorkspaceModel> ControlPlaneClient::create_on_prem_workspace(CreateWorkspaceBody body) {
  return call_with_token<am::WorkspaceModel>([body = std::move(body)](const RequestStarter& s) {
    return s.post(Target("/api/v1/workspace/on-prem"))
        .json(create_workspace_body(body))
        .execute_json(json_of<am::read_workspace>());
  });
}

Op<Unit> ControlPlaneClient::delete_on_prem_workspace(Uuid id) {
  return call_with_token<Unit>(
      [id](const RequestStarter& s) { return s.del(Target(path("/api/v1/workspace/on-prem/", id))).execute(); });
}

// --- compute clusters and manifests -------------------------------------

Op<am::ManifestModel> ControlPlaneClient::find_manifest(Uuid workspace_id, std::string name) {
  return call_with_token<am::ManifestModel>([workspace_id, name = std::move(name)](const RequestStarter& s) {
    Target t(path("/api/v1/workspace/", workspace_id, "/manifest/find"));
    // The name travels in the query, so a '/' in it cannot change which path is addressed.
    t.text("name", name);
    return s.get(t).execute_json(json_of<am::read_manifest>());
  });
}

Op<am::ComputeModel> ControlPlaneClient::get_compute_cluster(Uuid workspace_id, Uuid compute_id) {
  return call_with_token<am::ComputeModel>([workspace_id, compute_id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", workspace_id, "/compute/", compute_id)))
        .execute_json(json_of<am::read_compute>());
  });
}

Op<Unit> ControlPlaneClient::stop_compute_cluster(Uuid workspace_id, Uuid compute_id) {
  return call_with_token<Unit>([workspace_id, compute_id](const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/compute/", compute_id, "/stop"))).execute();
  });
}

Op<ComputeClusterPublicInfoModel> ControlPlaneClient::get_compute_cluster_public_info(Uuid workspace_id,
                                                                                      Uuid compute_id) {
  return call_with_token<ComputeClusterPublicInfoModel>([workspace_id, compute_id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", workspace_id, "/compute/", compute_id, "/public_info")))
        .execute_json(json_of<read_compute_cluster_public_info>());
  });
}

Op<std::vector<am::ComputeClusterNodeInfoModel>> ControlPlaneClient::list_compute_cluster_nodes(Uuid workspace_id,
                                                                                                Uuid compute_id) {
  return paginated_request<am::ComputeClusterNodeInfoModel>(
      [workspace_id, compute_id](const RequestStarter& s, std::int64_t page, std::int64_t limit, std::int64_t offset) {
        Target t(path("/api/v1/workspace/", workspace_id, "/compute/", compute_id, "/node"));
        t.number("page", page).number("limit", limit).number("offset", offset);
        return s.get(t).execute_json(json_of<am::read_cluster_node_page>());
      });
}

Op<am::ManifestModel> ControlPlaneClient::register_manifest(Uuid workspace_id, am::RegisterManifestModel manifest) {
  // The manifest is turned into JSON while the capture is made, so the callable holds just the
  // text and sends the same body whenever it runs.
  return call_with_token<am::ManifestModel>([workspace_id, body = am::to_json(manifest)](const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/manifest")))
        .json(body)
        .execute_json(json_of<am::read_manifest>());
  });
}

Op<Unit> ControlPlaneClient::unregister_manifest(Uuid workspace_id, std::string name) {
  return call_with_token<Unit>([workspace_id, name = std::move(name)](const RequestStarter& s) {
    // The same path as registration; the method and the name in the query make it a removal.
    Target t(path("/api/v1/workspace/", workspace_id, "/manifest"));
    t.text("name", name);
    return s.del(t).execute();
  });
}

Op<am::ComputeModel> ControlPlaneClient::start_manifest(Uuid workspace_id, am::StartManifestModel body) {
  return call_with_token<am::ComputeModel>([workspace_id, json = am::to_json(body)](const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/manifest/start")))
        .json(json)
        .execute_json(json_of<am::read_compute>());
  });
}

Op<am::ComputeModel> ControlPlaneClient::start_compute_cluster(Uuid workspace_id, am::StartComputeModel body) {
  return call_with_token<am::ComputeModel>([workspace_id, json = am::to_json(body)](const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/compute/start")))
        .json(json)
        .execute_json(json_of<am::read_compute>());
  });
}

Op<std::vector<am::ComputeModel>> ControlPlaneClient::list_compute_clusters(
    Uuid workspace_id, std::optional<std::vector<am::ComputeStatusModel>> statuses) {
  // No list and an empty list differ: without one the parameter is left out, while an empty one is
  // sent as "status=" with no value. Duplicates are passed on as given.
  std::optional<std::string> status;
  if (statuses) {
    status.emplace();
    for (std::size_t i = 0; i < statuses->size(); ++i) {
      // A comma goes before each entry but the first, so two states become "first,second" with
      // none trailing.
      if (i) *status += ',';
      *status += am::as_str((*statuses)[i]);
    }
  }
  return paginated_request<am::ComputeModel>([workspace_id, status = std::move(status)](
                                                 const RequestStarter& s, std::int64_t page, std::int64_t limit,
                                                 std::int64_t offset) {
    Target t(path("/api/v1/workspace/", workspace_id, "/compute"));
    // Verbatim keeps the separating commas as they are. This relies on the texts from as_str
    // needing no escaping.
    if (status) t.verbatim("status", *status);
    t.number("page", page).number("limit", limit).number("offset", offset);
    return s.get(t).execute_json(json_of<am::read_compute_page>());
  });
}

// --- queries ------------------------------------------------------------

Op<am::QueryWithStateTimingAndResultModel> ControlPlaneClient::get_query(Uuid workspace_id, Uuid query_id) {
  return call_with_token<am::QueryWithStateTimingAndResultModel>([workspace_id, query_id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", workspace_id, "/query/", query_id)))
        .execute_json(json_of<am::read_query_with_state_timing_and_result>());
  });
}

Op<Unit> ControlPlaneClient::cancel_query(Uuid workspace_id, Uuid query_id) {
  return call_with_token<Unit>([workspace_id, query_id](const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/query/", query_id, "/cancel"))).execute();
  });
}

Op<std::vector<am::QueryModel>> ControlPlaneClient::list_queries(Uuid workspace_id, QueryListFilter filter) {
  PageCall<am::QueryWithStateTimingModel> page_call = [workspace_id, filter](const RequestStarter& s, std::int64_t page,
                                                                            std::int64_t limit, std::int64_t offset) {
    Target t(path("/api/v1/workspace/", workspace_id, "/query"));
    t.number("page", page).number("limit", limit).number("offset", offset);
    // A fixed order keeps the pages consistent with each other: sorted by ascending request time,
    // queries requested during the listing fall behind the rows already read instead of shifting
    // them.
    t.verbatim("order", "request_time,asc");
    t.uuid("cluster_id", filter.cluster_id).uuid("user_id", filter.user_id);
    return s.get(t).execute_json(json_of<am::read_query_page>());
  };
  // An error on a page returns here, before any row is converted, so a caller never gets a partial
  // list.
  OZ_CO_TRY(listed, co_await paginated_request<am::QueryWithStateTimingModel>(std::move(page_call)));
  std::vector<am::QueryModel> out;
  out.reserve(listed->size());
  // The rows come with state and timing, but callers get just the query itself. It is moved out,
  // in the order received, and the rest of each row is dropped with the list.
  for (auto& q : *listed) out.push_back(std::move(q.query));
  co_return out;
}

Op<Unit> ControlPlaneClient::report_query_started(Uuid workspace_id, Uuid query_id, DateTime timestamp) {
  // The timestamp is the caller's and is captured as given, so waiting for a token does not change
  // the reported time.
  return call_with_token<Unit>([workspace_id, query_id, timestamp](const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/query/", query_id, "/started")))
        .json(am::query_started_body(timestamp))
        .execute();
  });
}

Op<Unit> ControlPlaneClient::update_query(Uuid workspace_id, Uuid query_id, QueryUpdateModel update) {
  // The body is built once, at creation, and the record released.
  std::string body = am::query_update_body(update.timestamp, update.plan, update.metrics, update.is_final);
  return call_with_token<Unit>([workspace_id, query_id, body = std::move(body)](const RequestStarter& s) {
    // An update replaces at the query's own path with PUT, while the started and failed reports
    // are POSTs to sub-paths.
    return s.put(Target(path("/api/v1/workspace/", workspace_id, "/query/", query_id))).json(body).execute();
  });
}

Op<Unit> ControlPlaneClient::report_query_failed(Uuid workspace_id, Uuid query_id, std::string error,
                                                 DateTime timestamp) {
  // The body builder takes the timestamp before the error text, the reverse of this method's own
  // order.
  return call_with_token<Unit>([workspace_id, query_id, body = am::query_failed_body(timestamp, error)](
                                   const RequestStarter& s) {
    return s.post(Target(path("/api/v1/workspace/", workspace_id, "/query/", query_id, "/failed"))).json(body).execute();
  });
}

// --- the user -----------------------------------------------------------

Op<am::UserModel> ControlPlaneClient::get_user() {
  return call_with_token<am::UserModel>([](const RequestStarter& s) {
    // No id is sent: the user is the one the bearer token belongs to, so the answer depends on the
    // credential the token step chose.
    return s.get(Target("/api/v1/user/me")).execute_json(json_of<am::read_user>());
  });
}

Op<Unit> ControlPlaneClient::update_user(Uuid default_workspace_id) {
  return call_with_token<Unit>([default_workspace_id](const RequestStarter& s) {
    // As with get_user, the token decides whose record is changed.
    return s.patch(Target("/api/v1/user")).json(update_user_body(default_workspace_id)).execute();
  });
}

// --- service accounts ---------------------------------------------------

Op<std::vector<WorkspaceApiTokenWithNameModel>> ControlPlaneClient::list_service_accounts(Uuid workspace_id) {
  // Not paged: a single request reads the whole list.
  return call_with_token<std::vector<WorkspaceApiTokenWithNameModel>>([workspace_id](const RequestStarter& s) {
    return s.get(Target(path("/api/v1/workspace/", workspace_id, "/token")))
        .execute_json(json_of<read_workspace_api_token_list>());
  });
}

// The answer holds the account's secret, which no other operation here returns, so the caller has
// to keep it from this result.
Op<WorkspaceAPITokenModel> ControlPlaneClient::create_service_account(Uuid workspace_id, std::string name,
                                                                      std::optional<std::string> description) {
  return call_with_token<WorkspaceAPITokenModel>(
      [workspace_id, body = create_service_account_body(name, description)](const RequestStarter& s) {
        return s.post(Target(path("/api/v1/workspace/", workspace_id, "/token")))
            .json(body)
            .execute_json(json_of<read_workspace_api_token>());
      });
}

Op<Unit> ControlPlaneClient::delete_service_account(Uuid workspace_id, Uuid user_id) {
  return call_with_token<Unit>([workspace_id, user_id](const RequestStarter& s) {
    return s.del(Target(path("/api/v1/workspace/", workspace_id, "/token/", user_id))).execute();
  });
}

}  // namespace client_core::client_control_plane
