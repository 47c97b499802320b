#pragma once
// The retry policy of every Flight call and the layer that attaches it to
// each request (client.cpp).

#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "grpc_retry/retry.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

class FlightRetryPolicy : public grpc_retry::Policy {
 public:
  // A DoGet names the migrating partition as its excluded message; every
  // policy draws its jitter from a generator seeded afresh.
  explicit FlightRetryPolicy(bool do_get);
  FlightRetryPolicy(std::optional<std::string> excluded, grpc_retry::RetryUnavailable inner)
      : excluded_message_(std::move(excluded)), inner_(std::move(inner)) {}

  const grpc_retry::RetryUnavailable& retry_unavailable() const override { return inner_; }
  const std::optional<std::string>& excluded_message() const override { return excluded_message_; }
  std::string debug() const override;

 private:
  std::optional<std::string> excluded_message_;
  grpc_retry::RetryUnavailable inner_;
};

// Attaches a fresh policy to every request (replacing one it may carry) and
// hands it to the retry layer below.
class RetryPolicyService : public rpc::Service {
 public:
  explicit RetryPolicyService(rpc::ServicePtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  rpc::ServicePtr inner_;
};

}  // namespace ostrel_zurud::flight
