#pragma once
// Shared between the channel makers of this component only.

#include <memory>

#include <grpcpp/channel.h>

#include "protos_common/rpc.hpp"

namespace grpc_transport::detail {

// The call service over a library channel.
protos_common::rpc::ServicePtr wrap_channel(std::shared_ptr<grpc::Channel> channel);

}  // namespace grpc_transport::detail
