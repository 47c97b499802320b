#include "ostrel_backend_client/middleware.hpp"

#include "log_env/log.hpp"

namespace ostrel_backend_client::middleware {

using http_service::FailureClass;

bool should_retry(const http_service::Outcome& outcome, http_service::Method method) {
  if (outcome) return outcome->status == 429;
  const auto& err = outcome.error();
  // A layer's own error is final.
  if (!std::holds_alternative<http_service::HttpClientError>(err.value.value)) return false;
  switch (err.failure) {
    case FailureClass::Connect: return true;
    case FailureClass::Timeout: return !(method == http_service::Method::Post && err.request_sent);
    case FailureClass::Other: return false;
  }
  return false;
}

RetryMiddleware::RetryMiddleware(std::shared_ptr<http_service::HttpService> next, RetryConfig config)
    : next_(std::move(next)), config_(std::move(config)) {}

namespace {

// What stands for an attempt during the pause after it: the answer's head,
// its body closed unread (the connection is not held through the pause).
http_service::Outcome head_only(http_service::Outcome outcome) {
  if (outcome) outcome->body = http_service::memory_body("");
  return outcome;
}

}  // namespace

asio::awaitable<http_service::Outcome> RetryMiddleware::send(http_service::Request request) {
  if (request.streaming_body) {
    co_return tl::unexpected(http_service::ChainError{
        {http_service::GeneralError{kNotCloneable, {}}}, FailureClass::Other, false});
  }
  using contract_utils::retry::retrying_stopped;
  std::uint32_t attempts = 0;
  for (;;) {
    http_service::Outcome outcome = co_await next_->send(request);
    ++attempts;
    if (attempts > config_.max_retries || !config_.should_retry(outcome, request.method) || retrying_stopped())
      co_return outcome;
    const auto wait = config_.delay * attempts;
    log_env::log::debug(
        "ostrel_backend_client::middleware",
        "retrying in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.delay).count() * attempts) +
            " second(s)");
    http_service::Outcome last = head_only(std::move(outcome));
    const bool waited = co_await config_.sleeper(wait);
    // The process's exit began during the pause: this attempt was the last.
    if (retrying_stopped()) co_return last;
    if (!waited) {
      http_service::ChainError err{{http_service::HttpClientError{http_service::HttpClientError::Kind::Request,
                                                                     request.url, 0, "the request was cancelled"}},
                                FailureClass::Other, false};
      co_return tl::unexpected(std::move(err));
    }
  }
}

}  // namespace ostrel_backend_client::middleware
