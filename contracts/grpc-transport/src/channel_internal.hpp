#pragma once
// Shared between the channel makers of this component only.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "protos_common/rpc.hpp"

namespace grpc_transport::detail {

// The call service over a library channel.
// Completions of calls that name no executor of their own run on `executor`.
protos_common::rpc::ServicePtr wrap_channel(std::shared_ptr<grpc::Channel> channel, asio::any_io_executor executor);

// The state of the library channel under a service wrap_channel or
// make_channel built, read without asking it to connect; nothing for a
// service of another kind.
std::optional<grpc_connectivity_state> connectivity(const protos_common::rpc::Service& service);

}  // namespace grpc_transport::detail
