#pragma once
// The control plane's gRPC client object, from the outside in: 10 MiB limits
// on encoded and decoded messages, the version headers, the telemetry layer
// ("ostrel-zurud-client"), and a TLS channel that connects on first use.

#include <string>

#include "grpc_transport/channel.hpp"
#include "version_number/headers.hpp"
#include "protos_client_control/client.hpp"
#include "protos_common/rpc.hpp"

namespace grpc_transport {

namespace rpc = protos_common::rpc;

using version_number::VersionHeaders;

// Inserts x-client-version and x-ostrel-version, replacing earlier entries of
// the same names.
void add_version_headers(rpc::Request& request, const VersionHeaders& versions);

class VersionHeadersService : public rpc::Service {
 public:
  VersionHeadersService(rpc::ServicePtr inner, VersionHeaders versions)
      : inner_(std::move(inner)), versions_(std::move(versions)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  rpc::ServicePtr inner_;
  VersionHeaders versions_;
};

// Does no network work. Fails for an address that is not an https URI with
// a host ("could not configure TLS for ..." when the TLS set-up fails), and
// without versions (every call carries their headers). Nothing is left running
// after a failure. The channel runs on `executor` (see make_channel).
ChannelResult<protos_client_control::ClientServiceClient> connect_control_plane(const std::string& address,
                                                                               const VersionHeaders* versions,
                                                                               asio::any_io_executor executor);

}  // namespace grpc_transport
