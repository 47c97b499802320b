/*
 * Stands in for the transport in tests: each send records its request, takes the oldest scripted
 * step and turns it into a response or an error. Script the steps before sends run on other
 * threads, because the push methods do not take the lock that send and requests() share.
 */
#pragma once
// A scripted HttpService for unit tests: answers from a queue (then 200), records what
// it was handed, and can be told to fail the way the transport fails.

#include <deque>
#include <mutex>
#include <vector>

#include "http_service/http.hpp"

namespace http_service::testing {

struct Answer {
  Answer() = default;
  // Not explicit, so a test can push a bare status number.
  Answer(std::uint16_t s, std::string b = {}, Headers h = {}) : status(s), body(std::move(b)), headers(std::move(h)) {}
  std::uint16_t status = 200;
  std::string body;
  Headers headers;
};

inline ChainError failure(FailureClass cls, bool sent = false, std::string cause = "connection refused") {
  http_service::HttpClientError e{http_service::HttpClientError::Kind::Request, "https://x.test/", 0,
                                        std::move(cause)};
  return ChainError{{std::move(e)}, cls, sent};
}

class FakeService : public HttpService {
 public:
  using Step = tl::expected<Answer, ChainError>;

  void push(Answer a) { steps_.push_back(Step(std::move(a))); }
  void push_failure(ChainError e) { steps_.push_back(Step(tl::unexpected(std::move(e)))); }

  asio::awaitable<Outcome> send(Request request) override {
    // This default, status 200 with an empty body, is what remains when the queue has run dry.
    Step step = Answer{};
    {
      // The lock covers only the shared queue and log; the answer is built from locals after it is
      // released.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (!step) co_return tl::unexpected(std::move(step.error()));
    Response r;
    r.status = step->status;
    r.headers = step->headers;
    r.url = request.url;
    r.body = memory_body(step->body);
    co_return r;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Request> requests_;
};

}  // namespace http_service::testing
