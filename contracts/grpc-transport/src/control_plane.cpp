/*
 * Builds the control-plane client as layers around one channel: a call passes through the version
 * headers, then telemetry, then the channel, so telemetry already sees the headers in the
 * request's metadata.
 */
#include "grpc_transport/control_plane.hpp"

#include "contract_utils/try.hpp"
#include "grpc_otel/otel.hpp"
#include "grpc_transport/channel.hpp"
#include "version_number/headers.hpp"

namespace grpc_transport {

void add_version_headers(rpc::Request& request, const VersionHeaders& versions) {
  for (const auto& h : version_number::request_headers(versions))
    rpc::set(request.metadata, std::string(h.name), std::string(h.value));
}

asio::awaitable<rpc::CallResult> VersionHeadersService::call(rpc::Request request) {
  add_version_headers(request, versions_);
  // An awaitable's body starts only when awaited, so this service must live until then. From here
  // the coroutine frame's own copy keeps the inner service alive while the call is suspended, even
  // if this object goes.
  auto inner = inner_;
  co_return co_await inner->call(std::move(request));
}

ChannelResult<protos_client_control::ClientServiceClient> connect_control_plane(const std::string& address,
                                                                               const VersionHeaders* versions,
                                                                               asio::any_io_executor executor) {
  // Null is refused before any channel is made, since the versions are dereferenced below.
  if (!versions)
    return tl::unexpected(
        ChannelError::setup("cannot build the control-plane gRPC client before the package versions are known"));
  ChannelConfig config;
  config.address = address;
  config.user_agent = version_number::user_agent(versions);
  // A channel that cannot be made ends the function here with its error.
  auto channel = OZ_TRY(make_channel(config, std::move(executor)));
  auto telemetry = std::make_shared<grpc_otel::OtelService>(std::move(channel), grpc_otel::OtelConfig{});
  auto headers = std::make_shared<VersionHeadersService>(std::move(telemetry), *versions);
  const std::size_t limit = protos_client_control::kMessageLimit;
  return protos_client_control::ClientServiceClient(std::move(headers), rpc::Limits{limit, limit});
}

}  // namespace grpc_transport
