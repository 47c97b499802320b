#include "ostrel_backend_client/middleware.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/log.hpp"

namespace ostrel_backend_client::middleware {

using http_otel::FailureClass;

bool should_retry(const http_otel::Outcome& outcome, http_otel::Method method) {
  if (outcome) return outcome->status == 429;
  const auto& err = outcome.error();
  // A layer's own error is final.
  if (!std::holds_alternative<client_core::error::HttpClientError>(err.value.value)) return false;
  switch (err.failure) {
    case FailureClass::Connect: return true;
    case FailureClass::Timeout: return !(method == http_otel::Method::Post && err.request_sent);
    case FailureClass::Other: return false;
  }
  return false;
}

Sleeper timer_sleeper() {
  return [](std::chrono::milliseconds d) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
}

RetryMiddleware::RetryMiddleware(std::shared_ptr<http_otel::HttpService> next, RetryConfig config)
    : next_(std::move(next)), config_(std::move(config)) {}

asio::awaitable<http_otel::Outcome> RetryMiddleware::send(http_otel::Request request) {
  if (request.streaming_body) {
    co_return tl::unexpected(http_otel::ChainError{
        {client_core::error::GeneralError{kNotCloneable, {}}}, FailureClass::Other, false});
  }
  std::uint32_t attempts = 0;
  for (;;) {
    http_otel::Outcome outcome = co_await next_->send(request);
    ++attempts;
    if (attempts > config_.max_retries || !config_.should_retry(outcome, request.method)) co_return outcome;
    const auto wait = config_.delay * attempts;
    client_core::log::debug(
        "ostrel_backend_client::middleware",
        "retrying in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.delay).count() * attempts) +
            " second(s)");
    outcome = http_otel::Outcome{};  // an answer is closed unread
    if (!co_await config_.sleeper(wait)) {
      http_otel::ChainError err{{client_core::error::HttpClientError{client_core::error::HttpClientError::Kind::Request,
                                                                     request.url, 0, "the request was cancelled"}},
                                FailureClass::Other, false};
      co_return tl::unexpected(std::move(err));
    }
  }
}

}  // namespace ostrel_backend_client::middleware
