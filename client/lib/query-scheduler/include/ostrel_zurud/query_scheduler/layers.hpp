#pragma once
// The user's access token as the layers take it, and the per-call layers
// over the channel, from the outside in: telemetry, headers, authorization,
// channel (layers.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ostrel_zurud/query_scheduler/options.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::query_scheduler {

// Yields the bare access token of the signed-in user, per request.
using AccessTokenProvider = std::shared_ptr<const std::function<asio::awaitable<Result<std::string>>()>>;
// The process-wide control-plane client's token operation.
AccessTokenProvider default_access_token_provider();

// "Bearer <token>", refused with "Access token is not a valid header value"
// when an HTTP header could not carry it (a control byte other than tab, or
// DEL). The scheduler's calls refuse more: see GrpcAuthService.
asio::awaitable<Result<std::string>> access_token_header(const AccessTokenProvider& provider);

enum class InsertMode { Override, IfNotPresent };
struct HeaderRule {
  std::string name;
  std::string value;
  InsertMode mode;
};

class RequestHeaders : public rpc::Service {
 public:
  RequestHeaders(std::vector<HeaderRule> version_headers, std::vector<HeaderRule> extra_headers, rpc::ServicePtr inner)
      : version_headers_(std::move(version_headers)), extra_headers_(std::move(extra_headers)), inner_(std::move(inner)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  std::vector<HeaderRule> version_headers_;
  std::vector<HeaderRule> extra_headers_;
  rpc::ServicePtr inner_;
};

// Adds "authorization" to a request that has none; a token that cannot be
// had is answered here with UNAUTHENTICATED and nothing is sent. Where the
// provider failed for another reason than the sign-in's (its own step could
// not run), that failure's text is the whole of the status's (own_text).
class GrpcAuthService : public rpc::Service {
 public:
  GrpcAuthService(AccessTokenProvider provider, rpc::ServicePtr inner)
      : provider_(std::move(provider)), inner_(std::move(inner)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  AccessTokenProvider provider_;
  rpc::ServicePtr inner_;
};

}  // namespace ostrel_zurud::query_scheduler
