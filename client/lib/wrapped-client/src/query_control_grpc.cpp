// Queries submitted over the control plane's gRPC service and their results.

#include "client_core/client_control_plane/client.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/query_settings/encode.hpp"
#include "ostrel_zurud/query_settings_py/settings.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"
#include "protos_client_control/client.hpp"
#include "protos_common/query_id.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace pctrl = protos_client_control;
namespace rpc = protos_common::rpc;

constexpr std::size_t kRequestLimit = 10 * 1024 * 1024;

// The call's own token step gives the bearer value, checked before it
// reaches the transport (which refuses bytes outside visible ASCII).
asio::awaitable<Result<rpc::CallOptions>> authorized(ccp::ControlPlaneClient& client) {
  OZ_CO_TRY(token, co_await client.access_token());
  rpc::CallOptions opts;
  opts.metadata.emplace_back("authorization", "Bearer " + *token);
  if (auto why = rpc::invalid_metadata(opts.metadata))
    co_return tl::unexpected(ClientError::other("The access token cannot be sent as gRPC metadata: " + *why));
  co_return opts;
}

ccp::Op<Uuid> submit(std::shared_ptr<ccp::ControlPlaneClient> client, pctrl::SubmitQueryRequest request) {
  OZ_CO_TRY(opts, co_await authorized(*client));
  auto grpc = client->grpc();
  OZ_CO_TRY_MAP(answer, co_await grpc->submit_query(request, std::move(*opts)), client_core::to_client_error);
  co_return client_core::to_client_result(pctrl::query_id_of(answer->message));
}

ccp::Op<protos_common::QueryResult> fetch_result(std::shared_ptr<ccp::ControlPlaneClient> client, Uuid query_id) {
  OZ_CO_TRY(opts, co_await authorized(*client));
  auto grpc = client->grpc();
  const auto request = protos_common::to_query_id_request(query_id);
  OZ_CO_TRY_MAP(answer, co_await grpc->get_query_result(request, std::move(*opts)), client_core::to_client_error);
  OZ_CO_TRY_MAP(result, pctrl::result_of(answer->message), client_core::to_client_error);
  co_return **result;
}

PyResult<Ref> submit_query(Api, Uuid compute_id, py::ByteString plan, query_settings::QuerySettingsValue settings,
                           std::optional<std::vector<std::string>> labels,
                           std::optional<query_settings::LineageContextValue> lineage) {
  pctrl::SubmitQueryRequest request;
  request.compute_id = protos_common::to_compute_id(compute_id);
  request.settings = protos_common::Bytes::from_string(query_settings::to_query_settings(std::move(settings)).encode_to_string());
  request.plan = protos_common::Bytes::from_string(std::move(plan.bytes));
  protos_common::QueryMetadata metadata;
  for (auto& label : labels.value_or(std::vector<std::string>{})) metadata.labels.push_back({std::move(label)});
  if (lineage) metadata.lineage_context = query_settings::to_lineage_context(std::move(*lineage));
  request.metadata = std::move(metadata);
  // Checked before any token or connection: an oversize plan fails at once.
  const std::size_t length = request.encoded_len();
  if (length > kRequestLimit) return py::value_error("Query plan exceeds limit of 10 MiB");
  // Both calls go through the process-wide client, whatever object they are
  // made on (it is the same client).
  return done(on_shared_client([&](std::shared_ptr<ccp::ControlPlaneClient> client) {
    return submit(std::move(client), std::move(request));
  }));
}

PyResult<Ref> get_query_result(Api, Uuid query_id) {
  auto result = OZ_TRY(wait(on_shared_client([&](std::shared_ptr<ccp::ControlPlaneClient> client) {
    return fetch_result(std::move(client), query_id);
  })));
  return models::into_py(models::QueryInfo::from_query_result(std::move(result), std::nullopt, std::nullopt));
}

const py::Row kRows[] = {
    py::method<&submit_query>("submit_query", {"compute_id", "plan", "settings", "labels", "lineage_context"}),
    py::method<&get_query_result>("get_query_result", {"query_id"}),
};

}  // namespace

py::MethodBlock& query_control_grpc_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
