#include "client_core/client_control_plane/client.hpp"
#include "contract_utils/try.hpp"
#include "http_service/http.hpp"
#include "ostrel_zurud/query_scheduler/layers.hpp"

namespace ostrel_zurud::query_scheduler {

AccessTokenProvider default_access_token_provider() {
  return std::make_shared<const std::function<asio::awaitable<Result<std::string>>()>>(
      [] { return client_core::client_control_plane::access_token_provider(); });
}

namespace {

ClientError invalid_token() { return ClientError::other("Access token is not a valid header value"); }

Result<std::string> bearer(const std::string& token) {
  std::string value = "Bearer " + token;
  if (!http_service::is_valid_header_value(value)) return tl::unexpected(invalid_token());
  return value;
}

}  // namespace

asio::awaitable<Result<std::string>> access_token_header(const AccessTokenProvider& provider) {
  OZ_CO_TRY(token, co_await (*provider)());
  co_return bearer(*token);
}

asio::awaitable<rpc::CallResult> RequestHeaders::call(rpc::Request request) {
  auto apply = [&](const HeaderRule& r) {
    if (r.mode == InsertMode::Override) rpc::set(request.metadata, r.name, r.value);
    else if (!rpc::find(request.metadata, r.name)) request.metadata.emplace_back(r.name, r.value);
  };
  for (const auto& r : version_headers_) apply(r);
  for (const auto& r : extra_headers_) apply(r);
  auto inner = inner_;
  co_return co_await inner->call(std::move(request));
}

asio::awaitable<rpc::CallResult> GrpcAuthService::call(rpc::Request request) {
  auto inner = inner_;
  if (rpc::find(request.metadata, "authorization")) co_return co_await inner->call(std::move(request));
  auto provider = provider_;
  auto token = co_await (*provider)();
  // A token step that could not run at all (the control-plane client it asks
  // could not be built: no descriptor left, say) is no verdict on the
  // credential: its own error is the whole text.
  const bool own_text = !token && token.error().kind() != ClientError::Kind::AuthLoadError;
  Result<std::string> header = token ? bearer(*token) : tl::unexpected(std::move(token.error()));
  // The gRPC library aborts the process on anything but visible ASCII, so the
  // scheduler's calls refuse a tab or a byte of 128 and above that the
  // observatory sends.
  if (header && rpc::invalid_metadata({{"authorization", *header}})) header = tl::unexpected(invalid_token());
  if (!header) {
    // Answered here as the scheduler would: a trailers-only UNAUTHENTICATED.
    auto status = rpc::Status::error(rpc::code::kUnauthenticated, header.error().text());
    status.own_text = own_text;
    std::vector<rpc::Frame> frames;
    frames.push_back(rpc::Frame::end(std::move(status)));
    co_return rpc::Response{{}, std::make_unique<rpc::FixedBody>(std::move(frames))};
  }
  rpc::set(request.metadata, "authorization", std::move(*header));
  co_return co_await inner->call(std::move(request));
}

}  // namespace ostrel_zurud::query_scheduler
