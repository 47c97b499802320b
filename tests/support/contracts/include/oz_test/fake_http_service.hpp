#pragma once
// A scripted HttpService for the tests of whatever sits on the HTTP chain:
// answers from a queue, then from a fallback, then with a fixed answer; records
// every request it was handed; fails or hangs the way the transport does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_service/http.hpp"

namespace oz_test {

struct Answer {
  std::uint16_t status = 200;
  std::string body = {};
  bool fail = false;  // the connection is refused: nothing was sent
  bool hang = false;  // no answer until the request is abandoned
  http_service::Headers headers = {};
  // The body's read: fails with this cause (a body error, as the transport's),
  // or waits until it is cancelled or abandoned, or ends this long after it
  // began.
  std::optional<std::string> body_error = std::nullopt;
  bool body_hangs = false;
  std::chrono::milliseconds body_delay{0};
};

// A failure of the transport as the chain reports it.
http_service::ChainError failure(http_service::FailureClass cls, bool sent = false, std::string cause = "connection refused",
                              std::string url = "https://x.test/");

class FakeHttpService : public http_service::HttpService {
 public:
  using Step = tl::expected<Answer, http_service::ChainError>;

  // `otherwise` answers when the queue is empty and there is no fallback.
  explicit FakeHttpService(Answer otherwise = {}) : otherwise_(std::move(otherwise)) {}

  void push(Answer a);
  void push_failure(http_service::ChainError e);
  void set_fallback(std::function<Answer(const http_service::Request&)> f);

  asio::awaitable<http_service::Outcome> send(http_service::Request request) override;

  std::vector<http_service::Request> requests() const;
  // How many reads of its answers' bodies have begun.
  std::size_t body_reads() const;

 private:
  Step next(const http_service::Request& request);

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::function<Answer(const http_service::Request&)> fallback_;
  Answer otherwise_;
  std::vector<http_service::Request> requests_;
  std::shared_ptr<std::atomic<std::size_t>> body_reads_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace oz_test
