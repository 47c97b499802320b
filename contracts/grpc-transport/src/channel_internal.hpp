#pragma once
// Shared between the channel makers of this component only.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <tl/expected.hpp>

#include "protos_common/rpc.hpp"

namespace grpc_transport::detail {

// The call service over a library channel.
// Completions of calls that name no executor of their own run on `executor`.
protos_common::rpc::ServicePtr wrap_channel(std::shared_ptr<grpc::Channel> channel, asio::any_io_executor executor);

// Under an address-space limit (RLIMIT_AS), whether the room left holds the
// threads the library starts by its first calls, each with its stack and
// the malloc arena it may reserve; else what they need, as an error. Asked
// before anything starts the library; once there was room, there is (the
// threads are the library's from then on). The library cannot tell when one
// of its threads failed to start: a call then waits for ever. Without a
// limit there is always room.
tl::expected<void, std::string> room_for_library_threads();

// The state of the library channel under a service wrap_channel or
// make_channel built, read without asking it to connect; nothing for a
// service of another kind.
std::optional<grpc_connectivity_state> connectivity(const protos_common::rpc::Service& service);

}  // namespace grpc_transport::detail
