#pragma once
// RetryMiddleware: sends a request again when the answer is 429 or the
// attempt found no connection or timed out before its answer's head, waiting
// delay x attempts before each new attempt (1, 2, 3, 4 s with the
// transport's configuration: at most five attempts).
//
// A POST whose attempt timed out after the request went out is not sent
// again: the service may have acted on it (a second cluster start costs
// money). Connection failures and 429 are retried for every method.
//
// The body of a 429 about to be retried is read during the pause, which the
// read never lengthens: the next attempt goes out when the pause ends, a
// body still coming then given up.
//
// Once the process's exit has begun (contract_utils::retry::stop_retrying),
// the attempt in hand is the last: a pause in progress ends at once with the
// attempt before it as the outcome (a 429 with its body as far as the pause
// read it: the service's message, or a failure of the body that names the
// 429), and a request sent from then on gets one attempt. A body still
// coming when the stop ends the pause has a quarter of a second more, so
// that a message sent with its head is the caller's however soon the exit
// followed it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "contract_utils/retry.hpp"
#include "http_service/http.hpp"

namespace ostrel_backend_client::middleware {

bool should_retry(const http_service::Outcome& outcome, http_service::Method method);

// Waits for the duration; false when the wait was cancelled. Tests replace it.
using contract_utils::retry::Sleeper;
using contract_utils::retry::stoppable_sleeper;

struct RetryConfig {
  std::chrono::milliseconds delay{1000};
  std::function<bool(const http_service::Outcome&, http_service::Method)> should_retry =
      &ostrel_backend_client::middleware::should_retry;
  std::uint32_t max_retries = 4;
  Sleeper sleeper = stoppable_sleeper();
};

inline constexpr const char* kNotCloneable = "Request object is not cloneable. Are you passing a streaming body?";

class RetryMiddleware : public http_service::HttpService {
 public:
  RetryMiddleware(std::shared_ptr<http_service::HttpService> next, RetryConfig config = {});
  asio::awaitable<http_service::Outcome> send(http_service::Request request) override;

 private:
  std::shared_ptr<http_service::HttpService> next_;
  RetryConfig config_;
};

}  // namespace ostrel_backend_client::middleware
