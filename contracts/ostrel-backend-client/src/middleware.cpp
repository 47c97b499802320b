#include "ostrel_backend_client/middleware.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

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

using http_service::HttpClientError;

// A body whose read failed: each read gives that failure again.
class FailedBody : public http_service::Body {
 public:
  explicit FailedBody(HttpClientError e) : error_(std::move(e)) {}
  asio::awaitable<tl::expected<std::string, HttpClientError>> read_all() override { co_return tl::unexpected(error_); }

 private:
  HttpClientError error_;
};

// What stands for an answer during the pause after it: its head and its body,
// read as the pause begins, so that the answer the exit makes the last is
// the caller's as one attempt would leave it (a 429 with the service's
// message). Such a body is short and comes with its head: its transfer ends,
// and the connection goes back to the pool instead of being held through the
// pause. A body still coming after as long as the pause is given up (its
// connection closed): only the caller of a last attempt would read it.
asio::awaitable<http_service::Outcome> read_for_the_pause(http_service::Outcome outcome, const std::string& url,
                                                          contract_utils::retry::Duration pause) {
  if (!outcome || !outcome->body) co_return std::move(outcome);
  using namespace asio::experimental::awaitable_operators;
  auto read = co_await (outcome->body->read_all() || contract_utils::retry::sleep_for(pause));
  auto* body = std::get_if<0>(&read);
  if (!body) {
    outcome->body = std::make_unique<FailedBody>(
        HttpClientError{HttpClientError::Kind::Body, url, 0, "the body did not come before the next attempt was due"});
  } else if (*body) {
    outcome->body = http_service::memory_body(std::move(**body));
  } else {
    outcome->body = std::make_unique<FailedBody>(std::move(body->error()));
  }
  co_return std::move(outcome);
}

http_service::ChainError cancelled(const std::string& url) {
  return http_service::ChainError{
      {HttpClientError{HttpClientError::Kind::Request, url, 0, "the request was cancelled"}}, FailureClass::Other, false};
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
    http_service::Outcome last = co_await read_for_the_pause(std::move(outcome), request.url, wait);
    // Cancelled while the body was read: nothing more is waited for.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return tl::unexpected(cancelled(request.url));
    const bool waited = co_await config_.sleeper(wait);
    // The process's exit began during the pause: this attempt was the last.
    if (retrying_stopped()) co_return last;
    if (!waited) co_return tl::unexpected(cancelled(request.url));
  }
}

}  // namespace ostrel_backend_client::middleware
