#pragma once
// Shared between the channel makers of this component only.

#include <memory>

#include <grpcpp/channel.h>

#include "protos_common/rpc.hpp"

namespace grpc_transport::detail {

// The call service over a library channel.
// Completions of calls that name no executor of their own run on `executor`.
protos_common::rpc::ServicePtr wrap_channel(std::shared_ptr<grpc::Channel> channel, asio::any_io_executor executor);

}  // namespace grpc_transport::detail
