#pragma once
// A scripted HttpService for the tests of whatever sits on the HTTP chain:
// answers from a queue, then from a fallback, then with a fixed answer; records
// every request it was handed; fails or hangs the way the transport does.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http_otel/http.hpp"

namespace oz_test {

struct Answer {
  std::uint16_t status = 200;
  std::string body = {};
  bool fail = false;  // the connection is refused: nothing was sent
  bool hang = false;  // no answer until the request is abandoned
  http_otel::Headers headers = {};
};

// A failure of the transport as the chain reports it.
http_otel::ChainError failure(http_otel::FailureClass cls, bool sent = false, std::string cause = "connection refused",
                              std::string url = "https://x.test/");

class FakeHttpService : public http_otel::HttpService {
 public:
  using Step = tl::expected<Answer, http_otel::ChainError>;

  // `otherwise` answers when the queue is empty and there is no fallback.
  explicit FakeHttpService(Answer otherwise = {}) : otherwise_(std::move(otherwise)) {}

  void push(Answer a);
  void push_failure(http_otel::ChainError e);
  void set_fallback(std::function<Answer(const http_otel::Request&)> f);

  asio::awaitable<http_otel::Outcome> send(http_otel::Request request) override;

  std::vector<http_otel::Request> requests() const;

 private:
  Step next(const http_otel::Request& request);

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::function<Answer(const http_otel::Request&)> fallback_;
  Answer otherwise_;
  std::vector<http_otel::Request> requests_;
};

}  // namespace oz_test
