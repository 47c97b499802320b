#pragma once
// The control plane's gRPC client object, from the outside in: 10 MiB limits
// on encoded and decoded messages, the version headers, the telemetry layer
// ("ostrel-zurud-client"), and a TLS channel that connects on first use.

#include <string>

#include "client_core/error.hpp"
#include "protos_client_control/client.hpp"
#include "protos_common/rpc.hpp"

namespace grpc_transport {

namespace rpc = protos_common::rpc;

// Inserts x-client-version and x-ostrel-version from the process version
// cell, replacing earlier entries of the same names. The cell is filled at
// import; while it is empty nothing is added.
void add_version_headers(rpc::Request& request);

class VersionHeadersService : public rpc::Service {
 public:
  explicit VersionHeadersService(rpc::ServicePtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  rpc::ServicePtr inner_;
};

// Does no network work. Fails for an address that is not an https URI with
// a host ("could not configure TLS for ..." when the TLS set-up fails), and
// when the version cell has not been filled (the user agent needs it).
// Nothing is left running after a failure.
client_core::Result<protos_client_control::ClientServiceClient> connect_control_plane(const std::string& address);

}  // namespace grpc_transport
