#pragma once
// The connected record of one scheduler: the connect with its retry, and
// the layers assembled over the channel (connect.cpp).

#include <chrono>

#include <asio/awaitable.hpp>

#include "contract_utils/retry.hpp"
#include "ostrel_zurud/query_scheduler/layers.hpp"
#include "ostrel_zurud/query_scheduler/options.hpp"
#include "protos_client_compute/client.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::query_scheduler {

struct SchedulerClient {
  protos_client_compute::ClientServiceClient scheduler;
  rpc::ServicePtr flight_service;
};

// The retry settings of the connect: 1 s doubling to 5 s, for 60 s after the
// first failure.
inline constexpr contract_utils::retry::Backoff kConnectBackoff{std::chrono::seconds(1), 2.0, std::chrono::seconds(5)};
inline constexpr std::chrono::seconds kConnectWindow{60};

// Refuses, before any traffic, what cannot make a channel (the TLS set-up
// with the CA parsed first, a GRPCTransportError), then connects with retry;
// every failure is logged as WARN "Retrying" with the
// error and the elapsed milliseconds.
asio::awaitable<Result<rpc::ServicePtr>> grpc_connect(ClientOptionsValue options);

// The layers over a connected channel.
Result<SchedulerClient> assemble(const ClientOptionsValue& scheduler, rpc::ServicePtr channel,
                                 AccessTokenProvider provider);

}  // namespace ostrel_zurud::query_scheduler
