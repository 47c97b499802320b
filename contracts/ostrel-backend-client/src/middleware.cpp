#include "ostrel_backend_client/middleware.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

// The body of an answer about to be retried is read during the pause after
// it, so that the answer the exit makes the last is the caller's as one
// attempt would leave it (a 429 with the service's message). Such a body is
// short and comes with its head: its transfer ends, and the connection goes
// back to the pool instead of being held through the pause. The read is part
// of the pause, never added to it: when the pause ends (or the exit ends it)
// a body still coming is given up, its connection closed; only the caller of
// a last attempt would read it. The exit's stop may come as soon as the head
// has: a body still coming then is given kBodyAfterTheStop to end, so that
// a message sent with its head is not lost to the moment between them.
using BodyRead = tl::expected<std::string, HttpClientError>;

constexpr auto kBodyAfterTheStop = std::chrono::milliseconds(250);

// Reads the body into `read`, then waits for the pause to end: a read that
// the pause's end cut short leaves `read` empty. Once the exit's stop has
// come, the read's end is the pause's.
asio::awaitable<void> read_then_wait(http_service::Body* body, std::optional<BodyRead>* read) {
  BodyRead got = co_await body->read_all();
  if (got || (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none)
    read->emplace(std::move(got));
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (contract_utils::retry::retrying_stopped()) co_return;
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await until_cancelled.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The pause; when the exit's stop ends it before the body was read, the
// body's last moment after it. Both sides run on the request's strand, so
// `read` is looked at between the read's steps only.
asio::awaitable<bool> pause_then_last_moment(const Sleeper& sleeper, contract_utils::retry::Duration pause,
                                             const std::optional<BodyRead>* read) {
  const bool waited = co_await sleeper(pause);
  if (waited || read->has_value() || !contract_utils::retry::retrying_stopped()) co_return waited;
  asio::steady_timer last_moment(co_await asio::this_coro::executor, kBodyAfterTheStop);
  std::error_code ec;
  co_await last_moment.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return false;
}

// The pause before the next attempt, with the body of `outcome` read during
// it; true when it ran its length.
asio::awaitable<bool> pause_reading(http_service::Outcome& outcome, const std::string& url, const Sleeper& sleeper,
                                    contract_utils::retry::Duration pause) {
  if (!outcome || !outcome->body) co_return co_await sleeper(pause);
  using namespace asio::experimental::awaitable_operators;
  std::optional<BodyRead> read;
  // The read ends first only after the exit's stop, or when the caller
  // cancels, which ends the pause too.
  const auto ended = co_await (pause_then_last_moment(sleeper, pause, &read) ||
                               read_then_wait(outcome->body.get(), &read));
  const bool waited = ended.index() == 0 && std::get<0>(ended);
  if (!read) {
    outcome->body = std::make_unique<FailedBody>(HttpClientError{
        HttpClientError::Kind::Body, url, 0,
        "the body of the " + http_service::status_text(outcome->status) +
            " answer had not come when the exit ended the pause before the next attempt"});
  } else if (*read) {
    outcome->body = http_service::memory_body(std::move(**read));
  } else {
    outcome->body = std::make_unique<FailedBody>(std::move(read->error()));
  }
  co_return waited;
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
    const bool waited = co_await pause_reading(outcome, request.url, config_.sleeper, wait);
    // The process's exit began during the pause: this attempt was the last.
    if (retrying_stopped()) co_return outcome;
    if (!waited) co_return tl::unexpected(cancelled(request.url));
  }
}

}  // namespace ostrel_backend_client::middleware
